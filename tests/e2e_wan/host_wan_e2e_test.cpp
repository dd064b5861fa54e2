// The real nimbrel-host program put on the WAN by its relay setting alone: inside a private network
// namespace (so the relay fixture can take the product's port 8443) it registers with the relay,
// and a paired client that knows only its fingerprint reaches it through the relay and coturn and
// decodes the first keyframe of the session.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "client/wan_connector.hpp"
#include "core/clock.hpp"
#include "hostapp/host_server.hpp"
#include "protocol/keychain_store.hpp"
#include "support/coturn_server.hpp"
#include "support/process_ports.hpp"
#include "support/relay_fixture.hpp"
#include "support/relay_pki_environment.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "transport/lan_test_support.hpp"
#include "transport/wan/ice_relay.hpp"
#include "transport/wan/relay_settings.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::ControlMessage;
using testsupport::IoThread;
using testsupport::TestClient;

namespace {

TEST(HostOnTheWAN, APairedClientReachesTheRealHostThroughTheRelayAndDecodesAKeyframe) {
    nimbrel::testing::XvfbServer xvfb("640x480x24");
    nimbrel::testing::CoturnServer turn;
    // The WAN session and its path run on this executor: it outlives the client that holds them.
    IoThread io;
    nimbrel::testing::RelayFixture relay(
        nimbrel::testing::gRelayPki->relay,
        nimbrel::testing::RelayTurn{turn.address(), turn.port(), turn.user(), turn.password(), 600},
        "127.0.0.1", transport::wan::NimbrelRelaySettings::signalingPort);

    const testsupport::TempDir homeDir("nimbrel-e2e-wan");
    const fs::path home = homeDir.path;
    fs::create_directories(home / "config" / "nimbrel");
    std::ofstream(home / "config" / "nimbrel" / "defaults.json")
        << R"({")" << transport::wan::NimbrelRelaySettings::kRelayHostKey << R"(": "localhost"})";
    const fs::path keyFolder =
        home / "data" / std::string(protocol::KeychainStore::kProductFolderName);

    TestClient client;
    client.pairInto(keyFolder);

    nimbrel::testing::ChildProcess host;
    auto env = nimbrel::testing::privateHomeEnvironment(home);
    env.insert(env.end(), {{"DISPLAY", xvfb.display()}, {"NIMBREL_ALLOW_UNSIGNED", "1"}});
    host.start({NIMBREL_HOST_EXE, "--headless"}, -1, env);

    // The host's fingerprint, from its hello on the local session port (a client would have it
    // from pairing).
    const auto lanPort = testsupport::waitForUdpPort(host.pid(), 10s);
    ASSERT_TRUE(lanPort) << "the host did not start";
    TestClient probe;
    probe.connect(*lanPort);
    (void)probe.handshake();
    ASSERT_TRUE(probe.hostKey());
    const std::string hostFingerprint = hostapp::HostServer::makeFingerprint(*probe.hostKey());

    ASSERT_TRUE(relay.waitFor(
        [](const nlohmann::json& e) { return e["event"] == "proof" && e["ok"] == true; }, 30s))
        << "the host never registered with the relay its setting names";

    transport::wan::WANConnector::Config c;
    c.relayHost = [] { return std::string("localhost"); };
    c.clock = nimbrel::core::Clock::system();
    c.ice.clock = c.clock;
    c.ice.relayFactory = transport::wan::turnRelayFactory(io.executor(), c.clock);
    c.ice.hostAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    transport::wan::WANConnector connector(io.executor(), c);
    auto connection =
        io.run(connector.connect(hostFingerprint, "e2e host", client.staticKey()), 60s);
    ASSERT_TRUE(connection.session);

    client.adoptSession(connection.session);
    client.sendHello();
    ASSERT_TRUE(client.waitForControl<ControlMessage::welcome>(10s))
        << "no welcome over the WAN path";
    ASSERT_TRUE(client.waitFor([&] { return !client.frames().empty(); }, 20s))
        << "no video over the WAN path";
    const auto first = client.frames().front();
    ASSERT_TRUE(first.envelope.isKeyframe);
    testsupport::VideoDecoder decoder(first.envelope.codec);
    const auto pictures = decoder.decode(first.envelope);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 640);
    EXPECT_EQ(pictures[0].height, 480);

    client.send(ControlMessage{ControlMessage::goodbye{protocol::DisconnectReason::userRequested}});
    client.closeSession();
    const auto status = host.terminate(15s);
    ASSERT_TRUE(status) << "the host did not exit on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    std::error_code ec;
    fs::remove_all(home, ec);
}

}  // namespace
