// The WAN host listener and the WAN connector against each other, through the relay fixture (WSS
// on loopback, with a CA made at test time) and a real TURN server (coturn on loopback): a paired
// client ends with a UDP session carrying payloads both ways; an unpaired one hears the host's
// refusal at once; silent and crowding clients are bounded; floods of strangers' candidates and
// pairing messages lock no paired client out.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "client/wan_connector.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/keychain_store.hpp"
#include "support/coturn_server.hpp"
#include "support/relay_fixture.hpp"
#include "support/relay_pki_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/wan_party.hpp"
#include "transport/lan_test_support.hpp"
#include "transport/wan/relay_signaling_client.hpp"
#include "transport/wan/wan_host_listener.hpp"
#include "transport/wan/wan_path.hpp"

using namespace nimbrel::transport::wan;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace crypto = nimbrel::platform::crypto;
using nimbrel::core::Bytes;
using nimbrel::core::VirtualClock;
using nimbrel::testing::CoturnServer;
using nimbrel::testing::RelayFixture;
using nimbrel::testing::RelayTurn;
using nimbrel::testsupport::eventually;
using nimbrel::testsupport::IoThread;
using nimbrel::testsupport::Party;
using nimbrel::transport::UDPSession;

namespace {

struct Handed {
    std::shared_ptr<UDPSession> session;
    nimbrel::protocol::PublicKey clientKey{};
};

struct WANSessionTest : ::testing::Test {
    CoturnServer turn;
    RelayFixture relay{nimbrel::testing::gRelayPki->relay,
                       RelayTurn{turn.address(), turn.port(), turn.user(), turn.password(), 600}};
    IoThread io;  // outlives everything below that runs on it
    std::shared_ptr<VirtualClock> hostClock = std::make_shared<VirtualClock>();
    std::shared_ptr<VirtualClock> clientClock = std::make_shared<VirtualClock>();
    nimbrel::testsupport::TempDir keyDir{"nimbrel-wan-keys"};
    std::filesystem::path keyFolder = keyDir.path;
    Party host;
    Party client;
    std::shared_ptr<WANHostListener> listener;
    std::future<void> listening;

    std::mutex mutex;
    std::vector<RelayRegistrationStatus> statuses;
    std::vector<Handed> handed;
    std::size_t maxExchanges = 0;  // 0: the listener's own from the open-files limit

    ~WANSessionTest() override {
        if (listener) {
            listener->stop();
            hostClock->advance(WANHostListener::kReconnectPause);
            if (listening.valid()) listening.wait_for(10s);
        }
        hostClock->cancelAll();
        clientClock->cancelAll();
    }

    ICEAgent::Config iceConfig() { return nimbrel::testsupport::iceConfig(io.executor()); }

    // The listener arms its pause a moment after it reports the disconnect, on its own thread:
    // moves the host's time on by the pause until `retried` holds, so that the pause cannot be
    // armed after the only advance.
    bool afterThePause(const std::function<bool()>& retried) {
        return eventually(
            [&] {
                if (retried()) return true;
                hostClock->advance(WANHostListener::kReconnectPause);
                return retried();
            },
            10s);
    }

    void pair(const Party& p) {
        nimbrel::protocol::KeychainStore::savePeer(p.pub, "client-" + p.fingerprint.substr(0, 8),
                                                   keyFolder);
    }

