// The pairing service and the pairing client end to end on loopback, and each side against a
// hand-driven peer for the failures a real peer would not produce.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <thread>

#include "client/pairing_client.hpp"
#include "core/log.hpp"
#include "lan_test_support.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/pairing_exchange.hpp"
#include "protocol/pairing_phrase.hpp"
#include "support/pairing_peer.hpp"
#include "transport/lan/pairing_framing.hpp"
#include "transport/lan/pairing_server.hpp"

using namespace nimbrel::transport::lan;
using namespace std::chrono_literals;
namespace crypto = nimbrel::platform::crypto;
namespace protocol = nimbrel::protocol;
using nimbrel::core::Bytes;
using nimbrel::core::VirtualClock;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Completed {
    protocol::PublicKey key;
    std::string label;
};

struct PairingFixture : ::testing::Test {
    test::IoThread io;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<test::FakeDnsSd> dns = std::make_shared<test::FakeDnsSd>();
    protocol::PrivateKey hostKey = crypto::x25519::generatePrivateKey();
    protocol::PublicKey hostPub = crypto::x25519::publicKey(hostKey);
    std::string phrase = protocol::PairingPhrase::derive(hostPub);
    protocol::PrivateKey clientKey = crypto::x25519::generatePrivateKey();
    std::shared_ptr<PairingServer> server;

    std::mutex mutex;
    std::vector<Completed> completed;

