// Paired clients that stop acknowledging while they go on sending, against a real host server
// over loopback UDP (its io threads in parallel, its time on a virtual clock): what their sessions
// leave waiting is bounded by the one budget of the whole host, the session holding the most ends
// when it is exceeded, any that goes on for 10 s ends too, and a client that acknowledges is
// served all along.
#include <gtest/gtest.h>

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
#include "hostkit/clipboard_monitor.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/io_pump.hpp"
#include "support/session_fakes.hpp"
#include "support/silent_dns_sd.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/virtual_time_host.hpp"
#include "transport/send_budget.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
using protocol::ControlMessage;
using testsupport::TestClient;
namespace asio = boost::asio;

namespace {

constexpr const char* kText = "public.utf8-plain-text";

// A desktop clipboard that holds one text item from the start.
class HeldItemPasteboard : public hostkit::Pasteboard {
  public:
    explicit HeldItemPasteboard(std::size_t size)
        : item_(std::make_shared<const core::Bytes>(size, 'q')) {}
    std::int64_t changeCount() override { return 1; }
    std::vector<std::string> types() override { return {kText}; }
    std::shared_ptr<const core::Bytes> data(const std::string& type) override {
        if (type != kText) return nullptr;
        return item_;
    }
    void write(const std::string&, core::Bytes) override {}

  private:
    const std::shared_ptr<const core::Bytes> item_;
};

class UnacknowledgedSessions : public testsupport::VirtualTimeHostTest {
  protected:
    // A silent session holds at most one reply to its repeated request, plus the answers to its
    // pings; the well-behaved one at most one reply, which drains as it acknowledges.
    static constexpr std::size_t kItemSize = 1024 * 1024;
    static constexpr std::size_t kBudget = 8 * 1024 * 1024;

    UnacknowledgedSessions() : VirtualTimeHostTest("nimbrel-unacknowledged") {
        services.makeClipboardMonitor = [this](asio::any_io_executor ex) {
            return hostkit::ClipboardMonitor::make(
                ex, std::make_shared<HeldItemPasteboard>(kItemSize), clock);
        };
        services.sendBudget = budget;
    }
    // The host goes before the log sink and the clients its sessions talk to.
    ~UnacknowledgedSessions() override {
        stopHost();
        clients.clear();
    }

    void startHost() { VirtualTimeHostTest::startHost("budget host", nullptr); }

    // A session that has said hello and heard the host's welcome and clipboard offer.
    TestClient* open(const protocol::PrivateKey& key) {
        auto c = std::make_unique<TestClient>(key);
        c->connect(*server->sessionPort());
        if (c->handshake(5s) != TestClient::HandshakeResult::ok) return nullptr;
        c->startSession();
        c->sendHello();
        if (!c->waitForControl<ControlMessage::clipboardOffer>(5s)) return nullptr;
        clients.push_back(std::move(c));
        return clients.back().get();
    }

    // Four paired devices with all the sessions each may open, one left for a well-behaved
    // client; none of them acknowledges anything from here on.
    std::vector<TestClient*> openSilentFlock() {
        std::vector<TestClient*> flock;
        const std::size_t sessions = hostapp::SessionRegistry::kMaxSessions - 1;
        for (std::size_t d = 0; flock.size() < sessions; ++d) {
            const auto key = platform::crypto::x25519::generatePrivateKey();
            TestClient(key).pairInto(keyDir.path);
            for (std::size_t i = 0;
                 i < hostapp::SessionRegistry::kMaxSessionsPerClient && flock.size() < sessions;
                 ++i) {
                TestClient* c = open(key);
                EXPECT_TRUE(c);
                if (!c) return flock;
                c->setAcknowledging(false);
                flock.push_back(c);
            }
        }
        return flock;
    }

    TestClient* openWellBehaved() {
        const auto key = platform::crypto::x25519::generatePrivateKey();
        TestClient(key).pairInto(keyDir.path);
        return open(key);
    }

    static std::uint32_t offeredGeneration(const TestClient& c) {
        return c.controls<ControlMessage::clipboardOffer>().front().generation;
    }
    static bool saidGoodbye(const TestClient& c) {
        return !c.controls<ControlMessage::goodbye>().empty();
    }
    // The client pings with a fresh identifier and waits for its answer.
    static bool answered(TestClient& c, std::uint32_t id) {
        c.send(ControlMessage{ControlMessage::ping{id, 0}});
        return c
            .waitForControl<ControlMessage::pong>(3s, [id](const auto& p) { return p.id == id; })
            .has_value();
    }

    std::shared_ptr<transport::SendBudget> budget =
        std::make_shared<transport::SendBudget>(kBudget);
    std::vector<std::unique_ptr<TestClient>> clients;
    core::log::CaptureSink logs;
};

}  // namespace

