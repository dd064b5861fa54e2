// Many sessions from paired clients over real loopback UDP, against a host whose io threads run
// in parallel: sessions that start and end together, limits on sessions, and set-up failures.
// Run under AddressSanitizer and ThreadSanitizer too: a session touched from two threads at once
// shows up there long before it crashes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "hostapp/host_server.hpp"
#include "hostapp/lan_handshake.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/io_pump.hpp"
#include "support/session_fakes.hpp"
#include "support/silent_dns_sd.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/virtual_time_host.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
using protocol::ControlMessage;
using testsupport::TestClient;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

class SessionChurnTest : public testsupport::VirtualTimeHostTest {
  protected:
    SessionChurnTest() : VirtualTimeHostTest("nimbrel-churn") {}
    // The host's session-count callback counts into this fixture's members.
    ~SessionChurnTest() override { stopHost(); }

    void startHost() {
        VirtualTimeHostTest::startHost("churn host",
                                       [this](int delta) { (delta > 0 ? started : ended)++; });
        if (server && server->sessionPort()) port = *server->sessionPort();
    }

    protocol::PrivateKey pairedKey() {
        auto key = platform::crypto::x25519::generatePrivateKey();
        TestClient(key).pairInto(keyFolder);
        return key;
    }

    // A client whose handshake completed and whose session runs and has said hello.
    std::unique_ptr<TestClient> open(const protocol::PrivateKey& key) {
        auto c = std::make_unique<TestClient>(key);
        c->connect(port);
        if (c->handshake(5s) != TestClient::HandshakeResult::ok) return nullptr;
        c->startSession();
        c->sendHello();
        return c;
    }

    static bool welcomed(const TestClient& c) {
        return c.waitForControl<ControlMessage::welcome>(5s).has_value();
    }
    static std::optional<protocol::DisconnectReason> goodbyeReason(const TestClient& c) {
        auto bye = c.waitForControl<ControlMessage::goodbye>(5s);
        return bye ? std::optional(bye->reason) : std::nullopt;
    }

    fs::path keyFolder = keyDir.path;
    std::uint16_t port = 0;
    std::atomic<int> started{0}, ended{0};
    core::log::CaptureSink logs;
};

}  // namespace

TEST_F(SessionChurnTest, HundredsOfSessionsEndingTogether) {
    startHost();
    std::vector<protocol::PrivateKey> keys;
    for (std::size_t i = 0; i < hostapp::SessionRegistry::kMaxSessions /
                                    hostapp::SessionRegistry::kMaxSessionsPerClient;
         ++i)
        keys.push_back(pairedKey());

    // More sessions in all than the listener has flow slots: a slot that a session failed to
    // give back shows up as a refused handshake.
    constexpr int kWaves = 18;
    int total = 0;
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<std::unique_ptr<TestClient>> clients;
        for (const auto& key : keys)
            for (std::size_t i = 0; i < hostapp::SessionRegistry::kMaxSessionsPerClient; ++i) {
                auto c = open(key);
                ASSERT_TRUE(c) << "wave " << wave;
                clients.push_back(std::move(c));
            }
        for (const auto& c : clients) ASSERT_TRUE(welcomed(*c)) << "wave " << wave;
        total += static_cast<int>(clients.size());
        switch (wave % 3) {
            case 0:  // every client says goodbye at once
                for (auto& c : clients) c->send(ControlMessage{ControlMessage::goodbye{}});
                break;
            case 1:  // every client falls silent, and all idle out on the same tick
                for (auto& c : clients) c->closeSession();
                break;
            case 2:  // the clients say goodbye and vanish (a goodbye may be lost with them)
                for (auto& c : clients) {
                    c->send(ControlMessage{ControlMessage::goodbye{}});
                    c.reset();
                }
                break;
        }
        if (wave % 3 != 0)
            for (int s = 0; s < 40 && ended < total; ++s) {
                clock->advance(1s);
                std::this_thread::sleep_for(5ms);
            }
        ASSERT_TRUE(nimbrel::testsupport::eventually([&] { return ended == total; }, 10s))
            << "wave " << wave << ": " << ended << " of " << total << " ended";
        ASSERT_TRUE(
            nimbrel::testsupport::eventually([&] { return server->sessionCount() == 0; }, 5s));
    }
    EXPECT_EQ(started, total);
    EXPECT_EQ(ended, total);
    EXPECT_FALSE(logs.contains("session failed"));
    EXPECT_FALSE(logs.contains("ended with an error"));
}