    void SetUp() override {
        server = std::make_shared<PairingServer>(io.executor(), hostKey,
                                                 nimbrel::protocol::makeFingerprint(hostPub),
                                                 "Host", dns, clock);
        server->arm();
        server->start([this](protocol::PublicKey key, std::string label) -> asio::awaitable<void> {
            std::lock_guard l(mutex);
            completed.push_back({key, std::move(label)});
            co_return;
        });
    }
    void TearDown() override {
        server->stop();
        // Exchanges past the waiting room wait on the virtual clock; end those waits too, so no
        // coroutine stays parked (and leaked) when the io thread stops.
        for (int i = 0; i < 10 && clock->pendingTimers() > 0; ++i) {
            clock->cancelAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::size_t completions() {
        std::lock_guard l(mutex);
        return completed.size();
    }
    tcp::endpoint endpoint() { return {asio::ip::make_address("127.0.0.1"), *server->port()}; }

    // Runs pairLAN on the io thread; the outcome is a peer or an error case.
    std::future<PairedPeer> pair(std::string typed, tcp::endpoint ep,
                                 std::string label = "Tablet") {
        return asio::co_spawn(
            io.context(),
            PairingClient::pairLAN(ep, std::move(typed), std::move(label), clientKey, clock),
            asio::use_future);
    }
    static std::optional<PairingClientError::Case> errorOf(std::future<PairedPeer>& f) {
        if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("pairing hung");
        try {
            f.get();
            return std::nullopt;
        } catch (const PairingClientError& e) {
            return e.kind;
        }
    }
    // Moves virtual time forward once the code under test waits on exactly `timers` timers.
    void advanceWhenWaiting(std::size_t timers, nimbrel::core::Duration d) {
        ASSERT_TRUE(test::eventually([&] { return clock->pendingTimers() >= timers; }));
        clock->advance(d);
    }

    // A blocking hand-driven client.
    asio::io_context rawIo;
    tcp::socket rawConnect() {
        tcp::socket s(rawIo);
        s.connect(endpoint());
        return s;
    }
    static std::optional<Bytes> rawFrame(tcp::socket& s) {
        std::array<std::uint8_t, 2> prefix{};
        boost::system::error_code ec;
        asio::read(s, asio::buffer(prefix), ec);
        if (ec) return std::nullopt;
        Bytes frame(nimbrel::core::loadBE16(prefix.data()));
        asio::read(s, asio::buffer(frame), ec);
        if (ec) return std::nullopt;
        return frame;
    }
    static void rawSend(tcp::socket& s, const Bytes& frame) {
        asio::write(s, asio::buffer(*PairingFraming::encode(frame)));
    }
    // Reads (and drops) what comes until the peer closes, or gives up after `limit`.
    static bool closesWithin(tcp::socket& s, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        s.non_blocking(true);
        while (std::chrono::steady_clock::now() < end) {
            std::array<std::uint8_t, 256> b{};
            boost::system::error_code ec;
            s.read_some(asio::buffer(b), ec);
            if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
            if (ec == asio::error::would_block)
                std::this_thread::sleep_for(5ms);
            else if (ec)
                return false;
        }
        return false;
    }
    static bool closedByPeer(tcp::socket& s) {
        std::array<std::uint8_t, 1> b{};
        boost::system::error_code ec;
        s.read_some(asio::buffer(b), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
};

}  // namespace

TEST_F(PairingFixture, PairsAndReportsBothKeys) {
    auto adverts = dns->liveAdverts();
    ASSERT_EQ(adverts.size(), 1u);
    EXPECT_EQ(adverts[0].type, "_nimbrel-pair._tcp");
    EXPECT_EQ(adverts[0].port, *server->port());
    EXPECT_EQ(adverts[0].txt.at("v"), "1");
    EXPECT_EQ(adverts[0].txt.at("fp"), nimbrel::protocol::makeFingerprint(hostPub));

    // Typed in capitals with extra blanks: the exchange's normalisation accepts it.
    std::string typed = "  ";
    for (char c : phrase)
        typed += c == ' ' ? std::string("   ") : std::string(1, static_cast<char>(std::toupper(c)));
    auto f = pair(typed, endpoint());
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    PairedPeer peer = f.get();
    EXPECT_EQ(peer.hostStaticKey, hostPub);
    EXPECT_EQ(peer.fingerprint,
              nimbrel::core::toHex(crypto::sha256(nimbrel::core::ByteSpan(hostPub))));
    EXPECT_EQ(peer.fingerprint.size(), 64u);
    ASSERT_TRUE(test::eventually([&] { return completions() == 1; }))
        << "the acknowledgement arrived, so no wait for the 3 s limit";
    std::lock_guard l(mutex);
    EXPECT_EQ(completed[0].key, crypto::x25519::publicKey(clientKey));
    EXPECT_EQ(completed[0].label, "Tablet");
}

TEST_F(PairingFixture, RefusalsEndWithTheRightError) {
    // Wrong phrase: the client finds out from the offer and sends nothing.
    auto f = pair("alpha beta gamma delta epsilon zeta", endpoint());
    EXPECT_EQ(errorOf(f), PairingClientError::Case::phraseMismatch);

    // Not armed: a correct phrase is declined all the same.
    server->disarm();
    auto g = pair(phrase, endpoint());
    EXPECT_EQ(errorOf(g), PairingClientError::Case::authenticationFailed);
    EXPECT_STREQ(PairingClientError(PairingClientError::Case::authenticationFailed).what(),
                 "Pairing authentication failed.");
    EXPECT_EQ(completions(), 0u);
}

TEST_F(PairingFixture, HostAnswersABadResponseWithTheDeclineFrame) {
    server->disarm();
    for (const Bytes& response : {Bytes{2, 0, 0}, Bytes(65535, 0x02)}) {
        auto s = rawConnect();
        auto offer = rawFrame(s);
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->size(), 65u);
        rawSend(s, response);
        std::array<std::uint8_t, 4> decline{};
        asio::read(s, asio::buffer(decline));
        EXPECT_EQ(decline, (std::array<std::uint8_t, 4>{0x00, 0x02, 0x03, 0x01}));
        EXPECT_TRUE(closedByPeer(s));
    }
    EXPECT_EQ(completions(), 0u);
}

TEST_F(PairingFixture, MissingAcknowledgementCompletesAfterThreeSeconds) {
    auto s = rawConnect();
    auto offer = rawFrame(s);
    ASSERT_TRUE(offer);
    protocol::ClientPairingState state(clientKey, phrase, "Raw");
    auto result = state.processOffer(*offer);
    rawSend(s, result.responseFrame);
    auto confirm = rawFrame(s);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->size(), 34u);
    EXPECT_EQ(completions(), 0u);
    advanceWhenWaiting(1, 3s);
    EXPECT_TRUE(closedByPeer(s));
    ASSERT_TRUE(test::eventually([&] { return completions() == 1; }));
}

TEST_F(PairingFixture, SilentOrBrokenClientsAreClosedWithoutReport) {
    {  // zero length prefix
        auto s = rawConnect();
        ASSERT_TRUE(rawFrame(s));
        asio::write(s, asio::buffer(Bytes{0, 0}));
        EXPECT_TRUE(closedByPeer(s));
    }
    {  // a prefix that promises more than comes
        auto s = rawConnect();
        ASSERT_TRUE(rawFrame(s));
        asio::write(s, asio::buffer(Bytes{0, 9, 1, 2}));
        s.shutdown(tcp::socket::shutdown_send);
        EXPECT_TRUE(closedByPeer(s));
    }
    {  // silence after the offer ends at the response limit
        auto s = rawConnect();
        ASSERT_TRUE(rawFrame(s));
        advanceWhenWaiting(1, PairingServer::kResponseTimeout);
        EXPECT_TRUE(closedByPeer(s));
    }
    EXPECT_EQ(completions(), 0u);
}

TEST_F(PairingFixture, TwoClientsAtOnceAndOneArmingPairsOne) {
    auto a = rawConnect();
    auto b = rawConnect();
    auto offerA = rawFrame(a);
    auto offerB = rawFrame(b);
    ASSERT_TRUE(offerA && offerB);
    EXPECT_NE(*offerA, *offerB) << "each connection gets its own ephemeral key";
    ASSERT_TRUE(test::eventually([&] { return server->runningExchanges() == 2; }));

    protocol::ClientPairingState sa(clientKey, phrase, "A"), sb(clientKey, phrase, "B");
    auto ra = sa.processOffer(*offerA);
    auto rb = sb.processOffer(*offerB);
    rawSend(b, rb.responseFrame);
    auto cb = rawFrame(b);
    ASSERT_TRUE(cb);
    EXPECT_NO_THROW(sb.verifyConfirm(*cb, rb.savedOffer));
    // The arming is used up: the second valid response is declined.
    rawSend(a, ra.responseFrame);
    auto ca = rawFrame(a);
    ASSERT_TRUE(ca);
    EXPECT_EQ(*ca, (Bytes{0x03, 0x01}));
    rawSend(b, Bytes{9, 9, 9});  // unexpected content still completes
    ASSERT_TRUE(test::eventually([&] { return completions() == 1; }));
    EXPECT_FALSE(server->isArmed());

    // Armed again, the next client pairs.
    server->arm();
    auto f = pair(phrase, endpoint(), "C");
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_NO_THROW(f.get());
    ASSERT_TRUE(test::eventually([&] { return completions() == 2; }));
    std::lock_guard l(mutex);
    EXPECT_EQ(completed[0].label, "B");
    EXPECT_EQ(completed[1].label, "C");
}

// A valid response while armed is put to the user before the confirm goes out. Only Allow pairs;
// a device denied or not answered in time is declined and leaves the arming to the next one.
TEST_F(PairingFixture, EveryArmedPairingIsPutToTheUserBeforeItIsConfirmed) {
    struct Asked {
        PairingRequest request;
        std::function<void(PairingAnswer)> answer;
    };
    std::vector<Asked> asked;
    std::vector<std::uint64_t> withdrawn;
    PairingApprover approver;
    approver.ask = [&](const PairingRequest& r, std::function<void(PairingAnswer)> answer) {
        std::lock_guard l(mutex);
        asked.push_back({r, std::move(answer)});
    };
    approver.withdraw = [&](std::uint64_t id) {
        std::lock_guard l(mutex);
        withdrawn.push_back(id);
    };
    server->setApprover(approver);
    server->start([this](protocol::PublicKey key, std::string label) -> asio::awaitable<void> {
        std::lock_guard l(mutex);
        completed.push_back({key, std::move(label)});
        co_return;
    });
    auto askedCount = [&] {
        std::lock_guard l(mutex);
        return asked.size();
    };

    enum class Answer { notArmed, deny, none, allow };
    struct Case {
        const char* name;
        Answer answer;
        Bytes expected;  // what the host sends after the response
    };
    const Bytes decline{0x03, 0x01};
    for (const Case& c : {Case{"not armed: nobody is asked", Answer::notArmed, decline},
                          Case{"denied", Answer::deny, decline},
                          Case{"not answered in time", Answer::none, decline},
                          Case{"allowed", Answer::allow, {}}}) {
        SCOPED_TRACE(c.name);
        if (c.answer == Answer::notArmed)
            server->disarm();
        else
            server->arm();
        const std::size_t before = askedCount();
        auto s = rawConnect();
        auto offer = rawFrame(s);
        ASSERT_TRUE(offer);
        protocol::ClientPairingState state(clientKey, phrase, c.name);
        auto result = state.processOffer(*offer);
        rawSend(s, result.responseFrame);
        if (c.answer != Answer::notArmed) {
            ASSERT_TRUE(test::eventually([&] { return askedCount() == before + 1; }));
            Asked q;
            {
                std::lock_guard l(mutex);
                q = asked.back();
            }
            EXPECT_EQ(q.request.label, c.name);
            EXPECT_EQ(q.request.clientKey, crypto::x25519::publicKey(clientKey));
            EXPECT_EQ(q.request.path, nimbrel::core::PathType::direct);
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(s.available(), 0u) << "nothing is sent while the user decides";
            EXPECT_EQ(q.request.source, "127.0.0.1");
            if (c.answer == Answer::deny) q.answer(PairingAnswer::declined);
            if (c.answer == Answer::allow) q.answer(PairingAnswer::allowed);
            if (c.answer == Answer::none) {
                clock->advance(kApprovalLimit);
                ASSERT_TRUE(test::eventually([&] {
                    std::lock_guard l(mutex);
                    return withdrawn.size() == 1 && withdrawn[0] == q.request.id;
                }));
                q.answer(PairingAnswer::allowed);  // too late: counts for nothing
            }
        }
        auto reply = rawFrame(s);
        ASSERT_TRUE(reply);
        if (c.answer == Answer::allow) {
            EXPECT_NO_THROW(state.verifyConfirm(*reply, result.savedOffer));
            rawSend(s, protocol::ClientPairingState::ackFrame());
            ASSERT_TRUE(test::eventually([&] { return completions() == 1; }));
            EXPECT_FALSE(server->isArmed()) << "the allowed pairing used the arming up";
        } else {
            EXPECT_EQ(*reply, c.expected);
            EXPECT_EQ(completions(), 0u);
            if (c.answer != Answer::notArmed) {
                EXPECT_TRUE(server->isArmed()) << "left for the next device";
            }
        }
    }
    EXPECT_EQ(askedCount(), 3u);
}

TEST_F(PairingFixture, ArmingLapsesAfterTenMinutesAtMost) {
    server->arm(std::chrono::hours(1));
    EXPECT_TRUE(server->isArmed());
    clock->advance(PairingServer::kArmingLimit - 1s);
    EXPECT_TRUE(server->isArmed());
    clock->advance(1s);
    EXPECT_FALSE(server->isArmed());
    auto f = pair(phrase, endpoint());
    EXPECT_EQ(errorOf(f), PairingClientError::Case::authenticationFailed);
    EXPECT_EQ(completions(), 0u);
}

// A label reaches the question, the log and the owner with its controls and format characters
// replaced: a C1 CSI or a right-to-left override cannot act on a terminal or reorder the text.
TEST_F(PairingFixture, LabelsAreShownAndLoggedWithoutControlsOrFormatCharacters) {
    std::vector<PairingRequest> asked;
    PairingApprover approver;
    approver.ask = [&](const PairingRequest& r, std::function<void(PairingAnswer)> answer) {
        {
            std::lock_guard l(mutex);
            asked.push_back(r);
        }
        answer(PairingAnswer::allowed);
    };
    server->setApprover(approver);
    server->start([this](protocol::PublicKey key, std::string label) -> asio::awaitable<void> {
        std::lock_guard l(mutex);
        completed.push_back({key, std::move(label)});
        co_return;
    });
    nimbrel::core::log::CaptureSink logs;
    // "Lab<LF>top", then a C1 CSI, then "evil<RLO>gpj.exe", which reads "evilexe.jpg" where the
    // override acts.
    auto f = pair(phrase, endpoint(),
                  "Lab\ntop \xc2\x9b"
                  "2J evil\xe2\x80\xae"
                  "gpj.exe");
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(test::eventually([&] { return completions() == 1; }));
    const std::string shown = "Lab?top ?2J evil?gpj.exe";
    const std::string fp = nimbrel::protocol::makeFingerprint(crypto::x25519::publicKey(clientKey));
    EXPECT_TRUE(
        logs.contains("[PairingServer] paired device \"" + shown + "\" " + fp.substr(0, 12)));
    EXPECT_TRUE(logs.contains("[PairingServer] pairing request from \"" + shown + "\" " +
                              fp.substr(0, 12) + " on the local network: allowed by the user"));
    EXPECT_FALSE(logs.contains(fp.substr(0, 13)));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
        EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << line;
    }
    std::lock_guard l(mutex);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].label, shown);
    EXPECT_EQ(completed[0].label, shown);
}

