// The relay signalling client against a WSS relay fixture on loopback: registration with its
// challenge, lookup, candidate forwarding, keep-alive, the relay's misbehaviour, TLS refusals,
// and the bounds on what waits to be sent or read.
#include "transport/wan/relay_signaling_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <memory>

#include "core/log.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/relay_fixture.hpp"
#include "support/wan_party.hpp"
#include "transport/lan_test_support.hpp"
#include "transport/wan/base64.hpp"

using namespace nimbrel::transport::wan;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace crypto = nimbrel::platform::crypto;
using nimbrel::core::AsyncStream;
using nimbrel::core::VirtualClock;
using nimbrel::testing::RelayFixture;
using nimbrel::testing::TestPki;
using nimbrel::testsupport::eventually;
using nimbrel::testsupport::IoThread;
using nimbrel::testsupport::Party;
using nlohmann::json;

namespace {

// One set of certificates per test process: the trusted authority is the one SSL_CERT_FILE
// names; the other one is trusted by nobody.
struct Pki {
    TestPki pki;
    TestPki::Leaf relay;
    TestPki::Leaf stranger;
    TestPki::Leaf misnamed;
    Pki() {
        pki.makeCA("trusted-ca");
        pki.makeCA("other-ca");
        relay = pki.issue("trusted-ca", "relay", "localhost", {"DNS:localhost"});
        stranger = pki.issue("other-ca", "stranger", "localhost", {"DNS:localhost"});
        misnamed = pki.issue("trusted-ca", "misnamed", "localhost", {"DNS:relay.example.net"});
    }
};

Pki* gPki = nullptr;

class PkiEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        gPki = new Pki();
        // Before any thread starts: every TLS context made later trusts this authority.
        ::setenv("SSL_CERT_FILE", (gPki->pki.dir() / "trusted-ca.pem").c_str(), 1);
    }
    void TearDown() override {
        delete gPki;
        gPki = nullptr;
    }
};
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

struct Next {
    std::optional<RelayMessage> message;
    bool ended = false;
    bool timedOut = false;
};

struct RelayClientTest : ::testing::Test {
    IoThread io;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    RelayFixture::Turn turn{"127.0.0.9", 41234, "alice-turn", "pa/ss+word", 900};
    std::unique_ptr<RelayFixture> relay = std::make_unique<RelayFixture>(gPki->relay, turn);
    std::vector<std::shared_ptr<RelaySignalingClient>> clients;
    nimbrel::core::log::CaptureSink logs;

    void TearDown() override {
        for (auto& c : clients) c->close();
        for (int i = 0; i < 10 && clock->pendingTimers() > 0; ++i) {
            clock->cancelAll();
            std::this_thread::sleep_for(10ms);
        }
    }

    std::shared_ptr<RelaySignalingClient> makeClient(RelaySignalingClient::Limits limits = {},
                                                     std::string host = "localhost",
                                                     int port = -1) {
        auto c = RelaySignalingClient::create(io.executor(), std::move(host),
                                              port < 0 ? relay->port() : port, clock, limits);
        clients.push_back(c);
        return c;
    }

    std::shared_ptr<RelaySignalingClient> connected(RelaySignalingClient::Limits limits = {}) {
        auto c = makeClient(limits);
        io.run(c->connect());
        return c;
    }

