// The host server with WAN settings, against the relay fixture (WSS on loopback, trusted through a
// CA made at test time) and a real TURN server (coturn on loopback): its relay status follows the
// listener and the relay setting, a paired client reaching it through the relay gets a session
// under the server's own limits, and pairing over the relay needs the user's go-ahead like
// pairing on the LAN.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "client/relay_pairing_client.hpp"
#include "client/wan_connector.hpp"
#include "core/clock.hpp"
#include "hostapp/host_server.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/keychain_store.hpp"
#include "protocol/pairing_phrase.hpp"
#include "support/coturn_server.hpp"
#include "support/relay_fixture.hpp"
#include "support/relay_pki_environment.hpp"
#include "support/silent_dns_sd.hpp"
#include "support/temp_dir.hpp"
#include "support/wan_party.hpp"
#include "transport/lan_test_support.hpp"
#include "transport/wan/ice_relay.hpp"
#include "transport/wan/relay_signaling_client.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace crypto = nimbrel::platform::crypto;
using testsupport::eventually;
using testsupport::IoThread;
using testsupport::Party;
using transport::wan::RelayRegistrationStatus;

namespace {

class HostServerWAN : public ::testing::Test {
  protected:
    nimbrel::testing::CoturnServer turn;
    nimbrel::testing::RelayFixture relay{
        nimbrel::testing::gRelayPki->relay,
        nimbrel::testing::RelayTurn{turn.address(), turn.port(), turn.user(), turn.password(),
                                    600}};
    IoThread io;
    testsupport::TempDir dir{"nimbrel-host-wan"};
    fs::path folder = dir.path;
    Party host, client;
    std::shared_ptr<hostapp::HostServer> server;

    std::mutex mutex;
    std::string relayHost = "localhost";
    std::vector<RelayRegistrationStatus> statuses;
    std::vector<protocol::PublicKey> sessionKeys;
    std::vector<protocol::PublicKey> pairedKeys;
    std::atomic<int> sessionsRun{0};
    std::optional<int> signalingPort;          // unset: the relay fixture's
    transport::lan::PairingApprover approver;  // unset: the go-ahead alone decides

    ~HostServerWAN() override {
        if (server) {
            server->stop();
            EXPECT_TRUE(server->waitForSessions(10s));
        }
    }

    transport::wan::ICEAgent::Config iceConfig() { return testsupport::iceConfig(io.executor()); }

    void pair(const Party& p) { protocol::KeychainStore::savePeer(p.pub, "client", folder); }

    void startServer(bool withWAN = true) {
        hostapp::HostServer::Options o;
        o.clock = nimbrel::core::Clock::system();
        o.keyFolder = folder;
        o.dnsSd = std::make_shared<testsupport::SilentDnsSd>();
        o.sessionRunner = [this](std::shared_ptr<transport::UDPSession> s,
                                 std::vector<hostkit::DisplayDescriptor>,
                                 hostapp::OnCount) -> asio::awaitable<void> {
            ++sessionsRun;
            s->close();
            co_return;
        };
        if (withWAN) {
            transport::wan::WANHostListener::Config wan;
            wan.relayHost = [this] {
                std::lock_guard lock(mutex);
                return relayHost;
            };
            wan.signalingPort = signalingPort.value_or(relay.port());
            wan.clock = nimbrel::core::Clock::system();
            wan.ice = iceConfig();
            o.wan = wan;
        }
        server = hostapp::HostServer::create(io.executor(), host.key, o);
        if (approver) server->setPairingApprover(approver);
        server->observeRelayStatus([this](const RelayRegistrationStatus& s) {
            std::lock_guard lock(mutex);
            statuses.push_back(s);
        });
        server->start("Studio", {}, nullptr, [this](protocol::PublicKey key, std::string) {
            std::lock_guard lock(mutex);
            pairedKeys.push_back(key);
        });
    }

    bool lastStatusIs(const RelayRegistrationStatus& s) {
        return eventually(
            [&] {
                std::lock_guard lock(mutex);
                return !statuses.empty() && statuses.back() == s;
            },
            10s);
    }

