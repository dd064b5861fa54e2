/*
 * Reads and writes the relay host in the user settings store; the forms without a store argument
 * pass the standard one to those that take it.
 */
#include "transport/wan/relay_settings.hpp"

#include "platform/settings/user_defaults.hpp"

namespace nimbrel::transport::wan {

namespace {
const std::string& key() {
    // Built once, on first use, and shared by the read and the write so that both use the same
    // entry.
    static const std::string k(NimbrelRelaySettings::kRelayHostKey);
    return k;
}
}  // namespace

std::string NimbrelRelaySettings::relayHost(const platform::UserDefaults& defaults) {
    return defaults.string(key()).value_or(std::string());
}

std::string NimbrelRelaySettings::relayHost() {
    return relayHost(platform::UserDefaults::standard());
}

bool NimbrelRelaySettings::setRelayHost(platform::UserDefaults& defaults, const std::string& host) {
    return defaults.setString(key(), host);
}

bool NimbrelRelaySettings::setRelayHost(const std::string& host) {
    return setRelayHost(platform::UserDefaults::standard(), host);
}

bool NimbrelRelaySettings::isConfigured(const platform::UserDefaults& defaults) {
    return !relayHost(defaults).empty();
}

bool NimbrelRelaySettings::isConfigured() {
    return isConfigured(platform::UserDefaults::standard());
}

}  // namespace nimbrel::transport::wan
