#include "shell/pairing_link.hpp"

namespace nimbrel::shell {

std::string percentEncodeQueryItem(std::string_view text) {
    // The unreserved characters pass as they are; everything else, "&", "=", "+" and the blank
    // included, is escaped so the value reads back the same in any URL parser.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string pairingURL(std::string_view fingerprint, std::string_view phrase,
                       std::string_view relayHost) {
    std::string url = "nimbrel://pair?v=1&pub=";
    url += percentEncodeQueryItem(fingerprint);
    url += "&phrase=";
    url += percentEncodeQueryItem(phrase);
    if (!relayHost.empty()) {
        url += "&relay=";
        url += percentEncodeQueryItem(relayHost);
    }
    return url;
}

}  // namespace nimbrel::shell