    // The `nth` pairing "init" of the test reached the host, which sent `who` nothing back.
    void expectInitUnanswered(const Party& who, std::size_t nth) {
        auto inits = [&] {
            std::size_t n = 0;
            for (const auto& m : relay.received("ice"))
                n += m.value("candidate", "") == "init" &&
                     m.value("targetKey", "") == host.fingerprint;
            return n;
        };
        ASSERT_TRUE(eventually([&] { return inits() >= nth; }, 15s));
        // An offer would go out at once; give it time to show.
        std::this_thread::sleep_for(500ms);
        for (const auto& m : relay.received("ice"))
            EXPECT_FALSE(m.value("targetKey", "") == who.fingerprint &&
                         m.value("sdpMid", "") == "nimbrel:pair")
                << m.dump();
    }

    std::future<transport::lan::PairedPeer> pairOverRelay(const Party& who) {
        return asio::co_spawn(io.executor(),
                              transport::lan::PairingClient::pairRelay(
                                  {"localhost", relay.port()}, host.fingerprint,
                                  protocol::PairingPhrase::derive(host.pub), "phone", who.key,
                                  nimbrel::core::Clock::system()),
                              asio::use_future);
    }
};

TEST_F(HostServerWAN, RelayStatusFollowsTheListenerAndTheSetting) {
    startServer();
    ASSERT_TRUE(lastStatusIs(RelayRegistrationStatus::registered(host.fingerprint, true)));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(statuses.front(), RelayRegistrationStatus::connecting());
        relayHost.clear();  // the user cleared the relay host
    }
    server->refreshWANListener();
    ASSERT_TRUE(lastStatusIs(RelayRegistrationStatus::notConfigured()));
    // The relay saw the old registration end: nothing keeps the host registered any more.
    EXPECT_TRUE(relay.waitFor([](const nlohmann::json& e) { return e["event"] == "closed"; }, 10s));
    {
        std::lock_guard lock(mutex);
        relayHost = "localhost";
    }
    server->refreshWANListener();
    EXPECT_TRUE(lastStatusIs(RelayRegistrationStatus::registered(host.fingerprint, true)));
}

TEST_F(HostServerWAN, AnUnreachableRelayIsReportedWithTheErrorsOwnDescription) {
    signalingPort = nimbrel::testing::detail::freeUdpPort("127.0.0.1");  // no TCP listener there
    startServer();
    EXPECT_TRUE(lastStatusIs(RelayRegistrationStatus::disconnected("Connection refused")));
}

TEST_F(HostServerWAN, WithoutWANSettingsTheStatusIsNotConfigured) {
    startServer(false);
    EXPECT_TRUE(lastStatusIs(RelayRegistrationStatus::notConfigured()));
    server->refreshWANListener();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return statuses.size() == 2 && statuses.back() == RelayRegistrationStatus::notConfigured();
    }));
}

TEST_F(HostServerWAN, PairedClientThroughTheRelayGetsASession) {
    pair(client);
    startServer();
    ASSERT_TRUE(lastStatusIs(RelayRegistrationStatus::registered(host.fingerprint, true)));
    transport::wan::WANConnector::Config c;
    c.relayHost = [] { return std::string("localhost"); };
    c.signalingPort = relay.port();
    c.clock = nimbrel::core::Clock::system();
    c.ice = iceConfig();
    transport::wan::WANConnector connector(io.executor(), c);
    auto connection = io.run(connector.connect(host.fingerprint, "Studio", client.key), 60s);
    ASSERT_TRUE(connection.session);
    EXPECT_TRUE(eventually([&] { return sessionsRun.load() == 1; }));
    connection.session->close();
    // The message 1 answered over the relay went into the server's one replay memory, the one
    // the LAN handshakes use too and that is kept in the product folder.
    const auto remembered = folder / transport::lan::Noise1ReplayGuard::kFileName;
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::file_size(remembered, ec) == 32u;
    }));

    // Terminated sessions: the next client through the relay completes its handshake but gets
    // no session, as on the LAN.
    server->setAccepting(false);
    auto refused = io.run(connector.connect(host.fingerprint, "Studio", client.key), 60s);
    refused.session->close();
    EXPECT_EQ(sessionsRun.load(), 1);
}

TEST_F(HostServerWAN, PairingOverTheRelayNeedsTheGoAheadAndUsesItUp) {
    startServer();
    ASSERT_TRUE(lastStatusIs(RelayRegistrationStatus::registered(host.fingerprint, true)));

    // Not armed: the phrase alone (it derives from the host's public key) pairs nobody; the host
    // does not even answer the "init" (the client would give up after its own time limit).
    auto refused = pairOverRelay(client);
    expectInitUnanswered(client, 1);

    server->armPairing();
    auto paired = pairOverRelay(client);
    ASSERT_EQ(paired.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(paired.get().fingerprint, host.fingerprint);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return pairedKeys.size() == 1 && pairedKeys[0] == client.pub;
    }));

    // One go-ahead, one pairing.
    Party other;
    auto again = pairOverRelay(other);
    expectInitUnanswered(other, 3);
    EXPECT_EQ(refused.wait_for(0s), std::future_status::timeout);
    std::lock_guard lock(mutex);
    EXPECT_EQ(pairedKeys.size(), 1u);
}