TEST_F(SessionChurnTest, SessionsAreLimitedPerClientAndOverallAndEveryDeviceGetsOne) {
    startHost();
    const std::size_t perClient = hostapp::SessionRegistry::kMaxSessionsPerClient;
    const std::size_t clientsToFill = hostapp::SessionRegistry::kMaxSessions / perClient;
    std::vector<protocol::PrivateKey> keys;
    for (std::size_t i = 0; i < clientsToFill + 2; ++i) keys.push_back(pairedKey());

    std::vector<std::vector<std::unique_ptr<TestClient>>> held(clientsToFill);
    for (std::size_t i = 0; i < perClient; ++i) held[0].push_back(open(keys[0]));
    for (auto& c : held[0]) ASSERT_TRUE(c && welcomed(*c));
    {
        auto extra = open(keys[0]);
        ASSERT_TRUE(extra);
        EXPECT_EQ(goodbyeReason(*extra), protocol::DisconnectReason::protocolError);
        EXPECT_TRUE(extra->controls<ControlMessage::welcome>().empty());
    }
    EXPECT_TRUE(logs.contains("[HostServer] refusing session: too many sessions"));

    // The host fills up; the devices that opened last hold as many as the first.
    for (std::size_t k = 1; k < clientsToFill; ++k) {
        for (std::size_t i = 0; i < perClient; ++i) held[k].push_back(open(keys[k]));
        for (auto& c : held[k]) ASSERT_TRUE(c && welcomed(*c));
    }
    ASSERT_EQ(server->sessionCount(), hostapp::SessionRegistry::kMaxSessions);

    // A paired device without a session still gets one: the newest session of the device that
    // holds the most (of equals, the one opened last) says goodbye as a refusal would.
    const std::size_t newcomerKey = clientsToFill;
    auto newcomer = open(keys[newcomerKey]);
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(welcomed(*newcomer));
    EXPECT_EQ(goodbyeReason(*held.back().back()), protocol::DisconnectReason::protocolError);
    for (std::size_t k = 0; k < clientsToFill; ++k)
        for (std::size_t i = 0; i + (k + 1 == clientsToFill ? 1 : 0) < perClient; ++i)
            EXPECT_TRUE(held[k][i]->controls<ControlMessage::goodbye>().empty()) << k << "/" << i;
    EXPECT_TRUE(
        logs.contains("[HostServer] all sessions taken: ended the newest session of client " +
                      hostapp::HostServer::makeFingerprint(
                          platform::crypto::x25519::publicKey(keys[clientsToFill - 1]))
                          .substr(0, 12)));
    ASSERT_TRUE(nimbrel::testsupport::eventually([&] { return ended == 1; }, 5s));
    EXPECT_EQ(server->sessionCount(), hostapp::SessionRegistry::kMaxSessions);

    // That device has its one session now: a second one while the host is full is refused.
    {
        auto second = open(keys[newcomerKey]);
        ASSERT_TRUE(second);
        EXPECT_EQ(goodbyeReason(*second), protocol::DisconnectReason::protocolError);
        EXPECT_TRUE(second->controls<ControlMessage::welcome>().empty());
    }
    // The next device without a session takes from a device that still holds four, not from
    // the one that has already given one up.
    auto another = open(keys[newcomerKey + 1]);
    ASSERT_TRUE(another);
    EXPECT_TRUE(welcomed(*another));
    EXPECT_EQ(goodbyeReason(*held[clientsToFill - 2].back()),
              protocol::DisconnectReason::protocolError);
    EXPECT_TRUE(held.back()[perClient - 2]->controls<ControlMessage::goodbye>().empty());
    ASSERT_TRUE(nimbrel::testsupport::eventually([&] { return ended == 2; }, 5s));

    // A session that ends makes room again, for anyone.
    held[0].front()->send(ControlMessage{ControlMessage::goodbye{}});
    ASSERT_TRUE(nimbrel::testsupport::eventually([&] { return ended == 3; }, 5s));
    ASSERT_TRUE(nimbrel::testsupport::eventually(
        [&] { return server->sessionCount() < hostapp::SessionRegistry::kMaxSessions; }, 5s));
    auto admitted = open(keys[newcomerKey]);
    ASSERT_TRUE(admitted);
    EXPECT_TRUE(welcomed(*admitted));
}

TEST_F(SessionChurnTest, SetUpFailuresSayGoodbyeAndGiveTheirSlotsBack) {
    services.makeInjector = [](asio::any_io_executor,
                               std::uint32_t) -> std::shared_ptr<hostkit::InputInjector> {
        throw std::runtime_error("Maximum number of clients reached");
    };
    startHost();
    const auto key = pairedKey();
    // More failed sessions than the listener has flow slots, a few at a time.
    constexpr int kSessions = 272;
    for (int done = 0; done < kSessions; done += 16) {
        std::vector<std::unique_ptr<TestClient>> batch;
        for (int i = 0; i < 16; ++i) {
            auto c = open(key);
            ASSERT_TRUE(c) << "session " << done + i << " got no handshake";
            batch.push_back(std::move(c));
        }
        for (auto& c : batch)
            ASSERT_EQ(goodbyeReason(*c), protocol::DisconnectReason::protocolError);
        ASSERT_TRUE(
            nimbrel::testsupport::eventually([&] { return server->sessionCount() == 0; }, 5s));
    }
    EXPECT_EQ(logs.count("[NimbrelHost] session failed: Maximum number of clients reached"),
              static_cast<std::size_t>(kSessions));
    EXPECT_EQ(started, 0);
}

TEST_F(SessionChurnTest, StoppingTheServerEndsRunningSessions) {
    startHost();
    const auto key = pairedKey();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(open(key));
    for (auto& c : clients) ASSERT_TRUE(c && welcomed(*c));
    server->stop();
    EXPECT_TRUE(server->waitForSessions(10s));
    EXPECT_EQ(ended, 3);
    for (auto& c : clients) EXPECT_EQ(goodbyeReason(*c), protocol::DisconnectReason::userRequested);
}
