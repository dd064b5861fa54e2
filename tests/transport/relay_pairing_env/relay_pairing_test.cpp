// Pairing through the WSS relay fixture on loopback: the host side is a second relay client that
// answers with the real host half of the exchange, so every frame crosses the relay.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <future>
#include <memory>

#include "client/relay_pairing_client.hpp"
#include "core/log.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/pairing_exchange.hpp"
#include "protocol/pairing_phrase.hpp"
#include "support/relay_fixture.hpp"
#include "support/relay_pki_environment.hpp"
#include "support/wan_party.hpp"
#include "transport/lan_test_support.hpp"
#include "transport/wan/base64.hpp"
#include "transport/wan/relay_signaling_client.hpp"

using namespace nimbrel::transport;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace crypto = nimbrel::platform::crypto;
using nimbrel::core::VirtualClock;
using nimbrel::protocol::PublicKey;
using nimbrel::testing::RelayFixture;
using nimbrel::testsupport::eventually;
using nimbrel::testsupport::IoThread;
using nimbrel::testsupport::Party;
using nimbrel::transport::lan::PairedPeer;
using nimbrel::transport::lan::PairingClientError;
using wan::RelayMessage;
using wan::RelaySignalingClient;
using Case = PairingClientError::Case;
namespace PairingClient = nimbrel::transport::lan::PairingClient;

namespace {

// Each attempt runs PairingClient::pairRelay on the fixture's I/O thread against a local relay,
// while the host is played by runHost or by frames the test injects. Results are read from the
// pairing future, from HostSeen and from the relay's record of received messages. The limits under
// test run on a shared virtual clock, which a test advances only once the expected timers are
// pending; real-time waits just keep a hang from blocking the run. The host has to connect before
// the client, because tests address the client as connection 2. The enumerators choose how far
// runHost goes before it stops cooperating.
enum class HostReply { confirm, decline, offerOnly, silent };

// clientKey and label are filled only after processResponse accepts a response, whereas responses
// also counts those that were declined or left unanswered.
struct HostSeen {
    std::optional<PublicKey> clientKey;
    std::string label;
    int responses = 0;
    bool ack = false;
};

// The host's side of the exchange over its own relay connection. `offerKey` is the static key
// its offer carries (normally its own).
asio::awaitable<HostSeen> runHost(std::shared_ptr<RelaySignalingClient> c,
                                  nimbrel::core::AsyncStream<RelayMessage> s,
                                  crypto::SecretKey32 offerKey, std::string clientFp,
                                  HostReply reply) {
    HostSeen seen;
    // One state lasts for the whole run, so a response is processed by the same state that
    // produced the offer.
    nimbrel::protocol::HostPairingState state(offerKey);
    const std::string mid(wan::kSdpMidPair);
    for (;;) {
        auto m = co_await s.next(asio::use_awaitable);
        // The stream ending is the way out when no acknowledgement arrives, and it returns
        // whatever was seen up to then.
        if (!m) co_return seen;
        const auto* ice = m->as<RelayMessage::ice>();
        // Anything but an ice message from this client marked for pairing is skipped without
        // ending the loop.
        if (!ice || ice->fromKey != clientFp || ice->sdpMid != mid) continue;
        // Must come before decoding: the start text "init" is itself valid Base64 and would turn
        // into three bytes, the first being 138, which is no frame type handled below.
        if (ice->candidate == wan::kPairInit) {
            if (reply != HostReply::silent)
                co_await c->sendICE(clientFp, wan::base64Encode(state.offerFrame()), mid);
            continue;
        }
        auto frame = wan::base64Decode(ice->candidate);
        // The empty check protects the read of the first byte below.
        if (!frame || frame->empty()) continue;
        // The first byte is the frame type: 2 is the client's response and 4 its acknowledgement.
        if ((*frame)[0] == 2) {
            ++seen.responses;
            // The response is counted but not answered, which leaves the client waiting for a
            // confirm.
            if (reply == HostReply::offerOnly) continue;
            if (reply == HostReply::decline) {
                co_await c->sendICE(
                    clientFp,
                    wan::base64Encode(nimbrel::protocol::HostPairingState::declineFrame()), mid);
                continue;
            }
            // Key, label and the confirm frame all come from this one call, so the host knows the
            // client before the confirm goes out.
            auto r = state.processResponse(*frame);
            seen.clientKey = r.clientPublicKey;
            seen.label = r.label;
            co_await c->sendICE(clientFp, wan::base64Encode(r.confirmFrame), mid);
        } else if ((*frame)[0] == 4) {
            // The acknowledgement is the last frame of the exchange, so returning here makes
            // hostDone ready while the connection is still open.
            seen.ack = true;
            co_return seen;
        }
    }
}

// Members are destroyed in reverse order, so io, declared first, outlives the relay and the
// connections that use its executor.
struct RelayPairingTest : ::testing::Test {
    IoThread io;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::unique_ptr<RelayFixture> relay =
        std::make_unique<RelayFixture>(nimbrel::testing::gRelayPki->relay);
    Party host, client;
    std::shared_ptr<RelaySignalingClient> hostConn;
    std::future<HostSeen> hostDone;

