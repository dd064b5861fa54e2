/*
 * Drives the host side of the LAN handshake through a fake datagram connection and a virtual
 * clock, so no socket or real delay is involved. A client knocks with its public key, gets the
 * host key in a hello, then sends Noise message 1 and, if its key is paired, gets message 2 and a
 * session. Pairing is a key file in a temporary folder, or a cache over that folder. The outcome
 * lands in finished, failure and session, which tests read once io has been pumped.
 */
#include "hostapp/lan_handshake.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/keychain_store.hpp"
#include "protocol/noise_handshake.hpp"
#include "support/fake_datagram_connection.hpp"
#include "support/io_pump.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "transport/handshake_steps.hpp"

using nimbrel::testsupport::pollReady;

using namespace nimbrel;
using namespace nimbrel::hostapp;
using core::Bytes;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testsupport::framed;

class HandshakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock = std::make_shared<core::VirtualClock>();
        clock->attach(io);
        hostKey = platform::crypto::x25519::generatePrivateKey();
        clientKey = platform::crypto::x25519::generatePrivateKey();
        conn = std::make_shared<testsupport::FakeDatagramConnection>(io.get_executor());
    }

    // Stores just the public key, under its fingerprint, so a test can also pair a key that no
    // client uses.
    void pair(const protocol::PrivateKey& k) {
        const auto pub = platform::crypto::x25519::publicKey(k);
        protocol::KeychainStore::savePeer(pub, protocol::makeFingerprint(pub), folder);
    }
    // Starts one handshake and runs it up to its first wait. The context points at hostKey and the
    // completion handler captures this, so the fixture must outlive the coroutine. A refusal ends
    // with finished true and session null; finished then stays true until a test resets it.
    void startHandshake(std::shared_ptr<PairedKeyCache> pairedKeys = nullptr) {
        HandshakeContext ctx{io.get_executor(), clock, &hostKey, folder};
        ctx.pairedKeys = std::move(pairedKeys);
        asio::co_spawn(io, runLANHandshake(conn, ctx),
                       [this](std::exception_ptr e, std::shared_ptr<transport::UDPSession> s) {
                           finished = true;
                           failure = e;
                           session = std::move(s);
                       });
        poll();
    }
    Bytes knockOf(const protocol::PrivateKey& k) {
        return framed(kMagicKnock, platform::crypto::x25519::publicKey(k));
    }
    // Pumps io after queuing, so replies, log lines and the outcome can be checked as soon as this
    // returns.
    void deliver(Bytes d) {
        conn->deliver(std::move(d));
        poll();
    }
    // A context that ran out of work stops; later posts need a restart.
    void poll() { pollReady(io); }

    // Declared first so that it is destroyed last, after conn, which was given its executor.
    asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock;
    testsupport::TempDir tmp{"nimbrel-hs"};
    fs::path folder = tmp.path / "keys";  // made by the first pairing
    protocol::PrivateKey hostKey, clientKey;
    std::shared_ptr<testsupport::FakeDatagramConnection> conn;
    bool finished = false;
    std::exception_ptr failure;
    std::shared_ptr<transport::UDPSession> session;
};

}  // namespace

TEST_F(HandshakeTest, KnockIsAnsweredWithTheHostKeyPairedOrNot) {
    startHandshake();
    deliver(knockOf(clientKey));
    // takeSent also empties the list, so a later call shows just what was sent since.
    auto sent = conn->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], framed(kMagicHello, platform::crypto::x25519::publicKey(hostKey)));
    // A knocker that goes silent releases its flow after the time-out.
    clock->advance(kHandshakeReceiveTimeout);
    EXPECT_TRUE(finished);
    EXPECT_FALSE(session);
    EXPECT_TRUE(conn->cancelled());
}

TEST_F(HandshakeTest, MalformedKnocksGetNoReply) {
    const Bytes good = knockOf(clientKey);
    Bytes shortKnock(good.begin(), good.end() - 1);
    Bytes longKnock = good;
    longKnock.push_back(0);
    Bytes wrongMagic = good;
    wrongMagic[3] = '9';
    for (const Bytes& bad : {shortKnock, longKnock, wrongMagic, Bytes{'Q', 'X'}}) {
        // The previous case cancelled its connection and left finished true; both are renewed so
        // that no case passes on the last one's result.
        conn = std::make_shared<testsupport::FakeDatagramConnection>(io.get_executor());
        finished = false;
        startHandshake();
        deliver(bad);
        EXPECT_TRUE(finished);
        EXPECT_TRUE(conn->takeSent().empty());
        EXPECT_TRUE(conn->cancelled());
    }
}

TEST_F(HandshakeTest, RefusalsAreLoggedOnceAndNothingIsSentAfterTheHello) {
    core::log::CaptureSink logs;
    startHandshake();
    deliver(knockOf(clientKey));
    // The body is filler, not a real Noise message, yet the refusal logged is about pairing: the
    // key from the knock decides before the body counts.
    deliver(framed(kMagicNoise1, Bytes(48, 1)));
    EXPECT_EQ(logs.count("[HostServer] refusing session: no paired devices. Pair over "
                         "_nimbrel-pair._tcp first."),
              1u);
    EXPECT_EQ(conn->takeSent().size(), 1u) << "only the hello";
    EXPECT_TRUE(conn->cancelled());

    // Paired devices exist, but not this one.
    pair(platform::crypto::x25519::generatePrivateKey());
    conn = std::make_shared<testsupport::FakeDatagramConnection>(io.get_executor());
    startHandshake();
    deliver(knockOf(clientKey));
    deliver(framed(kMagicNoise1, Bytes(48, 1)));
    const std::string fp =
        protocol::makeFingerprint(platform::crypto::x25519::publicKey(clientKey));
    EXPECT_TRUE(
        logs.contains("[HostServer] refusing session: unpaired client key " + fp.substr(0, 12)));
    // The log shows twelve characters of the fingerprint and no more, so the first 13 must not
    // appear.
    EXPECT_FALSE(logs.contains(fp.substr(0, 13)));
    EXPECT_EQ(conn->takeSent().size(), 1u);
}

