#pragma once
// Hex test data: white space in the text is ignored; text that is not hex fails the test.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace nimbrel::testsupport {

inline core::Bytes hex(std::string_view h) {
    std::string clean;
    for (char c : h)
        if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
    core::Bytes out;
    EXPECT_TRUE(core::fromHex(clean, out)) << h;
    return out;
}

}  // namespace nimbrel::testsupport