    // Closing the host's connection lets runHost see the end of its stream. Timers are cancelled
    // in up to ten rounds 10 ms apart, since code resumed by one cancellation may start another
    // timer.
    void TearDown() override {
        if (hostConn) hostConn->close();
        for (int i = 0; i < 10 && clock->pendingTimers() > 0; ++i) {
            clock->cancelAll();
            std::this_thread::sleep_for(10ms);
        }
    }

    lan::RelayServiceAddress address() const { return {"localhost", relay->port()}; }

    // Registers the host with the relay and starts answering pairing frames.
    void startHost(HostReply reply, std::optional<crypto::SecretKey32> offerKey = std::nullopt) {
        // Each io.run blocks until its step is done, so the host is connected and registered
        // before the test can start the client.
        hostConn = RelaySignalingClient::create(io.executor(), "localhost", relay->port(), clock);
        io.run(hostConn->connect());
        io.run(hostConn->registerKey(host.key));
        auto stream = *hostConn->messages();
        // The registration answer is taken off the stream here, so runHost starts with the
        // messages that follow it.
        auto first = io.run(stream.next(asio::use_awaitable));
        ASSERT_TRUE(first && first->as<RelayMessage::registered>());
        // Registration used host.key whatever offerKey says, so an offer can carry a key that does
        // not belong to the registered fingerprint.
        hostDone = asio::co_spawn(
            io.context(),
            runHost(hostConn, stream, offerKey.value_or(host.key), client.fingerprint, reply),
            asio::use_future);
    }

    // Returns at once while pairing proceeds on the I/O thread; an error inside it surfaces as an
    // exception from get().
    std::future<PairedPeer> pair(std::string phrase, lan::RelayServiceAddress where) {
        return asio::co_spawn(
            io.context(),
            PairingClient::pairRelay(std::move(where), host.fingerprint, std::move(phrase),
                                     "Test Laptop", client.key, clock),
            asio::use_future);
    }
    std::future<PairedPeer> pair(std::string phrase) { return pair(std::move(phrase), address()); }

    // The phrase depends only on the host's public key, so a test can compute what a user would
    // read off the host.
    std::string hostPhrase() const { return nimbrel::protocol::PairingPhrase::derive(host.pub); }

    // Consumes the future, so call it once per attempt. Only PairingClientError becomes a Case;
    // other exceptions pass through, and both a success and a 20 s hang are turned into errors
    // that fail the test.
    static Case failure(std::future<PairedPeer>& f) {
        if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("pairing hung");
        try {
            f.get();
        } catch (const PairingClientError& e) {
            return e.kind;
        }
        throw std::runtime_error("pairing succeeded");
    }

    // The fixture reports what it received on its own channel, which may lag the outcome.
    void expectOnlyTheStartWasSent() const {
        ASSERT_TRUE(eventually([&] { return !clientCandidates().empty(); }));
        // The absence of a message cannot be waited for, so a late second frame gets 100 ms to
        // show up before the comparison.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(clientCandidates(), std::vector<std::string>{"init"});
    }

