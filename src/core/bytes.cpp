/*
 * Converts bytes to and from hex text and checks UTF-8 one sequence at a time. Both UTF-8 entry
 * points rest on utf8SequenceAt, where a length of 0 stands for malformed input or the end of the
 * span.
 */
#include "core/bytes.hpp"

namespace nimbrel::core {

std::string toHex(ByteSpan bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half comes first: 0xAF becomes "af".
        s[2 * i] = digits[bytes[i] >> 4];
        s[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return s;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool fromHex(std::string_view hex, Bytes& out) {
    if (hex.size() % 2 != 0) return false;
    // Decoded into a separate buffer, so a bad digit near the end leaves the caller's bytes as
    // they were.
    Bytes result(hex.size() / 2);
    for (std::size_t i = 0; i < result.size(); ++i) {
        int hi = hexValue(hex[2 * i]);
        int lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        result[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    out = std::move(result);
    return true;
}

std::size_t utf8SequenceAt(ByteSpan s, std::size_t i, char32_t* codePoint) {
    const std::size_t n = s.size();
    if (i >= n) return 0;
    const std::uint8_t c = s[i];
    if (c < 0x80) {
        if (codePoint) *codePoint = c;
        return 1;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c == 0xE0) {
        len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        len = 3;
    } else if (c == 0xED) {
        len = 3, hi = 0x9F;  // no UTF-16 surrogates
    } else if (c == 0xF0) {
        len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        len = 4;
    } else if (c == 0xF4) {
        len = 4, hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Written as a subtraction, which cannot wrap because i < n.
    if (n - i < len) return 0;
    if (s[i + 1] < lo || s[i + 1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
    }
    if (codePoint) {
        // Keeps the payload bits of the lead byte: for length 3 the mask is 0x0F, so E2 82 AC
        // gives 2, then 0x82, then 0x20AC.
        char32_t cp = c & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        *codePoint = cp;
    }
    return len;
}

bool isValidUTF8(ByteSpan s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8SequenceAt(s, i);
        // Stopping here also keeps the loop from standing still on a zero step.
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace nimbrel::core