// Idle connections that have had their offer, more than the host keeps waiting and some from the
// honest client's own address, while a stranger keeps opening new ones: the honest client pairs.
TEST_F(PairingFixture, IdleConnectionsDoNotLockOutAnHonestClient) {
    auto connectFrom = [&](const std::string& addr) {
        tcp::socket s(rawIo);
        s.open(tcp::v4());
        s.bind(tcp::endpoint(asio::ip::make_address(addr), 0));
        s.connect(endpoint());
        return s;
    };
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 2; ++i) idle.push_back(connectFrom("127.0.0.1"));
    for (int a = 2; a < 12; ++a)
        for (int i = 0; i < 2; ++i) idle.push_back(connectFrom("127.0.0." + std::to_string(a)));
    ASSERT_TRUE(test::eventually(
        [&] { return server->waitingExchanges() == PairingServer::kMaxWaitingExchanges; }));
    // The room was full before the last ones came: the oldest connections of the busiest
    // addresses were closed (127.0.0.1's first, then, with it down to one, 127.0.0.2's).
    EXPECT_TRUE(closesWithin(idle[0], 5s));
    EXPECT_TRUE(closesWithin(idle[2], 5s));

    std::atomic<bool> done{false};
    std::thread churn([&] {
        asio::io_context cio;
        std::deque<tcp::socket> mine;
        while (!done) {
            tcp::socket s(cio);
            boost::system::error_code ec;
            s.open(tcp::v4(), ec);
            s.bind(tcp::endpoint(asio::ip::make_address("127.0.0.200"), 0), ec);
            s.connect(endpoint(), ec);
            mine.push_back(std::move(s));
            if (mine.size() > 4) mine.pop_front();
            std::this_thread::sleep_for(2ms);
        }
    });
    auto f = pair(phrase, endpoint(), "Honest");
    const bool ready = f.wait_for(10s) == std::future_status::ready;
    done = true;
    churn.join();
    ASSERT_TRUE(ready);
    EXPECT_NO_THROW(f.get());
    ASSERT_TRUE(test::eventually([&] { return completions() == 1; }));
    EXPECT_LE(server->waitingExchanges(), PairingServer::kMaxWaitingExchanges);
}

