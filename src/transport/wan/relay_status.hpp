#pragma once
// The host's registration with the relay, as the WAN host listener reports it and the interface
// shows it.
#include <cstdint>
#include <string>
#include <utility>

namespace nimbrel::transport::wan {

struct RelayRegistrationStatus {
    enum class Case : std::uint8_t { registered, disconnected, notConfigured, connecting };
    Case kind = Case::notConfigured;
    std::string text;  // the fingerprint of registered, the reason of disconnected
    // For registered: the relay has answered the proof with "registered", so clients can find
    // this host; until then the register message has only been sent.
    bool accepted = false;

    static RelayRegistrationStatus registered(std::string fingerprint, bool accepted = false) {
        return {Case::registered, std::move(fingerprint), accepted};
    }
    static RelayRegistrationStatus disconnected(std::string reason) {
        return {Case::disconnected, std::move(reason), false};
    }
    static RelayRegistrationStatus notConfigured() { return {Case::notConfigured, {}, false}; }
    static RelayRegistrationStatus connecting() { return {Case::connecting, {}, false}; }
    bool operator==(const RelayRegistrationStatus&) const = default;
};

}  // namespace nimbrel::transport::wan