    void startListener(std::function<bool()> pairingArmed = {}, bool waitUntilAccepted = true) {
        WANHostListener::Config c;
        c.pairingArmed = std::move(pairingArmed);
        c.relayHost = [] { return std::string("localhost"); };
        c.signalingPort = relay.port();
        c.clock = hostClock;
        c.ice = iceConfig();
        c.keyFolder = keyFolder;
        c.maxExchanges = maxExchanges;
        listener = WANHostListener::create(io.executor(), host.key, host.fingerprint, c);
        listening =
            asio::co_spawn(io.executor(),
                           listener->start(
                               [this](std::shared_ptr<UDPSession> s, nimbrel::protocol::PublicKey k,
                                      nimbrel::core::PathType) -> asio::awaitable<void> {
                                   std::lock_guard lock(mutex);
                                   handed.push_back({std::move(s), k});
                                   co_return;
                               },
                               {},
                               [this](const RelayRegistrationStatus& s) {
                                   std::lock_guard lock(mutex);
                                   statuses.push_back(s);
                               }),
                           asio::use_future);
        if (!waitUntilAccepted) return;
        ASSERT_TRUE(relay.waitFor([&](const nlohmann::json& e) {
            return e["event"] == "proof" && e["ok"] == true;
        })) << "host never proved its registration";
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return !statuses.empty() &&
                   statuses.back() == RelayRegistrationStatus::registered(host.fingerprint, true);
        }));
    }

    WANConnector connector(
        std::shared_ptr<nimbrel::core::Clock> clock = nimbrel::core::Clock::system()) {
        WANConnector::Config c;
        c.relayHost = [] { return std::string("localhost"); };
        c.signalingPort = relay.port();
        c.clock = std::move(clock);
        c.ice = iceConfig();
        return WANConnector(io.executor(), c);
    }

    std::future<WANConnection> connect(const WANConnector& conn, const Party& who,
                                       const std::string& fp) {
        return asio::co_spawn(io.executor(), conn.connect(fp, "Studio Mac", who.key),
                              asio::use_future);
    }

    // The relay fixture's connection id of the host (the first party to prove its key).
    int hostConnection() {
        auto e = relay.waitFor(
            [](const nlohmann::json& x) { return x["event"] == "proof" && x["ok"] == true; });
        if (!e) throw std::runtime_error("host never proved its registration");
        return (*e)["conn"].get<int>();
    }

    // The relay fixture's connection id of the `nth` (from 1) connection that sent "register".
    int registeringConnection(std::size_t nth = 1) {
        std::optional<int> conn;
        EXPECT_TRUE(eventually([&] {
            std::size_t seen = 0;
            for (const auto& e : relay.events())
                if (e["event"] == "recv" && e["message"].is_object() &&
                    e["message"].value("type", "") == "register" && ++seen == nth) {
                    conn = e["conn"].get<int>();
                    return true;
                }
            return false;
        })) << "no register number "
            << nth;
        return conn.value_or(-1);
    }

    // One "ice" message from each of `count` made-up senders.
    void floodFromStrangers(int conn, int count, const std::string& seed,
                            const std::string& candidate, const char* sdpMid = nullptr) {
        nlohmann::json cmd{{"cmd", "floodIce"}, {"conn", conn}, {"count", count},
                           {"senders", count},  {"seed", seed}, {"candidate", candidate}};
        if (sdpMid) cmd["sdpMid"] = sdpMid;
        relay.command(cmd);
    }

    // Returns once the host has handled everything the relay sent it before: a made-up party's
    // "done" makes the host answer it, and the host handles relay messages in order.
    void waitUntilHostCaughtUp(const std::string& seed, std::optional<int> conn = std::nullopt) {
        relay.command({{"cmd", "floodIce"},
                       {"conn", conn ? *conn : hostConnection()},
                       {"count", 1},
                       {"seed", seed},
                       {"candidate", ""},
                       {"sdpMid", "done"}});
        const std::string fp = nimbrel::core::toHex(crypto::sha256(seed + "-0"));
        ASSERT_TRUE(relay.waitFor(
            [&](const nlohmann::json& e) {
                return e["event"] == "recv" && e["message"].is_object() &&
                       e["message"].value("targetKey", "") == fp;
            },
            60s))
            << "host never answered the marker";
    }

    // A party registered with the relay through its own signalling client.
    std::shared_ptr<RelaySignalingClient> registeredSignaling(const Party& who) {
        auto proofs = [this] {
            int n = 0;
            for (const auto& e : relay.events()) n += e["event"] == "proof" && e["ok"] == true;
            return n;
        };
        const int before = proofs();
        auto sig = RelaySignalingClient::create(io.executor(), "localhost", relay.port(),
                                                nimbrel::core::Clock::system());
        asio::co_spawn(io.executor(), sig->connect(), asio::use_future).get();
        asio::co_spawn(io.executor(), sig->registerKey(who.key), asio::use_future).get();
        EXPECT_TRUE(eventually([&] { return proofs() > before; }));
        return sig;
    }

    void sendICE(const std::shared_ptr<RelaySignalingClient>& sig, const std::string& candidate,
                 std::optional<std::string> sdpMid) {
        asio::co_spawn(io.executor(), sig->sendICE(host.fingerprint, candidate, std::move(sdpMid)),
                       asio::use_future)
            .get();
    }
};

// A bare party on the relay: registers, swaps candidates with `other` through the relay (sending
// its own first, or only after the other's "done"), negotiates, and then does nothing on the path
// but record what arrives on it.
struct RawPeer {
    std::shared_ptr<RelaySignalingClient> signaling;
    std::shared_ptr<ICEAgent> agent;
    std::optional<ICEPath> path;
    std::shared_ptr<std::atomic<int>> datagrams = std::make_shared<std::atomic<int>>(0);

    // Ends the peer's coroutine, which holds the peer while it waits on the path.
    void stop() {
        if (agent) agent->close();
        if (signaling) signaling->close();
    }
};

asio::awaitable<void> runRawPeer(std::shared_ptr<RawPeer> peer, asio::any_io_executor ex, int port,
                                 crypto::SecretKey32 key, std::string other, bool sendFirst,
                                 ICEAgent::Config ice) {
    peer->signaling =
        RelaySignalingClient::create(ex, "localhost", port, nimbrel::core::Clock::system());
    co_await peer->signaling->connect();
    co_await peer->signaling->registerKey(key);
    auto stream = *peer->signaling->messages();
    TurnCredentials creds;
    for (;;) {
        auto m = co_await stream.next(asio::use_awaitable);
        if (!m) throw std::runtime_error("relay ended before registration");
        if (auto* r = std::get_if<RelayMessage::registered>(&m->value)) {
            creds = r->turnToken;
            break;
        }
    }
    peer->agent = ICEAgent::create(ex, ice);
    const auto endpoint = *creds.turnUDPEndpoint();
    auto local = co_await peer->agent->gatherCandidates(endpoint.host, endpoint.port, creds);
    auto sendOwn = [&]() -> asio::awaitable<void> {
        for (const auto& c : local)
            co_await peer->signaling->sendICE(other, c.wireEncoded(), "ice");
        co_await peer->signaling->sendICE(other, "", "done");
    };
    if (sendFirst) co_await sendOwn();
    std::vector<ICECandidate> remote;
    for (;;) {
        auto m = co_await stream.next(asio::use_awaitable);
        if (!m) throw std::runtime_error("relay ended before the other's candidates");
        auto* ice = std::get_if<RelayMessage::ice>(&m->value);
        if (!ice || ice->fromKey != other) continue;
        if (ice->sdpMid == "done") break;
        if (auto c = ICECandidate::decode(ice->candidate)) remote.push_back(*c);
    }
    if (!sendFirst) co_await sendOwn();
    peer->path = co_await peer->agent->negotiate(local, remote);
    for (;;) {
        auto d = co_await peer->path->receive.next(asio::use_awaitable);
        if (!d) co_return;
        ++*peer->datagrams;
    }
}