    Next next(const std::shared_ptr<RelaySignalingClient>& c,
              std::chrono::milliseconds limit = 5000ms) {
        auto stream = c->messages();
        if (!stream) return {std::nullopt, false, true};
        return io.run([](AsyncStream<RelayMessage> s,
                         std::chrono::milliseconds limit) -> asio::awaitable<Next> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            auto r =
                co_await (s.next(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
            if (r.index() == 1) co_return Next{std::nullopt, false, true};
            auto m = std::get<0>(std::move(r));
            co_return Next{m, !m.has_value(), false};
        }(*stream, limit));
    }

    // Connects and registers; returns once the relay has said "registered".
    std::shared_ptr<RelaySignalingClient> registered(const Party& p) {
        auto c = connected();
        io.run(c->registerKey(p.key));
        auto m = next(c);
        EXPECT_TRUE(m.message && m.message->as<RelayMessage::registered>()) << "no registration";
        return c;
    }

    TurnCredentials expectedCredentials() const {
        return {turn.user,
                turn.password,
                turn.ttl,
                {"turn:" + turn.host + ":" + std::to_string(turn.port) + "?transport=udp"}};
    }

    std::size_t countRecv(const std::string& type) { return relay->received(type).size(); }
};

TEST_F(RelayClientTest, RegisterAnswersTheChallengeThenLookupFindsRegisteredParties) {
    Party host;
    auto c = connected();
    EXPECT_EQ(c->state(), RelaySignalingClient::State::connected);
    io.run(c->registerKey(host.key));
    auto m = next(c);
    ASSERT_TRUE(m.message);
    auto* reg = m.message->as<RelayMessage::registered>();
    ASSERT_TRUE(reg) << "the challenge is answered inside the client, the owner sees the verdict";
    EXPECT_EQ(reg->turnToken, expectedCredentials());
    ASSERT_TRUE(relay->waitFor([](const json& e) { return e["event"] == "proof"; }));
    EXPECT_EQ(relay->received("registerProof").size(), 1u);
    auto regs = relay->received("register");
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0]["publicKey"], host.fingerprint);
    EXPECT_EQ(regs[0]["rawPublicKey"], base64Encode(crypto::x25519::publicKey(host.key)));

    Party stranger;
    auto seeker = registered(Party{});
    io.run(seeker->lookup(host.fingerprint));
    m = next(seeker);
    ASSERT_TRUE(m.message && m.message->as<RelayMessage::found>());
    EXPECT_EQ(m.message->as<RelayMessage::found>()->turnToken, expectedCredentials());
    io.run(seeker->lookup(stranger.fingerprint));
    m = next(seeker);
    ASSERT_TRUE(m.message);
    EXPECT_TRUE(m.message->as<RelayMessage::notFound>());
    EXPECT_FALSE(logs.contains("could not answer"));
}

TEST_F(RelayClientTest, CandidatesTravelBetweenRegisteredPartiesOnly) {
    Party host, client;
    auto h = registered(host);
    auto cl = registered(client);
    io.run(cl->sendICE(host.fingerprint, "candidate:1 1 udp 2130706431 192.0.2.4 5000 typ host",
                       std::nullopt));
    io.run(cl->sendICE(host.fingerprint, "", std::string(kSdpMidDone)));
    auto first = next(h);
    ASSERT_TRUE(first.message);
    EXPECT_EQ(
        *first.message,
        (RelayMessage::ice{client.fingerprint,
                           "candidate:1 1 udp 2130706431 192.0.2.4 5000 typ host", std::nullopt}));
    auto second = next(h);
    ASSERT_TRUE(second.message);
    EXPECT_EQ(*second.message, (RelayMessage::ice{client.fingerprint, "", std::string("done")}));
    // On the wire, the first had no sdpMid key at all.
    ASSERT_TRUE(eventually([&] { return relay->received("ice").size() == 2; }));
    auto sent = relay->received("ice");
    EXPECT_FALSE(sent[0].contains("sdpMid"));
    EXPECT_EQ(sent[1]["candidate"], "");

    // A connection that never proved its key gets nothing forwarded.
    auto unproven = connected();
    io.run(unproven->sendICE(host.fingerprint, "spoof", std::string(kSdpMidCandidate)));
    auto refusal = next(unproven);
    ASSERT_TRUE(refusal.message);
    EXPECT_EQ(*refusal.message, (RelayMessage::error{403, "register first"}));
    EXPECT_TRUE(next(h, 300ms).timedOut) << "the host received the unproven candidate";
}