    // Relay-side "ice" messages that the client sent, as their candidates.
    std::vector<std::string> clientCandidates() const {
        std::vector<std::string> out;
        // The host's own ice messages pass through the same relay, and filtering on the target key
        // leaves them out.
        for (const auto& m : relay->received("ice"))
            if (m.value("targetKey", "") == host.fingerprint)
                out.push_back(m.value("candidate", ""));
        return out;
    }
};

TEST_F(RelayPairingTest, PairsThroughTheRelayAndBothSidesLearnTheOtherKey) {
    startHost(HostReply::confirm);
    auto f = pair(hostPhrase());
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    PairedPeer peer = f.get();  // well before any limit: the virtual clock never moved
    EXPECT_EQ(peer.hostStaticKey, host.pub);
    EXPECT_EQ(peer.fingerprint, host.fingerprint);
    EXPECT_EQ(peer.fingerprint.size(), 64u);

    // runHost finishes on the acknowledgement or on the end of its stream, so being ready is not
    // enough and seen.ack is checked as well.
    ASSERT_EQ(hostDone.wait_for(10s), std::future_status::ready);
    HostSeen seen = hostDone.get();
    ASSERT_TRUE(seen.clientKey);
    EXPECT_EQ(*seen.clientKey, client.pub);
    EXPECT_EQ(seen.label, "Test Laptop");
    EXPECT_TRUE(seen.ack)
        << "the acknowledgement reached the host before the relay connection closed";

    // The message sequence on the relay, and the connection closed afterwards.
    EXPECT_EQ(relay->received("register").size(), 2u);
    // Two registrations, one from each side, but a single lookup, because only the client looks
    // anyone up.
    ASSERT_EQ(relay->received("lookup").size(), 1u);
    EXPECT_EQ(relay->received("lookup")[0]["publicKey"], host.fingerprint);
    // A full exchange takes three client messages: the start, the response and the
    // acknowledgement.
    ASSERT_TRUE(eventually([&] { return clientCandidates().size() == 3; }));
    auto sent = clientCandidates();
    EXPECT_EQ(sent[0], "init");
    for (const auto& m : relay->received("ice"))
        if (m.value("targetKey", "") == host.fingerprint) {
            // Spelled out where runHost uses the constant, so a change to the text on the wire is
            // noticed.
            EXPECT_EQ(m["sdpMid"], "nimbrel:pair");
        }
    EXPECT_TRUE(relay->waitFor(
        [](const nlohmann::json& e) { return e["event"] == "closed" && e["conn"] == 2; }));
}

TEST_F(RelayPairingTest, WrongPhraseFailsAndSendsNoResponse) {
    startHost(HostReply::confirm);
    Party other;
    // A well-formed phrase, but for another key. The mismatch shows only once the host's offer
    // arrives, and the client must stop there without sending a response.
    auto f = pair(nimbrel::protocol::PairingPhrase::derive(other.pub));
    EXPECT_EQ(failure(f), Case::phraseMismatch);
    expectOnlyTheStartWasSent();
}

TEST_F(RelayPairingTest, HostThatDeclinesFailsAuthentication) {
    startHost(HostReply::decline);
    auto f = pair(hostPhrase());
    // The phrase was right and the response went out, so a refusal by the host is reported
    // differently from a wrong phrase.
    EXPECT_EQ(failure(f), Case::authenticationFailed);
}

// A party registered under the host's fingerprint whose offer carries another key (and the
// phrase of that key) must not pair in the host's name.
TEST_F(RelayPairingTest, OfferWithAKeyOtherThanTheFingerprintLookedUpIsRefused) {
    Party impostor;
    startHost(HostReply::confirm, impostor.key);
    // Phrase and offered key agree with each other, so the phrase check alone would pass. Only
    // comparing the offered key with the fingerprint that was looked up exposes the mismatch.
    auto f = pair(nimbrel::protocol::PairingPhrase::derive(impostor.pub));
    EXPECT_EQ(failure(f), Case::authenticationFailed);
    expectOnlyTheStartWasSent();
}

// The relay fixture pushes texts straight onto the client's connection (conn 2), as if the host
// had sent them; the host itself stays silent.
struct InjectedFramesTest : RelayPairingTest {
    // Works only after startHost and once the client is connected, since the text goes to
    // connection 2. Without mid the sdpMid key is left out altogether.
    void inject(const std::string& fromKey, const std::string& candidate,
                std::optional<std::string> mid) {
        nlohmann::json m = {{"type", "ice"}, {"fromKey", fromKey}, {"candidate", candidate}};
        if (mid) m["sdpMid"] = *mid;
        relay->command({{"cmd", "send"}, {"conn", 2}, {"text", m.dump()}});
    }
    void injectFrame(const nimbrel::core::Bytes& frame) {
        inject(host.fingerprint, wan::base64Encode(frame), "nimbrel:pair");
    }
};

TEST_F(InjectedFramesTest, OnlyWellFormedFramesFromTheHostCountAndEachOfferIsAnswered) {
    startHost(HostReply::silent);
    auto f = pair(hostPhrase());
    // The start message proves that the client is connected and has its lookup answer, so injected
    // frames now reach a running exchange.
    ASSERT_TRUE(eventually([&] { return clientCandidates().size() == 1; }));
    // The test plays the host with the real host's key, so its offers match both the phrase and
    // the fingerprint.
    nimbrel::protocol::HostPairingState state(host.key);
    const std::string offer = wan::base64Encode(state.offerFrame());
    Party stranger;
    inject(stranger.fingerprint, offer, "nimbrel:pair");  // another sender
    inject(host.fingerprint, offer, "ice");               // another purpose
    inject(host.fingerprint, offer, std::nullopt);        // no purpose
    // The split falls after eight characters, which is six whole bytes, so a decoder that skipped
    // whitespace would recover a valid offer and answer it. The next line does the same with a
    // space.
    inject(host.fingerprint, offer.substr(0, 8) + "\n" + offer.substr(8), "nimbrel:pair");
    inject(host.fingerprint, offer.substr(0, 8) + " " + offer.substr(8), "nimbrel:pair");
    inject(host.fingerprint, "", "nimbrel:pair");
    injectFrame({3, 0});     // a confirm before any offer
    injectFrame({9, 1, 2});  // no frame type of the exchange
    // The first frame that deserves an answer. It follows the bad ones on the same connection, so
    // a count of two, the start plus one response, shows that none of those was answered before
    // it.
    injectFrame(state.offerFrame());
    ASSERT_TRUE(eventually([&] { return clientCandidates().size() == 2; }));
    // A second offer is answered again; the later response is the one confirmed.
    injectFrame(state.offerFrame());
    ASSERT_TRUE(eventually([&] { return clientCandidates().size() == 3; }));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(clientCandidates().size(), 3u) << "a dropped message was answered";
    // Index 2 is the answer to the second offer, after the start and the first response.
    auto response = wan::base64Decode(clientCandidates()[2]);
    ASSERT_TRUE(response);
    auto r = state.processResponse(*response);
    EXPECT_EQ(r.clientPublicKey, client.pub);
    injectFrame(r.confirmFrame);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get().hostStaticKey, host.pub);
    ASSERT_TRUE(eventually([&] { return clientCandidates().size() == 4; }));
    EXPECT_EQ(wan::base64Decode(clientCandidates()[3]),
              nimbrel::protocol::ClientPairingState::ackFrame());
}