template <class T>
T within(std::future<T>& f, std::chrono::seconds limit = 40s) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
}

WANError::Case caseOf(std::future<WANConnection>& f, std::string* text = nullptr) {
    try {
        within(f);
    } catch (const WANError& e) {
        if (text) *text = e.detail;
        return e.kind;
    }
    throw std::runtime_error("connect did not fail with a WANError");
}

TEST_F(WANSessionTest, PairedClientGetsASessionThatCarriesPayloadsBothWays) {
    pair(client);
    startListener();
    auto conn = connector();
    auto f = connect(conn, client, host.fingerprint);
    auto result = within(f);
    ASSERT_TRUE(result.session);
    EXPECT_NE(result.session->sessionID(), 0u);
    EXPECT_NE(result.session->sessionID(), 0xFFFFFFFFu);

    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return handed.size() == 1;
    }));
    auto hostSession = handed[0].session;
    EXPECT_EQ(handed[0].clientKey, client.pub);

    std::promise<Bytes> atHost, atClient;
    hostSession->start([&](UDPSession::Channel, Bytes b) { atHost.set_value(std::move(b)); },
                       [](auto) {});
    result.session->start([&](UDPSession::Channel, Bytes b) { atClient.set_value(std::move(b)); },
                          [](auto) {});
    result.session->send(Bytes{'h', 'i'}, UDPSession::Channel::control);
    hostSession->send(Bytes{'y', 'o'}, UDPSession::Channel::control);
    auto fh = atHost.get_future();
    auto fc = atClient.get_future();
    EXPECT_EQ(within(fh, 10s), (Bytes{'h', 'i'}));
    EXPECT_EQ(within(fc, 10s), (Bytes{'y', 'o'}));
    hostSession->close();
    result.session->close();
}

// The host refuses only after negotiation and the knock: the client must hear the refusal
// through the relay rather than wait for a hello that never comes.
TEST_F(WANSessionTest, UnpairedClientHearsTheHostsRefusalAtOnce) {
    Party other;
    pair(other);
    startListener();
    auto conn = connector(clientClock);  // its time never moves: no wait may run out
    auto f = connect(conn, client, host.fingerprint);
    std::string reason;
    EXPECT_EQ(caseOf(f, &reason), WANError::Case::hostReported);
    EXPECT_EQ(reason, "unpaired client key refused");
    EXPECT_TRUE(eventually([&] { return listener->activeExchanges() == 0; }));
}

// A client that negotiates and then never knocks is given up after the knock wait, with its ICE
// agent closed; meanwhile another client connects as if it were not there.
TEST_F(WANSessionTest, SilentClientIsBoundedAndDelaysNoOne) {
    pair(client);
    Party silent;
    pair(silent);
    startListener();
    auto peer = std::make_shared<RawPeer>();
    auto silentRun = asio::co_spawn(io.executor(),
                                    runRawPeer(peer, io.executor(), relay.port(), silent.key,
                                               host.fingerprint, true, iceConfig()),
                                    asio::use_future);
    ASSERT_TRUE(eventually([&] { return peer->path.has_value(); }, 15s));
    EXPECT_EQ(listener->activeExchanges(), 1u);

    auto conn = connector();
    auto f = connect(conn, client, host.fingerprint);
    auto result = within(f);
    ASSERT_TRUE(result.session);
    EXPECT_EQ(listener->activeExchanges(), 1u);  // the silent one still waits for its knock

    hostClock->advance(WANHostListener::kHandshakeWait - 1s);
    EXPECT_EQ(listener->activeExchanges(), 1u);
    hostClock->advance(1s);
    EXPECT_TRUE(eventually([&] { return listener->activeExchanges() == 0; }));
    // The host's agent is closed, so its end of the path is gone: nothing ever came back.
    EXPECT_EQ(peer->datagrams->load(), 0);
    result.session->close();
    peer->stop();
    silentRun.wait_for(5s);
}

// A host that negotiates and then never says hello: the connector gives up after its hello wait
// with handshakeFailed, having sent its knock exactly once.
TEST_F(WANSessionTest, ConnectorGivesUpOnASilentHostAfterTheHelloWait) {
    auto fakeHost = std::make_shared<RawPeer>();
    auto hostRun = asio::co_spawn(io.executor(),
                                  runRawPeer(fakeHost, io.executor(), relay.port(), host.key,
                                             client.fingerprint, false, iceConfig()),
                                  asio::use_future);
    ASSERT_TRUE(relay.waitFor(
        [](const nlohmann::json& e) { return e["event"] == "proof" && e["ok"] == true; }));
    auto conn = connector(clientClock);
    auto f = connect(conn, client, host.fingerprint);
    ASSERT_TRUE(eventually([&] { return fakeHost->datagrams->load() == 1; }, 15s));  // the knock
    clientClock->advance(WANConnector::kHandshakeWait - 1s);
    EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout);
    clientClock->advance(1s);
    EXPECT_EQ(caseOf(f), WANError::Case::handshakeFailed);
    EXPECT_EQ(fakeHost->datagrams->load(), 1);  // never resent
    fakeHost->stop();
    hostRun.wait_for(5s);
}