TEST_F(RelayClientTest, ChallengesAreAnsweredOnlyWhenAnswerable) {
    auto c = connected();
    // Before any register: no key to answer with.
    relay->command({{"cmd", "challenge"}});
    ASSERT_TRUE(eventually([&] {
        return logs.contains(
            "[Nimbrel] signaling: received a registration challenge we could not answer");
    }));

    Party p;
    io.run(c->registerKey(p.key));
    auto m = next(c);
    ASSERT_TRUE(m.message && m.message->as<RelayMessage::registered>());
    ASSERT_TRUE(eventually([&] { return countRecv("registerProof") == 1; }));
    const std::size_t proofsBefore = 1;

    // Malformed challenges: bad nonce, short key, key not base64. One line each, nothing sent.
    const std::string goodKey =
        base64Encode(crypto::x25519::publicKey(crypto::x25519::generatePrivateKey()));
    relay->command(
        {{"cmd", "send"},
         {"text",
          json{{"type", "challenge"}, {"nonce", "@@@@"}, {"relayEphemeralPublicKey", goodKey}}
              .dump()}});
    relay->command(
        {{"cmd", "send"},
         {"text",
          json{{"type", "challenge"}, {"nonce", "AAAA"}, {"relayEphemeralPublicKey", "AAAA"}}
              .dump()}});
    relay->command(
        {{"cmd", "send"}, {"text", json{{"type", "challenge"}, {"nonce", "AAAA"}}.dump()}});
    // A low-order relay key: the key agreement fails; no answer and no line.
    relay->command(
        {{"cmd", "send"},
         {"text", json{{"type", "challenge"},
                       {"nonce", "AAAA"},
                       {"relayEphemeralPublicKey", base64Encode(nimbrel::core::Bytes(32, 0))}}
                      .dump()}});
    relay->command({{"cmd", "send"}, {"text", R"({"type":"pong"})"}});
    m = next(c);
    ASSERT_TRUE(m.message);
    EXPECT_TRUE(m.message->as<RelayMessage::pong>()) << "a challenge is never yielded";
    EXPECT_EQ(logs.count("could not answer"), 4u);
    EXPECT_EQ(countRecv("registerProof"), proofsBefore);
}

TEST_F(RelayClientTest, TwoChallengesOnOneConnectionAreEachProvedOverTheirOwnNonce) {
    Party p;
    auto c = registered(p);
    relay->command({{"cmd", "challenge"}});
    relay->command({{"cmd", "challenge"}});
    ASSERT_TRUE(eventually([&] {
        std::size_t ok = 0;
        for (const auto& e : relay->events())
            if (e["event"] == "proof" && e["ok"] == true) ++ok;
        return ok == 3;
    }));
    std::set<std::string> nonces, proofs;
    for (const auto& e : relay->events())
        if (e["event"] == "proof") {
            EXPECT_EQ(e["ok"], true);
            nonces.insert(e["nonce"].get<std::string>());
        }
    for (const auto& m : relay->received("registerProof"))
        proofs.insert(m["proof"].get<std::string>());
    EXPECT_EQ(nonces.size(), 3u);
    EXPECT_EQ(proofs.size(), 3u);
}

TEST_F(RelayClientTest, JunkIsDroppedAndTheLoopGoesOn) {
    auto c = connected();
    for (const char* junk :
         {"not json", R"({"no":"type"})", R"({"type":"Pong"})", R"({"type":"error","code":"5"})",
          R"({"type":"registered"})", R"([1,2])", ""}) {
        relay->command({{"cmd", "send"}, {"text", junk}});
    }
    relay->command({{"cmd", "send"}, {"text", R"({"type":"error"})"}});
    auto m = next(c);
    ASSERT_TRUE(m.message);
    EXPECT_EQ(*m.message, (RelayMessage::error{0, ""}));
    EXPECT_EQ(c->state(), RelaySignalingClient::State::connected);
}

TEST_F(RelayClientTest, RelayClosingEndsTheStreamAfterWhatWasYielded) {
    auto c = connected();
    relay->command({{"cmd", "send"}, {"text", R"({"type":"pong"})"}});
    relay->command({{"cmd", "close"}});
    auto m = next(c);
    ASSERT_TRUE(m.message);
    EXPECT_TRUE(m.message->as<RelayMessage::pong>());
    EXPECT_TRUE(next(c).ended);
    EXPECT_TRUE(logs.contains("[Nimbrel] signaling recvLoop exited: stream ended / cancelled"));
    EXPECT_EQ(c->state(), RelaySignalingClient::State::ended);
    EXPECT_FALSE(c->lastRecvError());
    // Sends on the dead connection return and are lost.
    io.run(c->ping());
    io.run(c->sendICE("x", "y", std::nullopt));
}

