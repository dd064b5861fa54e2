#pragma once
// A fresh folder under /tmp, removed with everything in it when the test is done.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace nimbrel::testsupport {

struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& prefix = "nimbrel-test") {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace nimbrel::testsupport