// More "done"s from one client than the host runs at once are refused with a report, not queued.
TEST_F(WANSessionTest, AttemptsPerClientAreCapped) {
    pair(client);
    startListener();
    auto sig = RelaySignalingClient::create(io.executor(), "localhost", relay.port(),
                                            nimbrel::core::Clock::system());
    asio::co_spawn(io.executor(), sig->connect(), asio::use_future).get();
    asio::co_spawn(io.executor(), sig->registerKey(client.key), asio::use_future).get();
    auto stream = *sig->messages();
    ASSERT_TRUE(eventually([&] {  // the host's proof and this client's
        int proven = 0;
        for (const auto& e : relay.events()) proven += e["event"] == "proof" && e["ok"] == true;
        return proven == 2;
    }));
    // A candidate nobody answers keeps each attempt negotiating for a while.
    for (int i = 0; i < 6; ++i) {
        asio::co_spawn(io.executor(), sig->sendICE(host.fingerprint, "host:127.0.0.1:9", "ice"),
                       asio::use_future)
            .get();
        asio::co_spawn(io.executor(), sig->sendICE(host.fingerprint, "", "done"), asio::use_future)
            .get();
    }
    std::vector<std::string> fails;
    while (fails.size() < 6 - WANHostListener::kMaxAttemptsPerPeer) {
        auto m = asio::co_spawn(io.executor(), stream.next(asio::use_awaitable), asio::use_future);
        ASSERT_EQ(m.wait_for(10s), std::future_status::ready);
        auto msg = m.get();
        ASSERT_TRUE(msg);
        if (auto* ice = std::get_if<RelayMessage::ice>(&msg->value);
            ice && ice->sdpMid == "nimbrel:fail")
            fails.push_back(ice->candidate);
    }
    EXPECT_LE(listener->activeExchanges(), WANHostListener::kMaxAttemptsPerPeer);
    for (const auto& r : fails) EXPECT_EQ(r, "host is busy with this client's earlier attempts");
    sig->close();
}

// Strangers on the relay (or a hostile relay making fingerprints up) fill the host's candidate
// table, each with a candidate and no "done". A paired client that comes once they have sent
// theirs still gets its candidates through, and the table never holds more than its bound.
TEST_F(WANSessionTest, StrangersFillingTheCandidateTableDoNotLockPairedClientsOut) {
    pair(client);
    startListener();
    const struct {
        const char* what;
        int count;
        int senders;
    } floods[] = {
        {"many strangers, one candidate each", 3000, 3000},
        {"a hostile relay's burst", 50000, 50000},
        {"a few strangers, many candidates each", 3000, 30},
    };
    int round = 0;
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.what);
        relay.command({{"cmd", "floodIce"},
                       {"conn", hostConnection()},
                       {"count", flood.count},
                       {"senders", flood.senders},
                       {"seed", "flood-" + std::to_string(round)},
                       {"candidate", "host:127.0.0.1:9"}});
        waitUntilHostCaughtUp("caught-up-" + std::to_string(round++));
        EXPECT_LE(listener->tableCandidates(), CandidateTable::kMaxCandidates);
        // The strangers have sent theirs and gone quiet, though far from expired.
        hostClock->advance(CandidateTable::kSettle);

        auto conn = connector();
        auto f = connect(conn, client, host.fingerprint);
        auto result = within(f, 20s);
        ASSERT_TRUE(result.session);
        result.session->close();
    }
}

// Candidates of an attempt that never sent "done" expire: a "done" long after them finds none.
TEST_F(WANSessionTest, CandidatesWithoutDoneExpire) {
    startListener();
    auto sig = registeredSignaling(client);
    auto stream = *sig->messages();
    sendICE(sig, "host:127.0.0.1:9", "ice");
    waitUntilHostCaughtUp("before-expiry");
    hostClock->advance(CandidateTable::kLifetime);
    sendICE(sig, "", "done");
    std::optional<std::string> failure;
    while (!failure) {
        auto m = asio::co_spawn(io.executor(), stream.next(asio::use_awaitable), asio::use_future);
        ASSERT_EQ(m.wait_for(20s), std::future_status::ready);
        auto msg = m.get();
        ASSERT_TRUE(msg);
        if (auto* ice = std::get_if<RelayMessage::ice>(&msg->value);
            ice && ice->sdpMid == "nimbrel:fail")
            failure = ice->candidate;
    }
    EXPECT_EQ(failure->rfind("host ICE negotiation failed against 0 client candidate(s)", 0), 0u)
        << *failure;
    sig->close();
}

// One sender's burst of pairing "init"s, with pairing not armed, again and again while a paired
// client connects: the host stays registered on the same relay connection and the client gets
// through as usual.
TEST_F(WANSessionTest, BurstsOfPairingInitsFromOneSenderNeitherDropTheRelayNorDelayPairedClients) {
    pair(client);
    startListener();
    const int hostConn = hostConnection();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("burst " + std::to_string(round));
        std::thread burst([&] {
            relay.command({{"cmd", "floodIce"},
                           {"conn", hostConn},
                           {"count", 1500},
                           {"senders", 1},
                           {"seed", "init-burst-" + std::to_string(round)},
                           {"candidate", "init"},
                           {"sdpMid", "nimbrel:pair"}});
        });
        auto conn = connector();
        auto f = connect(conn, client, host.fingerprint);
        burst.join();
        auto result = within(f, 20s);
        ASSERT_TRUE(result.session);
        result.session->close();
    }
    waitUntilHostCaughtUp("after-init-bursts");
    for (const auto& e : relay.events())
        EXPECT_FALSE(e["event"] == "closed" && e["conn"] == hostConn) << e.dump();
    std::lock_guard lock(mutex);
    for (const auto& st : statuses)
        EXPECT_NE(st.kind, RelayRegistrationStatus::Case::disconnected) << st.text;
    // Not armed: no offer went to the sender of the inits.
    for (const auto& m : relay.received("ice"))
        EXPECT_NE(m.value("sdpMid", ""), "nimbrel:pair") << m.dump();
}