TEST_F(PairingFixture, RestartClosesTheOldListener) {
    const auto oldPort = *server->port();
    server->start([](protocol::PublicKey, std::string) -> asio::awaitable<void> { co_return; });
    EXPECT_NE(*server->port(), oldPort);
    EXPECT_EQ(dns->liveAdverts().size(), 1u);
    tcp::socket s(rawIo);
    boost::system::error_code ec;
    ASSERT_TRUE(test::eventually([&] {
        s.close(ec);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), oldPort), ec);
        return ec == asio::error::connection_refused;
    }));
}

// ---- a stranger flooding the pairing service ----

namespace {

// The user's side as the host model keeps it: one question shows at a time, a device asking
// meanwhile is turned away as busy; nobody answers here until the test does.
struct QuestionSlot {
    std::mutex mutex;
    std::optional<PairingRequest> showing;
    std::function<void(PairingAnswer)> answer;

    PairingApprover approver() {
        PairingApprover a;
        a.ask = [this](const PairingRequest& r, std::function<void(PairingAnswer)> reply) {
            std::unique_lock l(mutex);
            if (showing) {
                l.unlock();
                return reply(PairingAnswer::busy);
            }
            showing = r;
            answer = std::move(reply);
        };
        a.withdraw = [this](std::uint64_t id) {
            std::lock_guard l(mutex);
            if (showing && showing->id == id) {
                showing.reset();
                answer = nullptr;
            }
        };
        return a;
    }
    std::optional<PairingRequest> current() {
        std::lock_guard l(mutex);
        return showing;
    }
    void decline() {
        std::function<void(PairingAnswer)> reply;
        {
            std::lock_guard l(mutex);
            showing.reset();
            reply = std::exchange(answer, nullptr);
        }
        if (reply) reply(PairingAnswer::declined);
    }
};

}  // namespace