TEST_F(InjectedFramesTest, MalformedOfferEndsTheAttemptWithItsOwnError) {
    startHost(HostReply::silent);
    auto f = pair(hostPhrase());
    ASSERT_TRUE(eventually([&] { return clientCandidates().size() == 1; }));
    // Type byte 1 marks an offer, but only two bytes follow. Unlike an unknown frame type, which
    // is ignored, a broken offer ends the attempt.
    injectFrame({1, 0, 0});
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    try {
        f.get();
        FAIL() << "a truncated offer was accepted";
    } catch (const nimbrel::protocol::PairingError& e) {
        EXPECT_EQ(e.kind, nimbrel::protocol::PairingError::Case::invalidMessage);
    }
}

TEST_F(RelayPairingTest, LookupAnswers) {
    // No host registered: the relay says notFound.
    auto f = pair(hostPhrase());
    EXPECT_EQ(failure(f), Case::hostNotFoundOnRelay);
    // No relay configured: nothing is opened.
    auto g = pair(hostPhrase(), lan::RelayServiceAddress{"", relay->port()});
    EXPECT_EQ(failure(g), Case::relayNotConfigured);
    // The single registration belongs to the first attempt, which shows that the second never got
    // as far as registering.
    EXPECT_EQ(relay->received("register").size(), 1u);
}

