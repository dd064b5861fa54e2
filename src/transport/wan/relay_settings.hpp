#pragma once
// Where the relay service is: the relay host is a user setting ("nimbrel.relayHost", a bare host
// name or address without scheme or port); ports and the TURN realm are fixed. Every read goes to
// the settings store; nothing is cached.
#include <string>
#include <string_view>

namespace nimbrel::platform {
class UserDefaults;
}

namespace nimbrel::transport::wan {

struct NimbrelRelaySettings {
    static constexpr std::string_view kRelayHostKey = "nimbrel.relayHost";
    // The relay's TLS WebSocket (signalling) port.
    static constexpr int signalingPort = 8443;
    // The relay's STUN and TURN port.
    static constexpr int stunTurnPort = 3478;
    // The realm of every TURN long-term credential.
    static constexpr std::string_view turnRealm = "nimbrel-relay";

    // The stored host, or the empty string when none is stored. Not trimmed.
    static std::string relayHost();
    static std::string relayHost(const platform::UserDefaults& defaults);
    // Stores the text exactly; false when the settings file cannot be written.
    static bool setRelayHost(const std::string& host);
    static bool setRelayHost(platform::UserDefaults& defaults, const std::string& host);
    // True when relayHost() is not empty (blanks count as configured).
    static bool isConfigured();
    static bool isConfigured(const platform::UserDefaults& defaults);
};

}  // namespace nimbrel::transport::wan