// While pairing is armed, made-up senders' "init"s each get an offer, yet the host keeps only a
// bounded number of them waiting for a response, and those it keeps lapse on its clock.
TEST_F(WANSessionTest, PendingRelayPairingsAreCappedAndLapse) {
    startListener([] { return true; });
    const struct {
        const char* what;
        int count;
        int senders;
    } floods[] = {
        {"many senders, one init each", 3000, 3000},
        {"a few senders, many inits each", 600, 5},
    };
    int round = 0;
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.what);
        relay.command({{"cmd", "floodIce"},
                       {"conn", hostConnection()},
                       {"count", flood.count},
                       {"senders", flood.senders},
                       {"seed", "pair-flood-" + std::to_string(round)},
                       {"candidate", "init"},
                       {"sdpMid", "nimbrel:pair"}});
        waitUntilHostCaughtUp("pair-caught-up-" + std::to_string(round++));
        const auto kept = listener->pendingPairings();
        EXPECT_GE(kept, std::min<std::size_t>(flood.senders, WANHostListener::kMaxPendingPairings));
        EXPECT_LE(kept, WANHostListener::kMaxPendingPairings);

        // Not yet lapsed: one more sender's "init" still finds the others waiting.
        hostClock->advance(WANHostListener::kPendingPairingLifetime - 1s);
        relay.command({{"cmd", "floodIce"},
                       {"conn", hostConnection()},
                       {"count", 1},
                       {"seed", "pair-late-" + std::to_string(round)},
                       {"candidate", "init"},
                       {"sdpMid", "nimbrel:pair"}});
        waitUntilHostCaughtUp("pair-late-caught-up-" + std::to_string(round));
        EXPECT_EQ(listener->pendingPairings(),
                  std::min(kept + 1, WANHostListener::kMaxPendingPairings));

        // The flood's lapse; only the late sender's remains after the next message.
        hostClock->advance(1s);
        relay.command({{"cmd", "floodIce"},
                       {"conn", hostConnection()},
                       {"count", 1},
                       {"seed", "pair-late-" + std::to_string(round)},
                       {"candidate", "AAAA"},
                       {"sdpMid", "nimbrel:pair"}});
        waitUntilHostCaughtUp("pair-lapsed-" + std::to_string(round));
        EXPECT_EQ(listener->pendingPairings(), 1u);
        hostClock->advance(WANHostListener::kPendingPairingLifetime);
    }
}

TEST_F(WANSessionTest, ErrorTextsCarryTheMachineNameAndTheHostsReason) {
    const std::pair<WANError, std::string> table[] = {
        {WANError(WANError::Case::hostNotFound, "Studio Mac"),
         "Can't reach Studio Mac — host is not registered with the relay."},
        {WANError(WANError::Case::relayUnreachable, "Studio Mac"),
         "Can't reach the relay; Studio Mac is not on this network."},
        {WANError(WANError::Case::hostReported, "unpaired client key refused"),
         "Host could not complete the connection: unpaired client key refused"},
        {WANError(WANError::Case::handshakeFailed), "Secure handshake with the host failed."},
    };
    for (const auto& [e, text] : table) EXPECT_EQ(e.errorDescription(), text);
}

TEST_F(WANSessionTest, LookupFailuresMapToTheirErrors) {
    startListener();
    auto conn = connector();
    auto f = connect(conn, client, Party{}.fingerprint);
    std::string text;
    EXPECT_EQ(caseOf(f, &text), WANError::Case::hostNotFound);
    EXPECT_EQ(text, "Studio Mac");

    WANConnector::Config none;
    none.relayHost = [] { return std::string(); };
    none.clock = nimbrel::core::Clock::system();
    none.ice.clock = none.clock;
    WANConnector unconfigured(io.executor(), none);
    auto g = connect(unconfigured, client, host.fingerprint);
    EXPECT_EQ(caseOf(g), WANError::Case::relayNotConfigured);
}

}  // namespace

