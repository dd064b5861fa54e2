/*
 * Converts between bytes and base64 text over one shared alphabet. Encoding packs three bytes into
 * a 24-bit number and cuts it into four characters, then pads the tail; decoding looks up each
 * character in a reverse table and collects six bits at a time until a byte is full.
 */
#include "transport/wan/base64.hpp"

#include <array>

namespace nimbrel::transport::wan {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Unlisted characters stay -1, which the decoder reads as a refusal; 'A' gives 0 and '/' gives 63.
// The table covers every unsigned char, so the lookup needs no range check.
constexpr std::array<std::int8_t, 256> makeReverse() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kReverse = makeReverse();

}  // namespace

std::string base64Encode(core::ByteSpan bytes) {
    std::string out;
    // The exact final length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The 8 bits fill one character and a third of the next, whose low 4 bits stay zero: 0x4D
        // gives "TQ==".
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<core::Bytes> base64Decode(std::string_view text) {
    // Empty text passes and yields an empty value, not nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    }
    const std::size_t dataChars = text.size() - padding;
    core::Bytes out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataChars; ++i) {
        const std::int8_t v = kReverse[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;  // outside the alphabet, "=" in the middle included
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Bits already written out are cleared, so that only unused ones remain for the final
            // check. After two characters, 8 of 12 bits are written and 4 stay.
            acc &= (1u << bits) - 1;
        }
    }
    // Left over: 0 bits (no padding), 4 bits ("=="), 2 bits ("="); they must all be zero.
    if (acc != 0) return std::nullopt;
    return out;
}

}  // namespace nimbrel::transport::wan
