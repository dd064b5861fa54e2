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

    static RelayRegistrationStatus registered(std::string fingerprint) {
        return {Case::registered, std::move(fingerprint)};
    }
    static RelayRegistrationStatus disconnected(std::string reason) {
        return {Case::disconnected, std::move(reason)};
    }
    static RelayRegistrationStatus notConfigured() { return {Case::notConfigured, {}}; }
    static RelayRegistrationStatus connecting() { return {Case::connecting, {}}; }
    bool operator==(const RelayRegistrationStatus&) const = default;
};

}  // namespace nimbrel::transport::wan