// Fifteen sessions ask for the host's clipboard item and ping as fast as they can, and
// acknowledge none of it. Each holds at most one reply and a full queue of answers (its own
// bounds); between them that is past the host's budget, which ends the session holding the most
// each time the sum goes over, and the well-behaved client gets the item and its answers
// throughout.
TEST_F(UnacknowledgedSessions, AFloodOfClipboardRequestsStaysWithinTheHostsBudget) {
    startHost();
    auto flock = openSilentFlock();
    ASSERT_EQ(flock.size(), hostapp::SessionRegistry::kMaxSessions - 1);
    TestClient* good = openWellBehaved();
    ASSERT_TRUE(good);

    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> requests{0};
    std::thread flooder([&] {
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (flooding && std::chrono::steady_clock::now() < until)
            for (TestClient* c : flock) {
                c->send(
                    ControlMessage{ControlMessage::clipboardRequest{kText, offeredGeneration(*c)}});
                for (std::uint32_t p = 0; p < 10; ++p)
                    c->send(ControlMessage{ControlMessage::ping{p, 0}});
                ++requests;
            }
    });
    // The flood is under way before the well-behaved client asks.
    std::this_thread::sleep_for(300ms);
    bool goodServed = true;
    std::uint32_t id = 1;
    for (int round = 0; round < 3; ++round) {
        good->send(
            ControlMessage{ControlMessage::clipboardRequest{kText, offeredGeneration(*good)}});
        goodServed = goodServed && good->waitFor(
                                       [&] {
                                           return good->clipboardItems().size() ==
                                                  static_cast<std::size_t>(round + 1);
                                       },
                                       5s);
        goodServed = goodServed && answered(*good, id++);
    }
    flooding = false;
    flooder.join();

    EXPECT_TRUE(goodServed) << "the well-behaved client was served during the flood";
    EXPECT_FALSE(saidGoodbye(*good));
    ASSERT_GT(requests.load(), flock.size() * 10) << "the flood reached the host";
    EXPECT_GE(budget->evictions(), 1u);
    // A picked session's bytes still count until its strand lets them go, which waits for an io
    // thread: meanwhile the others go on filling the budget (by a few of their holdings, most of
    // the time), never towards the sessions' own bounds (without the budget: over 400 MB).
    EXPECT_LE(budget->peak(), 4 * kBudget);
    std::fprintf(stderr, "%zu requests, %zu sessions ended by the budget, peak %zu of %zu bytes\n",
                 requests.load(), budget->evictions(), budget->peak(), kBudget);

    // Every session the budget ended was told so, and the host said why with the figures.
    std::size_t told = 0;
    for (TestClient* c : flock) {
        if (!c->waitFor([&] { return saidGoodbye(*c); }, 100ms)) continue;
        ++told;
        EXPECT_EQ(c->controls<ControlMessage::goodbye>().front().reason,
                  protocol::DisconnectReason::timeout);
    }
    EXPECT_GE(told, budget->evictions());
    // A picked session can overflow its own queue before its strand hears it was picked; either
    // way it ends with the reason logged, and the budget's own line is there with its figures.
    EXPECT_GE(logs.count("[NimbrelHost] ending the session: waiting payloads are over the shared "
                         "budget of 8388608 bytes: "),
              1u);
    EXPECT_GE(logs.count("[NimbrelHost] ending the session: "), budget->evictions());
    EXPECT_TRUE(answered(*good, id++));
}

// Fifteen sessions go on pinging once a (host's) second and acknowledge none of the answers: each
// ends 10 s on, told why, while the client that acknowledges keeps its session.
TEST_F(UnacknowledgedSessions, SessionsThatGoOnSendingWithoutAcknowledgingEndAfterTenSeconds) {
    startHost();
    auto flock = openSilentFlock();
    ASSERT_EQ(flock.size(), hostapp::SessionRegistry::kMaxSessions - 1);
    TestClient* good = openWellBehaved();
    ASSERT_TRUE(good);

    std::uint32_t id = 1;
    const auto pingAll = [&] {
        for (TestClient* c : flock) c->send(ControlMessage{ControlMessage::ping{id, 0}});
        ++id;
        // The pings reach the host and are answered before its time moves on.
        std::this_thread::sleep_for(50ms);
    };
    for (int s = 0; s < 8; ++s) {
        pingAll();
        clock->advance(1s);
    }
    EXPECT_EQ(server->sessionCount(), hostapp::SessionRegistry::kMaxSessions);
    for (int s = 0; s < 6 && server->sessionCount() > 1; ++s) {
        pingAll();
        clock->advance(1s);
    }
    ASSERT_TRUE(testsupport::eventually([&] { return server->sessionCount() == 1; }, 5s))
        << server->sessionCount() << " sessions left";
    for (TestClient* c : flock) {
        ASSERT_TRUE(c->waitFor([&] { return saidGoodbye(*c); }, 2s));
        EXPECT_EQ(c->controls<ControlMessage::goodbye>().front().reason,
                  protocol::DisconnectReason::timeout);
    }
    EXPECT_EQ(logs.count("messages are not acknowledged: the peer has gone on sending for 1"),
              flock.size());
    EXPECT_FALSE(saidGoodbye(*good));
    EXPECT_TRUE(answered(*good, id++));
}