// A message of exactly the limit is read; one byte more ends the connection with a line that
// says so, whether the relay sends it in one frame or the text is far larger.
TEST_F(RelayClientTest, AMessageOverTheSizeLimitEndsTheConnectionAndSaysSo) {
    auto padded = [](std::size_t total) {
        const std::string head = R"({"type":"pong","pad":")", tail = R"("})";
        return head + std::string(total - head.size() - tail.size(), 'x') + tail;
    };
    const std::size_t limit = RelaySignalingClient::kMaxIncomingMessageSize;
    for (const std::size_t size : {limit + 1, std::size_t{70000}, std::size_t{900000}}) {
        SCOPED_TRACE(size);
        auto c = connected();
        relay->command({{"cmd", "send"}, {"text", padded(limit)}});
        auto m = next(c);
        ASSERT_TRUE(m.message);
        EXPECT_TRUE(m.message->as<RelayMessage::pong>());
        relay->command({{"cmd", "send"}, {"text", padded(size)}});
        EXPECT_TRUE(next(c).ended);
        EXPECT_EQ(c->oversizedMessage(), size);
        const std::string what =
            "relay message of " + std::to_string(size) + " bytes exceeds the 64 KiB limit";
        EXPECT_TRUE(logs.contains("[Nimbrel] signaling recvLoop exited: " + what));
        EXPECT_TRUE(
            logs.contains("[Nimbrel] signaling: " + what + "; closing the relay connection"));
        EXPECT_EQ(c->state(), RelaySignalingClient::State::ended);
    }
}

TEST_F(RelayClientTest, AnAbruptEndAlsoEndsTheStream) {
    auto c = connected();
    relay->command({{"cmd", "drop"}});
    EXPECT_TRUE(next(c).ended);
    EXPECT_TRUE(logs.contains("[Nimbrel] signaling recvLoop exited: "));
    io.run(c->ping());
}

