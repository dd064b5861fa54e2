// The host server's front door on loopback: strangers' knocks (a few, or a flood at the fastest
// rate a sender here reaches) and replayed Noise messages must not keep a paired client from its
// hello and its session, nor grow the host's memory or its log.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <thread>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "hostapp/host_server.hpp"
#include "hostapp/lan_handshake.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/keychain_store.hpp"
#include "protocol/noise_handshake.hpp"
#include "support/knock_flood.hpp"
#include "support/silent_dns_sd.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "transport/lan/session_listener.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
using core::Bytes;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace crypto = nimbrel::platform::crypto;
using asio::ip::udp;

namespace {

using testsupport::framed;
using testsupport::startsWith;

class FrontDoor : public ::testing::Test {
  protected:
    void SetUp() override {
        pair(clientKey);
        work.emplace(io.get_executor());
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
        startServer();
    }
    void startServer() {
        hostapp::HostServer::Options o;
        o.clock = nimbrel::core::Clock::system();
        o.keyFolder = folder;
        o.dnsSd = std::make_shared<testsupport::SilentDnsSd>();
        o.sessionRunner = [this](std::shared_ptr<transport::UDPSession>,
                                 std::vector<hostkit::DisplayDescriptor>,
                                 hostapp::OnCount) -> asio::awaitable<void> {
            ++sessions;
            co_return;
        };
        server = hostapp::HostServer::create(io.get_executor(), hostKey, o);
        server->start("front door", {}, nullptr, nullptr);
        ASSERT_TRUE(server->sessionPort());
        port = *server->sessionPort();
    }
    void TearDown() override {
        server->stop();
        EXPECT_TRUE(server->waitForSessions(5s));
        server.reset();
        // A handshake that finished as the server stopped refuses its session with a goodbye and
        // a close posted to the session's strand; the threads run until that work is done, or
        // the session and its flow keep each other alive past the test.
        work.reset();
        for (int i = 0; i < 500 && !io.stopped(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(io.stopped()) << "work was left on the io threads 5 s after the server stopped";
        io.stop();
        for (auto& t : threads) t.join();
    }

    void pair(const protocol::PrivateKey& k) {
        const auto pub = crypto::x25519::publicKey(k);
        protocol::KeychainStore::savePeer(pub, nimbrel::protocol::makeFingerprint(pub), folder);
    }

    udp::socket socketFrom(const std::string& addr) {
        udp::socket s(clientIo, udp::endpoint(asio::ip::make_address(addr), 0));
        s.connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        return s;
    }
    static void send(udp::socket& s, const Bytes& d) { s.send(asio::buffer(d)); }
    // The next datagram within `limit`, or nothing.
    static std::optional<Bytes> receive(udp::socket& s, std::chrono::milliseconds limit) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        Bytes buf(2048);
        const auto n = s.receive(asio::buffer(buf));
        buf.resize(n);
        return buf;
    }
    Bytes knockOf(const protocol::PrivateKey& k) {
        return framed(hostapp::kMagicKnock, crypto::x25519::publicKey(k));
    }

    // Silent knocks with fresh keys, `perAddress` from each of `addresses`; the sockets stay open
    // so that no source port serves twice.
    std::vector<udp::socket> knockSilently(const std::vector<std::string>& addresses,
                                           int perAddress) {
        std::vector<udp::socket> out;
        for (const auto& a : addresses)
            for (int i = 0; i < perAddress; ++i) {
                out.push_back(socketFrom(a));
                send(out.back(), knockOf(crypto::x25519::generatePrivateKey()));
            }
        return out;
    }

    // The paired client knocks from a new port: its hello must come well within the deadline,
    // and the Noise exchange must complete.
    void expectPairedClientServed() {
        auto s = socketFrom("127.0.0.1");
        send(s, knockOf(clientKey));
        const auto hello = receive(s, 2000ms);
        ASSERT_TRUE(hello) << "no hello within 2 s";
        EXPECT_EQ(*hello, framed(hostapp::kMagicHello, crypto::x25519::publicKey(hostKey)));
        protocol::NoiseInitiator initiator(clientKey, crypto::x25519::publicKey(hostKey));
        send(s, framed(hostapp::kMagicNoise1, initiator.writeMessage1()));
        const auto noise2 = receive(s, 2000ms);
        ASSERT_TRUE(noise2 && startsWith(*noise2, hostapp::kMagicNoise2));
        EXPECT_NO_THROW(initiator.readMessage2(core::ByteSpan(*noise2).subspan(4)));
    }

    // The session starts just after the reply leaves.
    bool sessionsReach(int n) {
        for (int i = 0; i < 200 && sessions.load() < n; ++i) std::this_thread::sleep_for(10ms);
        return sessions.load() == n;
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    asio::io_context clientIo;
    testsupport::TempDir tmp{"nimbrel-frontdoor"};
    fs::path folder = tmp.path / "keys";  // made by the first pairing
    protocol::PrivateKey hostKey = crypto::x25519::generatePrivateKey();
    protocol::PrivateKey clientKey = crypto::x25519::generatePrivateKey();
    std::shared_ptr<hostapp::HostServer> server;
    std::uint16_t port = 0;
    std::atomic<int> sessions{0};
};

}  // namespace

TEST_F(FrontDoor, SilentKnocksFromOneAddressDoNotDelayAPairedClient) {
    auto strangers = knockSilently({"127.0.0.2"}, 900);
    expectPairedClientServed();
}

TEST_F(FrontDoor, SilentKnocksFromManyAddressesDoNotDelayAPairedClient) {
    std::vector<std::string> fifty, many;
    for (int i = 1; i <= 50; ++i) fifty.push_back("127.0.3." + std::to_string(i));
    auto some = knockSilently(fifty, 4);
    expectPairedClientServed();
    some.clear();
    // More addresses than the flow table holds, as a spoofed flood would bring.
    for (int a = 0; a < 3; ++a)
        for (int b = 1; b <= 200; ++b)
            many.push_back("127.0." + std::to_string(20 + a) + "." + std::to_string(b));
    auto flood = knockSilently(many, 1);
    expectPairedClientServed();
    EXPECT_TRUE(sessionsReach(2));
}

TEST_F(FrontDoor, ReplayedNoiseMessageGetsNoSecondReply) {
    auto s = socketFrom("127.0.0.1");
    send(s, knockOf(clientKey));
    ASSERT_TRUE(receive(s, 2000ms));
    protocol::NoiseInitiator initiator(clientKey, crypto::x25519::publicKey(hostKey));
    const Bytes noise1 = framed(hostapp::kMagicNoise1, initiator.writeMessage1());
    send(s, noise1);
    ASSERT_TRUE(receive(s, 2000ms)) << "the original is answered";

    // A sniffer replays knock and message 1 from other ports and addresses.
    for (const char* addr : {"127.0.0.1", "127.0.0.5", "127.0.0.6"}) {
        auto r = socketFrom(addr);
        send(r, knockOf(clientKey));
        ASSERT_TRUE(receive(r, 2000ms)) << "the hello is the same for everyone";
        send(r, noise1);
        EXPECT_FALSE(receive(r, 300ms)) << addr;
    }
    EXPECT_TRUE(sessionsReach(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sessions.load(), 1);
    // The client itself is still welcome with a fresh handshake.
    expectPairedClientServed();
}

// A sanitized host runs several times slower than the sender, which then fills the socket's
// buffer however the host reads it: there the flood keeps to 50,000 knocks a second.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kFrontDoorFloodRate = 50000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr double kFrontDoorFloodRate = 50000;
#else
constexpr double kFrontDoorFloodRate = 0;
#endif
#else
constexpr double kFrontDoorFloodRate = 0;
#endif

TEST_F(FrontDoor, APairedClientGetsThroughASpoofedKnockFloodAndMemoryStaysFlat) {
    testsupport::KnockFlood flood(port, kFrontDoorFloodRate);
    ASSERT_GT(flood.sources(), 40u);
    const double idle = testsupport::residentMiB();
    flood.start();
    std::this_thread::sleep_for(500ms);  // the flood at full rate, the host's backlog built
    const auto took =
        testsupport::pairedHandshake(port, clientKey, crypto::x25519::publicKey(hostKey), 10000ms);
    std::this_thread::sleep_for(1000ms);
    const double during = testsupport::residentMiB();
    flood.stop();
    ASSERT_TRUE(took) << "no handshake within 10 s of a flood of " << flood.sent() << " knocks";
    EXPECT_LT(took->count(), 2.0) << "the handshake took " << took->count() << " s";
    EXPECT_LT(during - idle, 20.0) << "RSS from " << idle << " MiB to " << during << " MiB";
    EXPECT_GT(flood.sent(), 20000u) << "the flood never got going";
    EXPECT_TRUE(sessionsReach(1));
}

// A knock carries the paired client's key in clear: whoever saw one knock can send knocks with
// that key, each followed by a garbage message 1, from many addresses or from one. The client,
// served before the flood, must still get through within a few tries, and the host must not queue
// work (or memory) for every garbage message. A sanitized host reads the port several times
// slower still when half the flood is message 1s: there it gets 10,000 pairs a second.
constexpr double kSniffedKeyFloodRate = kFrontDoorFloodRate == 0 ? 0 : 20000;

TEST_F(FrontDoor, APairedClientGetsThroughASniffedKeyFloodAndMemoryStaysFlat) {
    const auto hostPub = crypto::x25519::publicKey(hostKey);
    expectPairedClientServed();
    ASSERT_TRUE(sessionsReach(1));
    int expectedSessions = sessions.load();
    for (const bool oneAddress : {false, true}) {
        SCOPED_TRACE(oneAddress ? "from one address" : "from many addresses");
        testsupport::KnockFlood flood(
            port, testsupport::KnockFlood::Options{kSniffedKeyFloodRate, 1000, oneAddress,
                                                   crypto::x25519::publicKey(clientKey)});
        ASSERT_GT(flood.sources(), 40u);
        const double idle = testsupport::residentMiB();
        flood.start();
        std::this_thread::sleep_for(500ms);  // the flood at full rate, the host's backlog built
        int served = 0;
        std::string times;
        for (int i = 0; i < 5; ++i) {
            const auto took = testsupport::pairedHandshake(port, clientKey, hostPub, 3000ms);
            if (took) ++served;
            times += took ? std::to_string(took->count()) + " s " : "none ";
        }
        const double during = testsupport::residentMiB();
        flood.stop();
        EXPECT_GE(served, 4) << "handshakes of 5 tries, 3 s each: " << times << "during "
                             << flood.sent() << " datagrams";
        EXPECT_LT(during - idle, 20.0) << "RSS from " << idle << " MiB to " << during << " MiB";
        EXPECT_GT(flood.sent(), 10000u) << "the flood never got going";
        // Each served handshake started a session; a try whose answer came late may have too.
        expectedSessions += served;
        for (int i = 0; i < 200 && sessions.load() < expectedSessions; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_GE(sessions.load(), expectedSessions);
    }
}

// Knocks with a paired key from addresses other than the one that last completed a handshake
// with it are answered a few a second at most; the client's own address is answered always.
TEST_F(FrontDoor, APairedKeysKnocksFromElsewhereAreAnsweredAFewASecond) {
    expectPairedClientServed();
    std::vector<udp::socket> elsewhere;
    for (int i = 0; i < 300; ++i)
        elsewhere.push_back(socketFrom("127.0.8." + std::to_string(i % 250 + 1)));
    const Bytes knock = knockOf(clientKey);
    for (auto& s : elsewhere) send(s, knock);
    auto own = socketFrom("127.0.0.1");
    send(own, knockOf(clientKey));
    EXPECT_TRUE(receive(own, 2000ms)) << "the client's own address went unanswered";
    std::size_t hellos = 0;
    for (auto& s : elsewhere) hellos += receive(s, 0ms) ? 1 : 0;
    EXPECT_GE(hellos, 1u);
    EXPECT_LE(hellos, transport::lan::SessionListener::kPairedHelloBurst + 50) << "of 300";
    expectPairedClientServed();
}

TEST_F(FrontDoor, StrangersKnocksNeverPushOutAPairedOne) {
    auto s = socketFrom("127.0.0.1");
    send(s, knockOf(clientKey));
    ASSERT_TRUE(receive(s, 2000ms));
    // Strangers from the client's own address and from more addresses than any table holds.
    auto own = knockSilently({"127.0.0.1"}, 300);
    std::vector<std::string> many;
    for (int a = 0; a < 3; ++a)
        for (int b = 1; b <= 200; ++b)
            many.push_back("127.0." + std::to_string(30 + a) + "." + std::to_string(b));
    auto crowd = knockSilently(many, 1);
    std::this_thread::sleep_for(200ms);  // all of them read

    protocol::NoiseInitiator initiator(clientKey, crypto::x25519::publicKey(hostKey));
    send(s, framed(hostapp::kMagicNoise1, initiator.writeMessage1()));
    const auto noise2 = receive(s, 2000ms);
    ASSERT_TRUE(noise2 && startsWith(*noise2, hostapp::kMagicNoise2))
        << "the paired knock was pushed out";
    EXPECT_NO_THROW(initiator.readMessage2(core::ByteSpan(*noise2).subspan(4)));
    EXPECT_TRUE(sessionsReach(1));
}

TEST_F(FrontDoor, StrangersRefusalsAreLoggedAFewThenOncePerSecondWithACount) {
    core::log::CaptureSink sink;
    auto refuseOne = [&](const std::string& addr) {
        auto s = socketFrom(addr);
        send(s, knockOf(crypto::x25519::generatePrivateKey()));
        ASSERT_TRUE(receive(s, 2000ms));
        Bytes junk(48);
        crypto::randomBytes(junk);
        send(s, framed(hostapp::kMagicNoise1, junk));
    };
    for (int i = 1; i <= 200; ++i) refuseOne("127.0.5." + std::to_string(i));
    for (int i = 0; i < 100 && sink.count("refusing session") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_GE(sink.count("[HostServer] refusing session: unpaired client key "), 1u);
    EXPECT_LE(sink.count("refusing session"), hostapp::HandshakeRefusalLog::kBurst + 2)
        << "200 refusals in well under 2 s";

    std::this_thread::sleep_for(1100ms);
    refuseOne("127.0.6.1");
    for (int i = 0; i < 200 && !sink.contains("more refused"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(sink.contains("more refused since the last such line"));
    EXPECT_EQ(sessions.load(), 0);
}

TEST_F(FrontDoor, AMessage1ReplayedAfterARestartGetsNoReply) {
    auto s = socketFrom("127.0.0.1");
    send(s, knockOf(clientKey));
    ASSERT_TRUE(receive(s, 2000ms));
    protocol::NoiseInitiator initiator(clientKey, crypto::x25519::publicKey(hostKey));
    const Bytes noise1 = framed(hostapp::kMagicNoise1, initiator.writeMessage1());
    send(s, noise1);
    ASSERT_TRUE(receive(s, 2000ms));
    ASSERT_TRUE(sessionsReach(1));

    server->stop();
    ASSERT_TRUE(server->waitForSessions(5s));
    server.reset();
    startServer();

    auto r = socketFrom("127.0.0.7");
    send(r, knockOf(clientKey));
    ASSERT_TRUE(receive(r, 2000ms));
    send(r, noise1);
    EXPECT_FALSE(receive(r, 500ms)) << "a recorded message 1 was answered after the restart";
    EXPECT_EQ(sessions.load(), 1);
    expectPairedClientServed();
    EXPECT_TRUE(sessionsReach(2));
}
