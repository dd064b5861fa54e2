#pragma once
// The text of a caught exception for a log line.
#include <exception>
#include <string>

namespace nimbrel::core {

inline std::string errorText(std::exception_ptr e) {
    if (!e) return "no error";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace nimbrel::core