// The user is asked about a device that pairs over the relay, told that it came that way; only
// Allow lets it pair.
TEST_F(HostServerWAN, APairingOverTheRelayIsPutToTheUserAsComingOverTheRelay) {
    std::vector<transport::lan::PairingRequest> asked;
    std::atomic<bool> allow{false};
    approver.ask = [&](const transport::lan::PairingRequest& r,
                       std::function<void(transport::lan::PairingAnswer)> answer) {
        {
            std::lock_guard lock(mutex);
            asked.push_back(r);
        }
        answer(allow.load() ? transport::lan::PairingAnswer::allowed
                            : transport::lan::PairingAnswer::declined);
    };
    startServer();
    ASSERT_TRUE(lastStatusIs(RelayRegistrationStatus::registered(host.fingerprint, true)));
    server->armPairing();

    auto denied = pairOverRelay(client);
    ASSERT_EQ(denied.wait_for(30s), std::future_status::ready);
    try {
        denied.get();
        ADD_FAILURE() << "a denied device paired";
    } catch (const transport::lan::PairingClientError& e) {
        EXPECT_EQ(e.kind, transport::lan::PairingClientError::Case::authenticationFailed);
    }
    allow = true;
    auto paired = pairOverRelay(client);
    ASSERT_EQ(paired.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(paired.get().fingerprint, host.fingerprint);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return pairedKeys.size() == 1;
    }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& r : asked) {
        EXPECT_EQ(r.path, core::PathType::relay);
        EXPECT_EQ(r.label, "phone");
        EXPECT_EQ(r.clientKey, client.pub);
        EXPECT_EQ(r.source, transport::lan::relayPairingSource(client.fingerprint));
    }
    EXPECT_NE(asked[0].id, asked[1].id);
}

// A sender on the relay that sends "init" after "init" gets offers only within its share of
// pairing requests (each offer costs the host a key agreement); a device that asks once is
// still answered.
TEST_F(HostServerWAN, ARelaySendersFloodOfInitsGetsOffersOnlyWithinItsShare) {
    startServer();
    ASSERT_TRUE(lastStatusIs(RelayRegistrationStatus::registered(host.fingerprint, true)));
    server->armPairing();

    Party stranger;
    auto signaling = transport::wan::RelaySignalingClient::create(
        io.executor(), "localhost", relay.port(), nimbrel::core::Clock::system());
    io.run(signaling->connect(), 15s);
    io.run(signaling->registerKey(stranger.key), 15s);
    ASSERT_TRUE(eventually([&] { return relay.received("registerProof").size() >= 2; }, 10s));
    std::this_thread::sleep_for(300ms);  // the relay's "registered" answer
    constexpr std::size_t kInits = 200;
    auto flood = [](std::shared_ptr<transport::wan::RelaySignalingClient> c,
                    std::string target) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < kInits; ++i)
            co_await c->sendICE(target, "init", std::string("nimbrel:pair"));
    };
    io.run(flood(signaling, host.fingerprint), 20s);
    auto offersTo = [&](const Party& who) {
        std::size_t n = 0;
        for (const auto& m : relay.received("ice"))
            n += m.value("targetKey", "") == who.fingerprint &&
                 m.value("sdpMid", "") == "nimbrel:pair";
        return n;
    };
    ASSERT_TRUE(eventually(
        [&] {
            std::size_t n = 0;
            for (const auto& m : relay.received("ice"))
                n += m.value("candidate", "") == "init" &&
                     m.value("targetKey", "") == host.fingerprint;
            return n >= kInits;
        },
        15s));
    std::this_thread::sleep_for(500ms);  // an offer would go out at once
    EXPECT_GE(offersTo(stranger), 1u);
    EXPECT_LE(offersTo(stranger), transport::lan::PairingGate::kRequestBurst + 1);
    signaling->close();

    auto paired = pairOverRelay(client);
    ASSERT_EQ(paired.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(paired.get().fingerprint, host.fingerprint);
}

}  // namespace