// One stranger asks as fast as it can, from four connections at once; each new device that
// keeps retrying is put to the user within 20 s (of the host's time) in at least 4 of 5 tries,
// and the pairing lines in the log stay within 100 a minute.
TEST_F(PairingFixture, AStrangerAskingAgainAndAgainCannotHoldTheQuestionNorFloodTheLog) {
    QuestionSlot slot;
    server->setApprover(slot.approver());
    server->start([](protocol::PublicKey, std::string) -> asio::awaitable<void> { co_return; });
    const std::uint16_t port = *server->port();
    nimbrel::core::log::CaptureSink logs;
    const auto floodStart = clock->now();

    const protocol::PrivateKey strangerKey = crypto::x25519::generatePrivateKey();
    std::atomic<bool> stop{false};
    std::atomic<long> strangerRequests{0};
    std::vector<std::thread> stranger;
    for (int i = 0; i < 4; ++i)
        stranger.emplace_back([&] {
            nimbrel::testsupport::PairingPeer peer("127.0.0.2", port);
            while (!stop) {
                peer.exchange(strangerKey, phrase, "Eve", std::chrono::milliseconds(3000));
                ++strangerRequests;
            }
        });

    int askedInTime = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        // A new device each time, from an address of its own, retrying until it is asked.
        const protocol::PrivateKey deviceKey = crypto::x25519::generatePrivateKey();
        const protocol::PublicKey devicePub = crypto::x25519::publicKey(deviceKey);
        std::atomic<bool> asked{false};
        std::thread device([&] {
            nimbrel::testsupport::PairingPeer peer("127.0.0." + std::to_string(10 + attempt), port);
            while (!asked && !stop) {
                peer.exchange(deviceKey, phrase, "Tablet", std::chrono::milliseconds(3000));
                std::this_thread::sleep_for(40ms);
            }
        });
        const auto start = clock->now();
        const auto realLimit = std::chrono::steady_clock::now() + 20s;
        std::optional<nimbrel::core::Duration> waited;
        while (!waited && std::chrono::steady_clock::now() < realLimit &&
               clock->now() - start <= 60s) {
            auto q = slot.current();
            if (q && q->clientKey == devicePub) {
                waited = clock->now() - start;
                EXPECT_EQ(q->source, "127.0.0." + std::to_string(10 + attempt));
                break;
            }
            std::this_thread::sleep_for(4ms);
            clock->advance(200ms);
        }
        asked = true;
        if (waited && *waited <= 20s) ++askedInTime;
        if (waited) slot.decline();  // the user says no to it: the next try is a new device
        device.join();
    }
    // The flood goes on for two minutes of the host's time, for the log's sake.
    while (clock->now() - floodStart < 2min) {
        std::this_thread::sleep_for(4ms);
        clock->advance(200ms);
    }
    stop = true;
    // Verdicts still owed to the stranger come when its question lapses.
    for (int i = 0; i < 100 && clock->pendingTimers() > 0; ++i) {
        clock->advance(1s);
        std::this_thread::sleep_for(2ms);
    }
    for (auto& t : stranger) t.join();

    EXPECT_GE(askedInTime, 4);
    EXPECT_GT(strangerRequests.load(), 200) << "the stranger did flood";
    // A few lines, then one a second at most, plus the user's five answers.
    const double minutes = std::chrono::duration<double>(clock->now() - floodStart) /
                           std::chrono::duration<double>(60s);
    std::size_t pairingLines = 0;
    for (const auto& line : logs.lines())
        if (line.find("[PairingServer]") != std::string::npos) ++pairingLines;
    EXPECT_LE(static_cast<double>(pairingLines), 100.0 * minutes) << pairingLines << " lines";
    EXPECT_LE(server->waitingExchanges(), PairingServer::kMaxWaitingExchanges);
    EXPECT_LE(server->gate()->sources(), 10u);
}