namespace {

std::size_t wanFloodOpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Lowers this process's open-files limit to a common desktop default for one test.
struct WanFloodFileLimit {
    rlimit saved{};
    explicit WanFloodFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = std::min(soft, saved.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~WanFloodFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// Strangers' attempts beyond their rate are refused at once: a burst of "done"s from fresh
// identities starts only a few exchanges, and a paired client is not held to that rate.
TEST_F(WANSessionTest, StrangersAttemptsAreRateLimitedAndPairedClientsAreNot) {
    pair(client);
    startListener();
    const int hostConn = hostConnection();
    relay.command({{"cmd", "floodIce"},
                   {"conn", hostConn},
                   {"count", 300},
                   {"senders", 300},
                   {"seed", "rate-flood"},
                   {"candidate", "host:127.0.0.1:9"}});
    relay.command({{"cmd", "floodIce"},
                   {"conn", hostConn},
                   {"count", 300},
                   {"senders", 300},
                   {"seed", "rate-flood"},
                   {"candidate", ""},
                   {"sdpMid", "done"}});
    waitUntilHostCaughtUp("rate-flood-caught-up");
    EXPECT_LE(listener->activeExchanges(),
              std::size_t(WANHostListener::kStrangerExchangesPerSecond));
    std::size_t busy = 0;
    for (const auto& m : relay.received("ice"))
        busy += m.value("sdpMid", "") == "nimbrel:fail" &&
                m.value("candidate", "") == "host is busy with other clients' attempts";
    EXPECT_GE(busy, 300 - std::size_t(WANHostListener::kStrangerExchangesPerSecond) - 1);
    auto conn = connector();
    auto f = connect(conn, client, host.fingerprint);
    auto result = within(f, 20s);
    ASSERT_TRUE(result.session);
    result.session->close();
}

TEST_F(WANSessionTest, ExchangesInFlightAreCappedAndStrangersNeverStopAPairedClient) {
    // Each stranger's exchange holds descriptors and a TURN allocation while it tries a
    // candidate nobody answers; 600 of them would need more than the whole limit.
    WanFloodFileLimit limit(1024);
    pair(client);
    startListener();
    EXPECT_EQ(listener->maxExchanges(), WANHostListener::exchangeCapForFileLimit(1024));
    EXPECT_LE(listener->maxExchanges() * WANHostListener::kDescriptorsPerExchange, 1024u / 4);
    const int hostConn = hostConnection();
    std::size_t mostExchanges = 0, mostDescriptors = 0;
    auto sample = [&] {
        mostExchanges = std::max(mostExchanges, listener->activeExchanges());
        mostDescriptors = std::max(mostDescriptors, wanFloodOpenDescriptors());
    };
    // 600 strangers in waves, the host's clock a second on between them, so their rate lets
    // more of them in than the cap holds and the cap is what bounds them.
    for (int wave = 0; wave < 20; ++wave) {
        const std::string seed = "exchange-flood-" + std::to_string(wave);
        relay.command({{"cmd", "floodIce"},
                       {"conn", hostConn},
                       {"count", 30},
                       {"senders", 30},
                       {"seed", seed},
                       {"candidate", "host:127.0.0.1:9"}});
        relay.command({{"cmd", "floodIce"},
                       {"conn", hostConn},
                       {"count", 30},
                       {"senders", 30},
                       {"seed", seed},
                       {"candidate", ""},
                       {"sdpMid", "done"}});
        for (int i = 0; i < 4; ++i) {
            sample();
            std::this_thread::sleep_for(5ms);
        }
        hostClock->advance(1s);
    }
    waitUntilHostCaughtUp("exchange-flood-caught-up");
    sample();
    EXPECT_EQ(mostExchanges, listener->maxExchanges());

    auto conn = connector();
    auto f = connect(conn, client, host.fingerprint);
    while (f.wait_for(20ms) != std::future_status::ready) sample();
    auto result = within(f, 1s);
    ASSERT_TRUE(result.session);
    result.session->close();
    EXPECT_LE(mostExchanges, listener->maxExchanges());
    EXPECT_LT(mostDescriptors, 1024u / 2);
    // The host stayed registered on its one relay connection throughout.
    for (const auto& e : relay.events())
        EXPECT_FALSE(e["event"] == "closed" && e["conn"] == hostConn);
}

// A sustained flood of fresh identities keeps every stranger mid-exchange (the host's clock never
// moves on here): a paired client's candidates still get into the full table.
TEST_F(WANSessionTest, APairedClientGetsThroughASustainedFloodOfNewIdentities) {
    pair(client);
    startListener();
    const int hostConn = hostConnection();
    relay.command({{"cmd", "floodIce"},
                   {"conn", hostConn},
                   {"count", 3000},
                   {"senders", 3000},
                   {"seed", "identities-0"},
                   {"candidate", "host:127.0.0.1:9"}});
    waitUntilHostCaughtUp("identities-caught-up");
    EXPECT_EQ(listener->tableCandidates(), CandidateTable::kMaxCandidates);
    std::thread more([&] {
        relay.command({{"cmd", "floodIce"},
                       {"conn", hostConn},
                       {"count", 3000},
                       {"senders", 3000},
                       {"seed", "identities-1"},
                       {"candidate", "host:127.0.0.1:9"}});
    });
    auto conn = connector();
    auto f = connect(conn, client, host.fingerprint);
    more.join();
    auto result = within(f, 20s);
    ASSERT_TRUE(result.session);
    result.session->close();
}

// The status says "accepted" only on the relay's "registered"; a relay that answers the proof
// with an error, or sends a message over the size limit, leaves the host not registered, with the
// reason, and the host tries again after its pause.
TEST_F(WANSessionTest, RelayStatusTellsTheTruthAndTheHostTriesAgain) {
    auto lastStatus = [&] {
        std::lock_guard lock(mutex);
        return statuses.empty() ? RelayRegistrationStatus{} : statuses.back();
    };
    {
        SCOPED_TRACE("the relay refuses the proof");
        relay.command({{"cmd", "ignore"}, {"type", "registerProof"}});
        startListener({}, false);
        ASSERT_TRUE(eventually([&] { return relay.received("registerProof").size() == 1; }));
        ASSERT_TRUE(eventually(
            [&] { return lastStatus().kind == RelayRegistrationStatus::Case::registered; }));
        const auto proofFrom = relay.waitFor([](const nlohmann::json& e) {
            return e["event"] == "recv" && e["message"].is_object() &&
                   e["message"].value("type", "") == "registerProof";
        });
        relay.command(
            {{"cmd", "send"},
             {"conn", (*proofFrom)["conn"]},
             {"text", R"({"type":"error","code":403,"message":"registrations closed"})"}});
        EXPECT_TRUE(eventually([&] {
            return lastStatus() ==
                   RelayRegistrationStatus::disconnected(
                       "the relay refused the registration: registrations closed (code 403)");
        }));
        {
            std::lock_guard lock(mutex);
            for (const auto& st : statuses) EXPECT_FALSE(st.accepted);
        }
        EXPECT_TRUE(afterThePause([&] { return relay.received("registerProof").size() == 2; }));
        listener->stop();
        hostClock->advance(WANHostListener::kReconnectPause);
        ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
        listener.reset();
    }
}

TEST_F(WANSessionTest, ARelayMessageOverTheLimitIsReportedAndTheHostReconnects) {
    startListener();
    const int hostConn = hostConnection();
    const std::string big = R"({"type":"pong","pad":")" + std::string(70000 - 24, 'x') + R"("})";
    ASSERT_EQ(big.size(), 70000u);
    relay.command({{"cmd", "send"}, {"conn", hostConn}, {"text", big}});
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return statuses.back() ==
               RelayRegistrationStatus::disconnected(
                   "relay message of 70000 bytes exceeds the 64 KiB limit; reconnecting");
    }));
    EXPECT_TRUE(afterThePause([&] {
        std::lock_guard lock(mutex);
        return statuses.back() == RelayRegistrationStatus::registered(host.fingerprint, true);
    }));
}

