/*
 * Stateless text helpers: one shortens a machine name to fit a DNS label, the other parses a small
 * unsigned number and rejects malformed text.
 */
#include "transport/lan/dns_sd.hpp"

namespace nimbrel::transport::lan {

std::string instanceName(std::string_view machineName) {
    constexpr std::size_t kMaxLabel = 63;
    if (machineName.size() <= kMaxLabel) return std::string(machineName);
    // The byte at cut is the first one dropped. If a two-byte character fills bytes 62 and 63,
    // byte 63 is a continuation byte, so cut moves to 62.
    std::size_t cut = kMaxLabel;
    // Step back over continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(machineName[cut]) & 0xC0) == 0x80) --cut;
    return std::string(machineName.substr(0, cut));
}

std::optional<std::uint8_t> parseUInt8(std::string_view text, int radix) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        if (d >= radix) return std::nullopt;
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
        // Checked after each digit, so value is at most 255 before the next multiplication and
        // long input cannot wrap it.
        if (value > 0xFF) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

}  // namespace nimbrel::transport::lan