// ---- the client against hand-driven hosts ----

namespace {

struct FakeHost {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
};

}  // namespace

TEST_F(PairingFixture, ClientFailuresMapToTheirErrors) {
    {  // accepts, then closes before the offer
        FakeHost host;
        auto f = pair(phrase, host.endpoint());
        tcp::socket s(host.ioc);
        host.acceptor.accept(s);
        s.close();
        EXPECT_EQ(errorOf(f), PairingClientError::Case::connectionFailed);
    }
    {  // an offer with a zero length prefix
        FakeHost host;
        auto f = pair(phrase, host.endpoint());
        tcp::socket s(host.ioc);
        host.acceptor.accept(s);
        asio::write(s, asio::buffer(Bytes{0, 0}));
        EXPECT_EQ(errorOf(f), PairingClientError::Case::connectionFailed);
    }
    {  // a malformed offer
        FakeHost host;
        auto f = pair(phrase, host.endpoint());
        tcp::socket s(host.ioc);
        host.acceptor.accept(s);
        rawSend(s, Bytes{1, 2, 3});
        EXPECT_EQ(errorOf(f), PairingClientError::Case::authenticationFailed);
    }
    {  // a host that stops answering after the offer: the 20 s watchdog ends it
        FakeHost host;
        auto f = pair(phrase, host.endpoint());
        tcp::socket s(host.ioc);
        host.acceptor.accept(s);
        protocol::HostPairingState state(hostKey);
        rawSend(s, state.offerFrame());
        ASSERT_TRUE(rawFrame(s)) << "the response arrives";
        advanceWhenWaiting(1, PairingClient::kExchangeLimit);
        EXPECT_EQ(errorOf(f), PairingClientError::Case::connectionFailed);
    }
    {  // a host that closes right after its confirm still pairs
        FakeHost host;
        auto f = pair(phrase, host.endpoint());
        tcp::socket s(host.ioc);
        host.acceptor.accept(s);
        protocol::HostPairingState state(hostKey);
        rawSend(s, state.offerFrame());
        auto response = rawFrame(s);
        ASSERT_TRUE(response);
        rawSend(s, state.processResponse(*response).confirmFrame);
        s.close();
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(f.get().hostStaticKey, hostPub);
    }
}

TEST_F(PairingFixture, RefusedConnectionRetriesUntilTheDeadline) {
    tcp::endpoint closed;
    {
        FakeHost host;
        closed = host.endpoint();
    }  // nothing listens there now
    auto f = pair(phrase, closed);
    // About one attempt a second, then timeout at 12 s.
    for (int i = 0; i < 12; ++i) advanceWhenWaiting(1, PairingClient::kConnectRetryInterval);
    EXPECT_EQ(errorOf(f), PairingClientError::Case::timeout);
    EXPECT_STREQ(PairingClientError(PairingClientError::Case::timeout).what(),
                 "Pairing timed out.");

    // A service that comes up during the wait is reached.
    FakeHost late;
    const auto ep = late.endpoint();
    late.acceptor.close();
    auto g = pair(phrase, ep);
    advanceWhenWaiting(1, PairingClient::kConnectRetryInterval);
    tcp::acceptor again(late.ioc, ep);
    advanceWhenWaiting(1, PairingClient::kConnectRetryInterval);
    tcp::socket s(late.ioc);
    again.accept(s);
    s.close();
    EXPECT_EQ(errorOf(g), PairingClientError::Case::connectionFailed) << "connected, then closed";
}
