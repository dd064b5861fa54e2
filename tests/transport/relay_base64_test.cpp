// Strict standard base64: the RFC 4648 vectors and the texts a lenient decoder would let through.
#include <gtest/gtest.h>

#include "transport/wan/base64.hpp"

using nimbrel::core::Bytes;
using nimbrel::transport::wan::base64Decode;
using nimbrel::transport::wan::base64Encode;

namespace {

Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(Base64, RfcVectorsRoundTrip) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded) << plain;
        auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(*decoded, bytesOf(plain)) << encoded;
    }
}

TEST(Base64, EveryByteValueAndThirtyTwoByteKeys) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const auto text = base64Encode(all);
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    EXPECT_EQ(base64Decode(text), all);
    // A raw public key is 44 characters with one "=".
    Bytes key(32, 0xAB);
    const auto keyText = base64Encode(key);
    EXPECT_EQ(keyText.size(), 44u);
    EXPECT_EQ(keyText.back(), '=');
    EXPECT_NE(keyText[42], '=');
}

TEST(Base64, RefusesEverythingButTheOneCanonicalText) {
    const std::string_view refused[] = {
        "Zg",                          // missing padding
        "Zg=",                         // short padding
        "Zg===",                       // too much padding
        "Zm9v\n",                      // line break
        "Zm 9v",                       // space inside
        " Zm9v",                       // leading blank
        "Zm9v ",                       // trailing blank
        "Zh==",                        // non-zero trailing bits (canonical: Zg==)
        "Zm9=",                        // non-zero trailing bits (canonical: Zm8=)
        "Zm=v",                        // padding in the middle
        "=Zm9",                        // padding at the start
        "Zg==Zg==",                    // padding before more data
        "====",                        // padding only
        "Zm9-",                        // URL-safe alphabet
        "Zm9_",                        // URL-safe alphabet
        "Zm9v\x80",                    // byte outside ASCII
        "Z",                           // one character
        std::string_view("Zm\0v", 4),  // NUL inside
    };
    for (auto text : refused) EXPECT_FALSE(base64Decode(text).has_value()) << "accepted: " << text;
}

}  // namespace
