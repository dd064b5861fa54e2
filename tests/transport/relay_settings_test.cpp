// The relay host setting reads the settings file afresh on every call.
#include "transport/wan/relay_settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/settings/user_defaults.hpp"
#include "support/temp_dir.hpp"

using nimbrel::platform::UserDefaults;
using nimbrel::transport::wan::NimbrelRelaySettings;
namespace fs = std::filesystem;

namespace {

struct RelaySettingsTest : ::testing::Test {
    nimbrel::testsupport::TempDir tmp{"nimbrel-relay-settings"};
    fs::path dir = tmp.path;
};

TEST_F(RelaySettingsTest, AbsentIsEmptyBlanksCountAndWritesAreSeenAtOnce) {
    UserDefaults defaults(dir / "nimbrel" / "defaults.json");
    EXPECT_EQ(NimbrelRelaySettings::relayHost(defaults), "");
    EXPECT_FALSE(NimbrelRelaySettings::isConfigured(defaults));

    ASSERT_TRUE(NimbrelRelaySettings::setRelayHost(defaults, "   "));
    EXPECT_EQ(NimbrelRelaySettings::relayHost(defaults), "   ");
    EXPECT_TRUE(NimbrelRelaySettings::isConfigured(defaults));

    // Another writer of the same file (another part of the program) is seen on the next read.
    UserDefaults other(dir / "nimbrel" / "defaults.json");
    ASSERT_TRUE(NimbrelRelaySettings::setRelayHost(other, "relay.example.net"));
    EXPECT_EQ(NimbrelRelaySettings::relayHost(defaults), "relay.example.net");

    ASSERT_TRUE(other.setNumber("nimbrel.relayHost", 5));  // not a string: no host
    EXPECT_FALSE(NimbrelRelaySettings::isConfigured(defaults));
    ASSERT_TRUE(NimbrelRelaySettings::setRelayHost(other, ""));
    EXPECT_FALSE(NimbrelRelaySettings::isConfigured(defaults));
}

TEST(RelaySettingsConstants, PortsAndRealm) {
    EXPECT_EQ(NimbrelRelaySettings::signalingPort, 8443);
    EXPECT_EQ(NimbrelRelaySettings::stunTurnPort, 3478);
    EXPECT_EQ(NimbrelRelaySettings::turnRealm, "nimbrel-relay");
    EXPECT_EQ(NimbrelRelaySettings::kRelayHostKey, "nimbrel.relayHost");
}

}  // namespace