TEST_F(RelayPairingTest, UnansweredLookupTimesOut) {
    nimbrel::core::log::CaptureSink logs;
    startHost(HostReply::confirm);
    // Sent before pairing starts, so the relay is already ignoring lookups when the client's one
    // arrives.
    relay->command({{"cmd", "ignore"}, {"type", "lookup"}});
    auto f = pair(hostPhrase());
    ASSERT_TRUE(eventually([&] { return relay->received("lookup").size() == 1; }));
    // The keep-alives of both connections and the lookup limit.
    ASSERT_TRUE(eventually([&] { return clock->pendingTimers() >= 3; }));
    // Moving the clock before the limit is armed would not count towards it, hence the wait for
    // timers above. With the 15 s named in the log, this stops at 14 s, where the attempt must
    // still be running, and the next advance reaches 15.
    clock->advance(PairingClient::kRelayLookupLimit - 1s);
    EXPECT_NE(f.wait_for(200ms), std::future_status::ready);
    clock->advance(1s);
    EXPECT_EQ(failure(f), Case::timeout);
    // A timed-out attempt must also close its connection to the relay.
    EXPECT_TRUE(relay->waitFor(
        [](const nlohmann::json& e) { return e["event"] == "closed" && e["conn"] == 2; }));
    EXPECT_TRUE(logs.contains(
        "[Nimbrel] relay pairing: no answer to the lookup from the relay within 15 s"));
}

// A relay that takes the proof and never answers it: the lookup never goes out, and the log names
// the answer that never came.
TEST_F(RelayPairingTest, UnansweredRegistrationTimesOutAndTheLogSaysSo) {
    nimbrel::core::log::CaptureSink logs;
    relay->command({{"cmd", "ignore"}, {"type", "registerProof"}});
    auto f = pair(hostPhrase());
    ASSERT_TRUE(eventually([&] { return relay->received("registerProof").size() == 1; }));
    // No host is started here, so two timers are enough: the client's keep-alive and the limit.
    // The same lookup limit also covers the wait for the registration answer.
    ASSERT_TRUE(eventually([&] { return clock->pendingTimers() >= 2; }));
    clock->advance(PairingClient::kRelayLookupLimit);
    EXPECT_EQ(failure(f), Case::timeout);
    EXPECT_TRUE(relay->received("lookup").empty());
    EXPECT_TRUE(
        logs.contains("[Nimbrel] relay pairing: no \"registered\" (the answer to our registration) "
                      "from the relay within 15 s"));
}

TEST_F(RelayPairingTest, SilentHostTimesOutAfterTheExchangeLimit) {
    startHost(HostReply::silent);
    auto f = pair(hostPhrase());
    // The start message shows that the lookup was answered, so the limit still running is the one
    // for the exchange.
    ASSERT_TRUE(eventually([&] { return clientCandidates().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return clock->pendingTimers() >= 3; }));
    clock->advance(PairingClient::kRelayExchangeLimit - 1s);
    EXPECT_NE(f.wait_for(200ms), std::future_status::ready);
    clock->advance(1s);
    EXPECT_EQ(failure(f), Case::timeout);
}

TEST_F(RelayPairingTest, RelayDroppingTheConnectionMidExchangeEndsTheAttempt) {
    startHost(HostReply::offerOnly);
    auto f = pair(hostPhrase());
    // The response has gone out; the confirm never comes, and the relay cuts the client off.
    ASSERT_TRUE(eventually([&] { return clientCandidates().size() == 2; }));
    // Dropping the client ends its message stream, which is reported as a timeout although no
    // limit has run out.
    relay->command({{"cmd", "drop"}, {"conn", 2}});
    EXPECT_EQ(failure(f), Case::timeout);  // at once, without the clock moving
}

TEST_F(RelayPairingTest, RelayThatNeverCompletesTheConnectionTimesOut) {
    // Accepts TCP but never answers the TLS handshake.
    asio::ip::tcp::acceptor mute(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
    auto f =
        pair(hostPhrase(), lan::RelayServiceAddress{"localhost", mute.local_endpoint().port()});
    // One timer suffices, since with no host and no finished connection only the connect limit has
    // to be pending.
    ASSERT_TRUE(eventually([&] { return clock->pendingTimers() >= 1; }));
    clock->advance(PairingClient::kRelayConnectLimit);
    EXPECT_EQ(failure(f), Case::timeout);
}

}  // namespace