// A relay that keeps the connection but never answers: the connector reports the wait that ran
// out (the answer to its lookup, or to its registration), not a TURN failure.
TEST_F(WANSessionTest, ASilentRelayIsReportedAsTheWaitThatRanOut) {
    nimbrel::core::log::CaptureSink logs;
    const struct {
        const char* ignore;
        const char* step;    // what the relay received last
        const char* waited;  // the answer that never came
    } cases[] = {
        {"lookup", "lookup", "answer to the lookup"},
        {"registerProof", "registerProof", "\"registered\" (the answer to our registration)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ignore);
        relay.command({{"cmd", "ignore"}, {"type", c.ignore}});
        const auto before = relay.received(c.step).size();
        auto conn = connector(clientClock);
        auto f = connect(conn, client, host.fingerprint);
        ASSERT_TRUE(eventually([&] { return relay.received(c.step).size() == before + 1; }));
        // The wait is armed just after the send: step the clock until it runs out.
        for (int i = 0; i < 60 && f.wait_for(50ms) != std::future_status::ready; ++i)
            clientClock->advance(1s);
        std::string text;
        EXPECT_EQ(caseOf(f, &text), WANError::Case::relayTimedOut);
        const std::string wait = std::string("no ") + c.waited + " from the relay within 20 s";
        EXPECT_EQ(text, wait);
        EXPECT_EQ(WANError(WANError::Case::relayTimedOut, text).errorDescription(),
                  "The relay did not answer in time: " + wait + ".");
        EXPECT_TRUE(logs.contains("[Nimbrel] WAN: " + wait));
    }
}

}  // namespace