TEST_F(RelayClientTest, SendsWithoutALiveConnectionDoNothing) {
    Party p;
    auto never = makeClient();
    EXPECT_FALSE(never->messages());
    io.run(never->registerKey(p.key));
    io.run(never->lookup(p.fingerprint));
    io.run(never->sendICE(p.fingerprint, "c", std::nullopt));
    io.run(never->ping());
    auto closed = connected();
    closed->close();
    EXPECT_EQ(closed->state(), RelaySignalingClient::State::closed);
    ASSERT_TRUE(closed->messages());
    EXPECT_TRUE(closed->messages()->isFinished());
    io.run(closed->ping());
    closed->close();  // twice does no harm
    // A live client's ping is the only one the relay sees.
    auto live = connected();
    io.run(live->ping());
    auto m = next(live);
    ASSERT_TRUE(m.message && m.message->as<RelayMessage::pong>());
    // The relay's event lines travel apart from its replies: wait for the ping's, then a moment.
    ASSERT_TRUE(eventually([&] { return countRecv("ping") == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countRecv("ping"), 1u);
    EXPECT_EQ(countRecv("register") + countRecv("lookup") + countRecv("ice"), 0u);
}

// A port that completes TCP (the kernel's backlog) and then says nothing.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    SilentListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

TEST_F(RelayClientTest, CloseWhileConnectWaitsEndsConnectWithCancellation) {
    SilentListener silent;
    auto c = makeClient({}, "127.0.0.1", silent.port);
    auto pending = asio::co_spawn(io.context(), c->connect(), asio::use_future);
    ASSERT_TRUE(eventually([&] { return c->state() == RelaySignalingClient::State::connecting; }));
    std::this_thread::sleep_for(100ms);  // into the TLS handshake
    c->close();
    EXPECT_TRUE(c->messages() && c->messages()->isFinished()) << "finished by close itself";
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    try {
        pending.get();
        ADD_FAILURE() << "connect returned";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(c->state(), RelaySignalingClient::State::closed);
    EXPECT_FALSE(logs.contains("recvLoop exited")) << "no receive loop runs after a failed connect";
}

// The connect error, or nothing when it connected.
std::optional<boost::system::error_code> connectError(
    IoThread& io, const std::shared_ptr<RelaySignalingClient>& c) {
    try {
        io.run(c->connect());
        return std::nullopt;
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
}

TEST_F(RelayClientTest, TheRelayMustProveItsNameWithATrustedCertificate) {
    // The right certificate under another name: 127.0.0.1 is not in it.
    auto byAddress = makeClient({}, "127.0.0.1");
    auto ec = connectError(io, byAddress);
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec->category(), asio::error::get_ssl_category()) << ec->message();
    EXPECT_NE(ec->message().find("certificate verify failed"), std::string::npos) << ec->message();
    EXPECT_TRUE(byAddress->messages()->isFinished());
    EXPECT_EQ(byAddress->state(), RelaySignalingClient::State::ended);

    // A trusted certificate for another name; its common name does not count beside its
    // subjectAltName.
    RelayFixture elsewhere(gPki->misnamed);
    ec = connectError(io, makeClient({}, "localhost", elsewhere.port()));
    ASSERT_TRUE(ec);
    EXPECT_NE(ec->message().find("certificate verify failed"), std::string::npos) << ec->message();

    // The right name from an authority nobody trusts.
    RelayFixture impostor(gPki->stranger);
    auto untrusted = makeClient({}, "localhost", impostor.port());
    ec = connectError(io, untrusted);
    ASSERT_TRUE(ec);
    EXPECT_NE(ec->message().find("certificate verify failed"), std::string::npos) << ec->message();
    EXPECT_TRUE(impostor.received("register").empty());

    // Nobody listening: refused at once.
    SilentListener closedPort;
    const auto port = closedPort.port;
    ::close(closedPort.fd);
    closedPort.fd = -1;
    ec = connectError(io, makeClient({}, "127.0.0.1", port));
    ASSERT_TRUE(ec);
    EXPECT_EQ(*ec, asio::error::connection_refused);

    // And the trusted certificate under its own name is accepted.
    EXPECT_FALSE(connectError(io, makeClient()));
}

TEST_F(RelayClientTest, KeepAlivePingsEveryFifteenSecondsOfClockTime) {
    auto c = connected();
    ASSERT_TRUE(eventually([&] { return clock->pendingTimers() >= 1; }));
    clock->advance(14s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(countRecv("ping"), 0u);
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return countRecv("ping") == 1; }));
    auto m = next(c);
    ASSERT_TRUE(m.message && m.message->as<RelayMessage::pong>());
    ASSERT_TRUE(eventually([&] { return clock->pendingTimers() >= 1; }));
    clock->advance(15s);
    ASSERT_TRUE(eventually([&] { return countRecv("ping") == 2; }));
    c->close();
    ASSERT_TRUE(eventually([&] { return clock->pendingTimers() == 0; }))
        << "close stops the keep-alive";
}

TEST_F(RelayClientTest, UnreadMessagesBeyondTheLimitEndTheConnection) {
    auto c = connected({.maxQueuedSends = 256, .maxBufferedMessages = 16});
    relay->command({{"cmd", "flood"}, {"text", R"({"type":"pong"})"}, {"count", 200}});
    ASSERT_TRUE(eventually(
        [&] { return logs.contains("relay messages unread; closing the relay connection"); }));
    int pongs = 0;
    for (;;) {
        auto m = next(c);
        ASSERT_FALSE(m.timedOut);
        if (m.ended) break;
        ++pongs;
    }
    EXPECT_EQ(pongs, 16);
    ASSERT_TRUE(c->lastRecvError());
    EXPECT_EQ(*c->lastRecvError(), asio::error::no_buffer_space);
    ASSERT_TRUE(relay->waitFor([](const json& e) { return e["event"] == "closed"; }));
}

// Anyone on the relay can address "ice" messages to us, so an owner that falls behind must not
// lose its connection to them: one sender's share of a burst is capped, "ice" messages beyond the
// bound are dropped, each counted, with one log line per burst; the relay's own messages still
// come through once the owner has caught up.
TEST_F(RelayClientTest, IceBurstsAreCappedPerSenderAndNeverEndTheConnection) {
    auto c = connected({.maxQueuedSends = 256, .maxBufferedMessages = 64, .maxUnreadPerSender = 8});
    relay->command({{"cmd", "floodIce"},
                    {"count", 500},
                    {"senders", 1},
                    {"seed", "one-sender"},
                    {"candidate", "init"},
                    {"sdpMid", "nimbrel:pair"}});
    relay->command({{"cmd", "floodIce"},
                    {"count", 500},
                    {"senders", 500},
                    {"seed", "many-senders"},
                    {"candidate", "host:127.0.0.1:9"}});
    ASSERT_TRUE(eventually([&] { return c->droppedMessages() == 1000 - 64; }))
        << c->droppedMessages();
    const std::string oneSender = nimbrel::core::toHex(crypto::sha256(std::string("one-sender-0")));
    int fromOne = 0;
    for (int i = 0; i < 64; ++i) {
        auto m = next(c);
        ASSERT_TRUE(m.message) << i;
        auto* ice = m.message->as<RelayMessage::ice>();
        ASSERT_TRUE(ice);
        fromOne += ice->fromKey == oneSender;
    }
    EXPECT_EQ(fromOne, 8);
    EXPECT_EQ(logs.count("relay messages arrive faster than we read them"), 1u);

    // Caught up: the connection is the same, and the relay's own messages arrive.
    relay->command({{"cmd", "send"}, {"text", R"({"type":"pong"})"}});
    auto m = next(c);
    ASSERT_TRUE(m.message && m.message->as<RelayMessage::pong>());
    EXPECT_FALSE(relay->waitFor([](const json& e) { return e["event"] == "closed"; }, 0ms));
    EXPECT_EQ(c->state(), RelaySignalingClient::State::connected);
}

TEST_F(RelayClientTest, ARelayThatStopsReadingCannotHoldSendersOrMemory) {
    Party target;
    auto c = connected({.maxQueuedSends = 4, .maxBufferedMessages = 1024, .writeStallLimit = 3s});
    relay->command({{"cmd", "pause"}});
    auto send = [&](std::string candidate) {
        return asio::co_spawn(io.context(),
                              c->sendICE(target.fingerprint, std::move(candidate), std::nullopt),
                              asio::use_future);
    };
    // Fill the socket buffers one message at a time until a write no longer completes.
    const std::string big(256 * 1024, 'x');
    std::future<void> stuck;
    for (int i = 0; i < 200 && !stuck.valid(); ++i) {
        auto f = send(big);
        if (f.wait_for(500ms) != std::future_status::ready) stuck = std::move(f);
    }
    ASSERT_TRUE(stuck.valid()) << "the writes never stalled";
    // Four more wait behind the stuck write; every other send returns at once.
    constexpr int kBurst = 40;
    std::vector<std::future<void>> burst;
    for (int i = 0; i < kBurst; ++i) burst.push_back(send("candidate " + std::to_string(i)));
    ASSERT_TRUE(eventually([&] {
        int ready = 0;
        for (auto& f : burst) ready += f.wait_for(0s) == std::future_status::ready;
        return ready == kBurst - 4;
    }));
    EXPECT_EQ(c->queuedSends(), 4u);
    // The stuck write ends the connection after the stall limit (real time); its senders return
    // too.
    ASSERT_EQ(stuck.wait_for(15s), std::future_status::ready);
    for (auto& f : burst) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(next(c).ended);
    ASSERT_TRUE(c->lastRecvError());
    EXPECT_EQ(*c->lastRecvError(), asio::error::timed_out);
    EXPECT_TRUE(
        logs.contains("[Nimbrel] signaling: a send made no headway; closing the relay connection"));
}

// An owner's low-priority messages (its answers to parties it does not know) wait behind every
// other one, go at their pace, and when too many wait the newest are kept.
TEST_F(RelayClientTest, LowPriorityMessagesGoLastAtTheirPaceAndTheNewestAreKept) {
    Party target;
    RelaySignalingClient::Limits limits;
    limits.maxQueuedLowPriority = 8;
    limits.lowPriorityBurst = 4;
    limits.lowPriorityPerSecond = 20;
    auto c = connected(limits);
    const auto start = nimbrel::core::SteadyClock::now();
    constexpr int kLow = 100;
    for (int i = 0; i < kLow; ++i)
        c->postICE(target.fingerprint, "low " + std::to_string(i), std::nullopt,
                   RelaySignalingClient::Priority::low);
    io.run(c->sendICE(target.fingerprint, "normal", std::nullopt));
    auto candidates = [&] {
        std::vector<std::string> out;
        for (const auto& m : relay->received("ice")) out.push_back(m.value("candidate", ""));
        return out;
    };
    ASSERT_TRUE(eventually([&] {
        const auto got = candidates();
        return !got.empty() && got.back() == "low " + std::to_string(kLow - 1);
    }));
    const auto took = nimbrel::core::SteadyClock::now() - start;
    std::vector<std::string> newest;
    for (int i = kLow - 8; i < kLow; ++i) newest.push_back("low " + std::to_string(i));
    const auto got = candidates();
    const auto normal = std::find(got.begin(), got.end(), "normal");
    ASSERT_NE(normal, got.end());
    // Only low-priority messages written before it was queued (within their first burst) go
    // before it.
    EXPECT_LE(normal - got.begin(), 4);
    // After it come the newest, in order: all of them, or those the first burst had not yet
    // taken when the writer raced the posts.
    const std::vector<std::string> after(normal + 1, got.end());
    ASSERT_LE(after.size(), newest.size());
    EXPECT_GE(after.size(), newest.size() - 4);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), newest.end() - after.size()))
        << ::testing::PrintToString(after);
    // Four at once, then one every 50 ms.
    EXPECT_GE(took, 150ms);
}

}  // namespace