TEST_F(HandshakeTest, PairedClientCompletesNoiseAndGetsASession) {
    pair(clientKey);
    startHandshake();
    deliver(knockOf(clientKey));
    // Drops the hello, so the next takeSent holds message 2 alone.
    conn->takeSent();
    protocol::NoiseInitiator initiator(clientKey, platform::crypto::x25519::publicKey(hostKey));
    deliver(framed(kMagicNoise1, initiator.writeMessage1()));
    auto sent = conn->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::equal(kMagicNoise2.begin(), kMagicNoise2.end(), sent[0].begin()));
    auto client = initiator.readMessage2(core::ByteSpan(sent[0]).subspan(4));
    ASSERT_TRUE(finished);
    ASSERT_TRUE(session) << "handshake produced a session";
    // 0 and 0xFFFFFFFF are excluded as session IDs, which leaves 1 to 0xFFFFFFFE.
    EXPECT_GE(session->sessionID(), 1u);
    EXPECT_LE(session->sessionID(), 0xFFFFFFFEu);
    // The session goes on using this connection, so success must leave it open, unlike a refusal.
    EXPECT_FALSE(conn->cancelled());
}

TEST_F(HandshakeTest, NoiseKeyMustBeTheKeyThatKnocked) {
    // Both keys are paired; the knock names one, the Noise message carries the other.
    auto other = platform::crypto::x25519::generatePrivateKey();
    pair(clientKey);
    pair(other);
    startHandshake();
    deliver(knockOf(clientKey));
    conn->takeSent();
    // This key is paired as well, so the mismatch with the knock is what gets message 1 refused.
    protocol::NoiseInitiator initiator(other, platform::crypto::x25519::publicKey(hostKey));
    deliver(framed(kMagicNoise1, initiator.writeMessage1()));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(session);
    EXPECT_TRUE(conn->takeSent().empty());
    EXPECT_TRUE(conn->cancelled());

    // A bare "QXN1" from a paired client is refused silently too.
    conn = std::make_shared<testsupport::FakeDatagramConnection>(io.get_executor());
    // Created after the first exchange, so log lines from that one are not counted. finished is
    // still true from it, which is why the new connection's cancelled state is checked.
    core::log::CaptureSink logs;
    startHandshake();
    deliver(knockOf(clientKey));
    deliver(Bytes(kMagicNoise1.begin(), kMagicNoise1.end()));
    EXPECT_TRUE(conn->cancelled());
    EXPECT_TRUE(logs.lines().empty());
}

// A message 1 costs no look at the key folder: the handshake asks the front door's keys in
// memory, and the looks a stranger's message 1 asks for afresh come at most once per interval.
TEST_F(HandshakeTest, PairedKeysComeFromMemoryAndAfreshLooksArePaced) {
    const auto pub = [](const protocol::PrivateKey& k) {
        return platform::crypto::x25519::publicKey(k);
    };
    pair(clientKey);
    auto cache = std::make_shared<PairedKeyCache>(folder, clock);
    // This first check fills the cache while clientKey is the one key on disk.
    ASSERT_EQ(cache->check(pub(clientKey)), PairedKeyCache::Verdict::paired);

    const auto newcomer = platform::crypto::x25519::generatePrivateKey();
    pair(newcomer);
    // Passing true asks for a fresh look at the folder. The virtual clock stands still in this
    // loop, so all 100 requests fall within the interval and are answered from memory, where
    // newcomer is missing.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(cache->check(pub(newcomer), true), PairedKeyCache::Verdict::unpaired)
            << "the folder was looked at again within the interval";
    clock->advance(PairedKeyCache::kAfreshInterval);
    // The interval has passed, so this request reads the folder and a new interval starts.
    EXPECT_EQ(cache->check(pub(newcomer), true), PairedKeyCache::Verdict::paired);

    // The client's key file goes; within the look interval the handshake still goes by memory.
    protocol::KeychainStore::deletePeer(protocol::makeFingerprint(pub(clientKey)), folder);
    // No virtual time has passed since that look, so the cache still holds clientKey although its
    // file is gone.
    startHandshake(cache);
    deliver(knockOf(clientKey));
    conn->takeSent();
    protocol::NoiseInitiator initiator(clientKey, pub(hostKey));
    deliver(framed(kMagicNoise1, initiator.writeMessage1()));
    ASSERT_TRUE(finished);
    EXPECT_TRUE(session) << "the handshake read the key folder";
}

TEST(Fingerprint, FormAndSessionIDs) {
    protocol::PublicKey a{}, b{};
    // The keys differ in one bit of the last byte, yet the 12-character prefixes used in logs must
    // differ.
    b[31] = 1;
    const std::string fa = protocol::makeFingerprint(a), fb = protocol::makeFingerprint(b);
    EXPECT_EQ(fa.size(), 64u);
    EXPECT_EQ(fa.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fa, "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
    EXPECT_NE(fa.substr(0, 12), fb.substr(0, 12));
    for (int i = 0; i < 1000; ++i) {
        const auto id = transport::drawSessionID();
        ASSERT_NE(id, 0u);
        ASSERT_NE(id, 0xFFFFFFFFu);
    }
}