namespace {

// Senders the host refuses (over the strangers' rate, or with every place taken by paired
// clients' exchanges) leave nothing keyed by their fingerprints behind, on this relay connection
// or the next.
TEST_F(WANSessionTest, RefusedSendersLeaveNothingBehindAcrossReconnects) {
    nimbrel::core::log::CaptureSink logs;
    // Made-up senders that count as paired: the fixture names sender i of a seed by the SHA-256
    // of "<seed>-<i>", so a 32-byte "<seed>-<i>" is a public key whose fingerprint that is.
    const std::string pairedSeed(30, 'p');
    constexpr int kPaired = 4;
    for (int i = 0; i < kPaired; ++i) {
        const std::string raw = pairedSeed + "-" + std::to_string(i);
        nimbrel::protocol::PublicKey key{};
        ASSERT_EQ(raw.size(), key.size());
        std::copy(raw.begin(), raw.end(), key.begin());
        nimbrel::protocol::KeychainStore::savePeer(key, "made-up-" + std::to_string(i), keyFolder);
    }
    maxExchanges = kPaired;
    startListener();
    const int first = hostConnection();
    constexpr int kFlood = 20000;
    {
        SCOPED_TRACE("over the strangers' rate, and every place a paired client's");
        // The paired senders' exchanges try a candidate that never answers, so they hold every
        // place for seconds.
        asio::io_context quiet;
        asio::ip::udp::socket silent(quiet, {asio::ip::make_address("127.0.0.1"), 0});
        const std::string silentCandidate =
            "host:127.0.0.1:" + std::to_string(silent.local_endpoint().port());
        relay.command({{"cmd", "floodIce"},
                       {"conn", first},
                       {"count", kPaired},
                       {"senders", kPaired},
                       {"seed", pairedSeed},
                       {"candidate", silentCandidate}});
        relay.command({{"cmd", "floodIce"},
                       {"conn", first},
                       {"count", kPaired},
                       {"senders", kPaired},
                       {"seed", pairedSeed},
                       {"candidate", ""},
                       {"sdpMid", "done"}});
        ASSERT_TRUE(eventually([&] { return listener->activeExchanges() == kPaired; }));
        floodFromStrangers(first, kFlood, "refused-busy", "", "done");
        waitUntilHostCaughtUp("refused-busy-caught-up", first);
        EXPECT_LE(listener->peersWithAttempts(), std::size_t(kPaired));
        // Those within the rate found no place: a stranger never displaces a paired client.
        EXPECT_TRUE(logs.contains("failed — host is busy with other clients' attempts"));
    }
    {
        SCOPED_TRACE("the next relay connection");
        relay.command({{"cmd", "drop"}, {"conn", first}});
        ASSERT_TRUE(afterThePause([&] { return relay.received("register").size() == 2; }));
        const int second = registeringConnection(2);
        floodFromStrangers(second, kFlood, "refused-after-reconnect", "", "done");
        waitUntilHostCaughtUp("refused-after-reconnect-caught-up", second);
        EXPECT_LE(listener->peersWithAttempts(), std::size_t(kPaired));
    }
}

// A stranger whose attempts hold all of its places and that keeps sending "done" is refused at
// the strangers' rate like any other, so it cannot fill the log with one refusal a message.
TEST_F(WANSessionTest, AStrangerRepeatingItsAttemptsIsRefusedAtTheStrangersRate) {
    nimbrel::core::log::CaptureSink logs;
    startListener();
    const int hostConn = hostConnection();
    // Its attempts try a candidate that never answers, so they run for seconds.
    asio::io_context quiet;
    asio::ip::udp::socket silent(quiet, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string seed = "repeating-stranger";
    auto fromIt = [&](int count, const std::string& candidate, const char* sdpMid) {
        nlohmann::json cmd{{"cmd", "floodIce"}, {"conn", hostConn}, {"count", count},
                           {"senders", 1},      {"seed", seed},     {"candidate", candidate}};
        if (sdpMid) cmd["sdpMid"] = sdpMid;
        relay.command(cmd);
    };
    const std::string candidate =
        "host:127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    for (std::size_t i = 0; i < WANHostListener::kMaxAttemptsPerPeer; ++i) {
        fromIt(1, candidate, nullptr);
        fromIt(1, "", "done");
    }
    ASSERT_TRUE(eventually(
        [&] { return listener->activeExchanges() == WANHostListener::kMaxAttemptsPerPeer; }));
    for (int burst = 0; burst < 20; ++burst) fromIt(100, "", "done");
    waitUntilHostCaughtUp("repeating-stranger-caught-up");
    EXPECT_LE(logs.count("host is busy with this client's earlier attempts"),
              std::size_t(WANHostListener::kStrangerExchangesPerSecond));
}

// A relay that takes the registration and never answers it is left once the answer's wait has
// run out, with the reason logged and reported, and the host registers afresh after its pause:
// whether the relay sent its challenge and fell silent, or never said anything at all.
TEST_F(WANSessionTest, ARelayThatNeverAnswersTheRegistrationIsLeftAfterTheWait) {
    nimbrel::core::log::CaptureSink logs;
    const std::string reason =
        "no \"registered\" (the answer to our registration) from the relay within 20 s; "
        "reconnecting";
    auto leftForSilence = [&] {
        std::lock_guard lock(mutex);
        return std::count(statuses.begin(), statuses.end(),
                          RelayRegistrationStatus::disconnected(reason));
    };
    relay.command({{"cmd", "ignore"}, {"type", "registerProof"}});
    startListener({}, false);
    {
        SCOPED_TRACE("a challenge, then silence");
        ASSERT_TRUE(eventually([&] { return relay.received("registerProof").size() == 1; }));
        hostClock->advance(WANHostListener::kRegistrationAnswerWait - 1s);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(leftForSilence(), 0);
        hostClock->advance(1s);
        ASSERT_TRUE(eventually([&] { return leftForSilence() == 1; }));
        EXPECT_TRUE(logs.contains("[Nimbrel] WAN listen cycle threw: " + reason));
        const int first = registeringConnection();
        EXPECT_TRUE(relay.waitFor(
            [&](const nlohmann::json& e) { return e["event"] == "closed" && e["conn"] == first; }));
        ASSERT_TRUE(afterThePause([&] { return relay.received("register").size() == 2; }));
    }
    {
        SCOPED_TRACE("no answer at all");
        relay.command({{"cmd", "ignore"}, {"type", "register"}});
        // The second connection's wait runs out too; the third meets the silent relay. (While
        // the pause is stepped through, a slow relay can see a later connection's wait run out.)
        hostClock->advance(WANHostListener::kRegistrationAnswerWait);
        ASSERT_TRUE(eventually([&] { return leftForSilence() == 2; }));
        ASSERT_TRUE(afterThePause([&] { return relay.received("register").size() >= 3; }));
        const auto before = leftForSilence();
        hostClock->advance(WANHostListener::kRegistrationAnswerWait);
        ASSERT_TRUE(eventually([&] { return leftForSilence() > before; }));
        EXPECT_TRUE(afterThePause([&] { return relay.received("register").size() >= 4; }));
    }
}

// The relay reads the host's messages slower than strangers make the host refuse them (it has
// stopped reading): a paired client's candidates still go out first once it reads again, and the
// refusals wait behind them or are dropped.
TEST_F(WANSessionTest, APairedClientsCandidatesGoBeforeRefusalsOfStrangers) {
    pair(client);
    startListener();
    const int hostConn = hostConnection();
    relay.command({{"cmd", "pause"}, {"conn", hostConn}});
    // Far more refusals than the relay's and the kernel's buffers hold: the host's writer stalls
    // with its queues full.
    floodFromStrangers(hostConn, 60000, "refused-while-stalled", "", "done");
    auto conn = connector();
    auto f = connect(conn, client, host.fingerprint);
    ASSERT_TRUE(relay.waitFor(
        [&](const nlohmann::json& e) {
            return e["event"] == "recv" && e["message"].is_object() &&
                   e["message"].value("targetKey", "") == host.fingerprint &&
                   e["message"].value("sdpMid", "") == "done";
        },
        20s));
    // Time for the host to gather and queue its answer behind the stall.
    std::this_thread::sleep_for(2s);
    relay.command({{"cmd", "resume"}, {"conn", hostConn}});
    auto result = within(f, 30s);
    ASSERT_TRUE(result.session);
    result.session->close();
}

}  // namespace
