// TURN client against a small in-process TURN server on loopback, on virtual time: the
// long-term-credential exchange, retransmission and its limit, permissions, refreshes over a
// long session, the data path, its bound, and clean ends.
#include "transport/wan/turn_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <map>

#include "core/clock.hpp"
#include "support/io_pump.hpp"

using nimbrel::testsupport::pumpFor;
using nimbrel::testsupport::pumpUntil;

namespace nimbrel::transport::wan {
namespace {

namespace asio = boost::asio;
namespace S = STUNCodec;
using asio::ip::udp;
using core::Bytes;
using core::ByteSpan;
using namespace std::chrono_literals;

// The fake server derives its integrity key from this username and password, and makeClient hands
// the same set to the client, so the two agree unless a test passes other credentials. The address
// to contact is passed to create separately.
const TurnCredentials kCreds{"1700000000:client", "pw", 3600, {"turn:127.0.0.1:3478"}};
constexpr const char* kRealm = "nimbrel-relay";
// The fake only reports this address in its Allocate answer; no socket is bound to it. What counts
// as relayed is decided by the bookkeeping in handle.
const HostPort kRelayed{"127.0.0.1", 50000};

// Answers Allocate, Refresh and CreatePermission like a long-term-credential TURN server, keeps
// the allocation's and the permissions' expiry on the virtual clock and relays only while both
// last.
class FakeTurnServer {
  public:
    // Port 0 lets the system pick a free port, which port() reports. The key is computed once from
    // the realm and credentials, so changing the nonce later leaves it valid. The first receive is
    // armed here but completes only when a test pumps the context.
    FakeTurnServer(asio::io_context& io, std::shared_ptr<core::VirtualClock> clock)
        : socket_(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          clock_(std::move(clock)),
          key_(S::longTermKey(kCreds.username, kRealm, kCreds.password)) {
        receive();
    }
    int port() const { return socket_.local_endpoint().port(); }

    // Behaviour.
    bool requireNonce = true;
    // A request must carry exactly this text while requireNonce is set. Changing it makes each
    // later request with the old value draw a 438.
    std::string nonce = "nonce-1";
    int dropRequests = 0;              // the next n requests get no answer
    bool silent = false;               // no request is answered
    bool staleNextPermission = false;  // the next CreatePermission gets 438 and a new nonce
    // Integrity without a nonce draws a bare 400; only a request without credentials draws the
    // challenge (as coturn does).
    bool challengeOnlyBareRequests = false;
    // Both the grant for an Allocate, in seconds, and the cap on what a Refresh may ask for.
    std::uint32_t allocationLifetime = 600;
    core::Duration permissionLifetime = 300s;

    // What happened.
    std::vector<Bytes> requests;  // every request received, in order
    // Payloads are kept in arrival order, so a test can check ordering as well as content.
    std::vector<Bytes> relayed;   // Send indication payloads relayed while allowed
    int refused = 0;              // Send indications refused (no allocation or permission)
    // Stays empty until an authenticated Refresh reaches a live allocation. A comparison with 0 is
    // therefore false before any Refresh and true only after one that releases the allocation.
    std::optional<std::uint32_t> lastRefreshLifetime;
    // The sender of the latest datagram of any kind. With several clients in one test, datagrams
    // pushed by the test go to whichever client was heard last.
    std::optional<udp::endpoint> client;

    // Counts dropped and unanswered requests too, since handle records them before deciding on an
    // answer. The parse result is dereferenced unchecked because handle stores only messages that
    // parsed.
    int count(std::uint16_t type) const {
        int n = 0;
        for (const auto& r : requests)
            if (S::parseHeader(r)->type == type) ++n;
        return n;
    }

    // Needs at least one datagram to have arrived, as the destination is learned from it.
    void sendToClient(const Bytes& d) { socket_.send_to(asio::buffer(d), *client); }
    // Wraps the payload in a Data indication without consulting the allocation or permissions, so
    // a test can feed the client directly. The host must be an IP literal, because the encoded
    // address is dereferenced at once.
    void sendData(const HostPort& from, const Bytes& data) {
        Bytes body = S::attrTLV(S::kAttrXorPeerAddress, *S::encodeXorAddr(from.host, from.port));
        const Bytes d = S::attrTLV(S::kAttrData, data);
        body.insert(body.end(), d.begin(), d.end());
        sendToClient(S::stunMsg(S::kDataIndication, S::randomTxID(), body));
    }
    // The comparison is strict, so an allocation is dead at the very instant of its expiry. A
    // Refresh with lifetime 0 sets the expiry to now and thus ends it without any clock step.
    bool allocationAlive() const { return allocated_ && clock_->now() < allocationExpiry_; }

  private:
    // Keeps one receive outstanding. buf_ and from_ are reused by each receive, so the bytes are
    // copied out and handled before the next one is armed. An error, such as the abort when the
    // socket closes, returns before the captured this is touched.
    void receive() {
        socket_.async_receive_from(asio::buffer(buf_), from_, [this](auto ec, std::size_t n) {
            if (ec) return;
            client = from_;
            handle(Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n)));
            receive();
        });
    }

    // Integrity is added last because it covers the attributes already in the message. Challenges
    // and other errors pass false, since a client may not yet share a key with the server.
    void reply(std::uint16_t type, const S::TxID& id, Bytes body, bool integrity = true) {
        Bytes msg = S::stunMsg(type, id, body);
        if (integrity) msg = S::withIntegrity(std::move(msg), key_);
        sendToClient(msg);
    }
    // The code travels as a hundreds digit and a remainder: 438 becomes 4 and 38, 401 becomes 4
    // and 1. Realm and nonce go with each such error, so the same answer serves as the first
    // challenge and as the replacement for a stale nonce.
    void error(std::uint16_t requestType, const S::TxID& id, int code) {
        Bytes body =
            S::attrTLV(S::kAttrErrorCode, Bytes{0, 0, static_cast<std::uint8_t>(code / 100),
                                                static_cast<std::uint8_t>(code % 100)});
        for (const Bytes& a : {S::attrTLV(S::kAttrRealm, std::string_view(kRealm)),
                               S::attrTLV(S::kAttrNonce, std::string_view(nonce))})
            body.insert(body.end(), a.begin(), a.end());
        // The two bits set here turn a request type into its error response type; Allocate,
        // 0x0003, becomes 0x0113.
        reply(static_cast<std::uint16_t>(requestType | 0x0110), id, body, false);
    }

    // The order of the checks matters: indications never get an answer, requests are recorded
    // before they can be ignored, and no allocation state changes until nonce and integrity have
    // passed. A request type outside the switch gets no reply.
    void handle(Bytes msg) {
        const auto h = S::parseHeader(msg);
        if (!h) return;
        if (h->type == S::kSendIndication) {
            const auto peer = S::xorAddr(h->attributes, S::kAttrXorPeerAddress);
            const auto data = S::findAttr(h->attributes, S::kAttrData);
            // Permissions are looked up by host alone, so one granted for a peer covers all its
            // ports. An indication without a readable peer address takes the end iterator and is
            // counted as refused.
            const auto perm = peer ? permissions_.find(peer->host) : permissions_.end();
            if (allocationAlive() && perm != permissions_.end() && clock_->now() < perm->second)
                relayed.emplace_back(data->begin(), data->end());
            else
                ++refused;
            return;
        }
        // Recorded ahead of the silent and drop checks, so tests can count retransmissions that
        // were never answered.
        requests.push_back(msg);
        if (silent) return;
        if (dropRequests > 0) {
            --dropRequests;
            return;
        }
        // Long-term credentials: a nonce and a valid integrity, or a challenge.
        const auto sentNonce = S::textAttr(h->attributes, S::kAttrNonce);
        // This answer carries neither realm nor nonce, so the client cannot retry from it. A
        // request without integrity skips this branch and gets the ordinary 401 challenge below.
        if (challengeOnlyBareRequests && !sentNonce &&
            S::findAttr(h->attributes, S::kAttrMessageIntegrity))
            return reply(static_cast<std::uint16_t>(h->type | 0x0110), h->txID,
                         S::attrTLV(S::kAttrErrorCode, Bytes{0, 0, 4, 0}), false);
        // A missing nonce compares unequal as well, which is how the first request is challenged:
        // none gives 401, an outdated one gives 438. With requireNonce off, a first request signed
        // under the right realm goes straight through.
        if (requireNonce && sentNonce != nonce)
            return error(h->type, h->txID, sentNonce ? 438 : 401);
        // Reached with an acceptable nonce, so a wrong password shows up here as a second 401.
        if (!S::checkIntegrity(msg, key_)) return error(h->type, h->txID, 401);

        const auto now = clock_->now();
        switch (h->type) {
            case S::kAllocateRequest: {
                allocated_ = true;
                // A repeated Allocate simply restarts the lifetime; permissions already held are
                // left as they are.
                allocationExpiry_ = now + std::chrono::seconds(allocationLifetime);
                Bytes body = S::attrTLV(S::kAttrXorRelayedAddress,
                                        *S::encodeXorAddr(kRelayed.host, kRelayed.port));
                for (const Bytes& a :
                     {S::attrTLV(S::kAttrXorMappedAddress,
                                 *S::encodeXorAddr(client->address().to_string(), client->port())),
                      S::attrTLV(S::kAttrLifetime, S::u32be(allocationLifetime))})
                    body.insert(body.end(), a.begin(), a.end());
                return reply(S::kAllocateSuccess, h->txID, body);
            }
            case S::kRefreshRequest: {
                // A lapsed allocation cannot be revived by a late Refresh, so a client that renews
                // too slowly is caught.
                if (!allocationAlive()) return error(h->type, h->txID, 437);
                const auto lifetime = *S::u32Attr(h->attributes, S::kAttrLifetime);
                lastRefreshLifetime = lifetime;
                // With a 600 s grant, a request for 3600 yields 600 and a request for 0 expires
                // the allocation now. The reply reports the same capped value.
                allocationExpiry_ =
                    now + std::chrono::seconds(std::min(lifetime, allocationLifetime));
                return reply(
                    S::kRefreshSuccess, h->txID,
                    S::attrTLV(S::kAttrLifetime, S::u32be(std::min(lifetime, allocationLifetime))));
            }
            case S::kCreatePermissionRequest: {
                if (staleNextPermission) {
                    // Cleared first so that only one request is turned away. The nonce must change
                    // before error runs, because error puts the current nonce in the answer and
                    // the client's retry has to match it.
                    staleNextPermission = false;
                    nonce = "nonce-2";
                    return error(h->type, h->txID, 438);
                }
                if (!allocationAlive()) return error(h->type, h->txID, 437);
                const auto peer = S::xorAddr(h->attributes, S::kAttrXorPeerAddress);
                // Assignment either creates the permission or restarts an existing one, so
                // renewals need no separate path.
                permissions_[peer->host] = now + permissionLifetime;
                return reply(S::kCreatePermissionSuccess, h->txID, {});
            }
        }
    }

    udp::socket socket_;
    std::shared_ptr<core::VirtualClock> clock_;
    S::LongTermKey key_;
    // Large enough for the 1200-byte payloads the tests send together with their STUN headers.
    std::array<std::uint8_t, 2048> buf_{};
    udp::endpoint from_;
    // Set once and not cleared; after the first Allocate the expiry alone decides whether the
    // allocation lives.
    bool allocated_ = false;
    core::TimePoint allocationExpiry_{};
    // Peer host to expiry. Lapsed entries stay in the map and are rejected by the time check in
    // handle.
    std::map<std::string, core::TimePoint> permissions_;
};

// Two kinds of time meet here. Datagrams cross real loopback sockets and move only while the
// context is pumped, whereas timers follow the virtual clock and fire only when a test advances
// it. A test must therefore pump after each clock step, and a wait that depends on a timer needs
// advance, not runUntil.
class TurnClientTest : public ::testing::Test {
  protected:
    TurnClientTest() : clock(std::make_shared<core::VirtualClock>()), server(io, clock) {
        clock->attach(io);
    }
    // Closes the client before dropping it, then pumps once more while the server member still
    // exists, so handlers queued by the shutdown can run against live objects.
    ~TurnClientTest() override {
        if (client) client->close();
        client.reset();
        clock->cancelAll();
        settle();
    }

    // A negative port selects the fake server's own. The port is a plain int so that a test can
    // also pass a value outside the UDP range.
    std::shared_ptr<TURNClient> makeClient(std::string host = "127.0.0.1", int port = -1) {
        return TURNClient::create(io.get_executor(), std::move(host),
                                  port < 0 ? server.port() : port, kCreds, kRealm, clock);
    }

    // Lets real datagrams and posted work run (no virtual time passes).
    void settle(int rounds = 5) {
        // Five rounds of 2 ms give the network about 10 ms. Tests also rely on this pause before
        // asserting that nothing was sent.
        for (int i = 0; i < rounds; ++i) pumpFor(io, 2ms);
    }
    template <class Pred>
    bool runUntil(Pred done, std::chrono::milliseconds limit = 3000ms) {
        // The limit is spent pumping and the virtual clock stays still, so success here shows that
        // the awaited event needed no time-out or retransmission.
        return pumpUntil(io, done, limit, 2ms);
    }
    // Advances virtual time in steps, letting the network catch up after each.
    void advance(core::Duration total, core::Duration step = 100ms) {
        // Small steps let a request sent by one timer be answered before the next deadline. One
        // large jump could carry the server past an expiry before the refresh had reached it. The
        // total is rounded up to whole steps: 250 ms in steps of 100 ms advances 300 ms.
        for (core::Duration done{}; done < total; done += step) {
            clock->advance(step);
            settle(2);
        }
    }

    // Once done is set, exactly one of result and error is filled, and at holds the virtual time
    // of completion.
    struct AllocateCall {
        bool done = false;
        std::optional<TURNClient::AllocateResult> result;
        std::exception_ptr error;
        core::TimePoint at{};
    };
    // The record is shared with the completion handler, so it stays valid whichever side lets go
    // first. Nothing is sent before the context is pumped; callers settle or wait afterwards.
    std::shared_ptr<AllocateCall> startAllocate() {
        auto call = std::make_shared<AllocateCall>();
        asio::co_spawn(io, client->allocate(),
                       [call, c = clock](std::exception_ptr e, TURNClient::AllocateResult r) {
                           call->done = true;
                           call->at = c->now();
                           if (e)
                               call->error = e;
                           else
                               call->result = r;
                       });
        return call;
    }
    // Gives nothing both for a call without an error and for an exception of another type, so
    // comparing the result with an expected case fails for either.
    std::optional<TURNError::Case> turnErrorOf(const AllocateCall& call) {
        try {
            if (call.error) std::rethrow_exception(call.error);
        } catch (const TURNError& e) {
            return e.kind;
        } catch (...) {
        }
        return std::nullopt;
    }
    // Returns void because the ASSERT macros require it. The clock does not move here, so the
    // allocation has to succeed on the server's direct answers.
    void allocateOrFail() {
        auto call = startAllocate();
        ASSERT_TRUE(runUntil([&] { return call->done; }));
        ASSERT_TRUE(call->result);
    }
    // Starts createPermission; the flag turns true when it returns.
    std::shared_ptr<std::pair<bool, core::TimePoint>> startPermission(std::string host) {
        // Holds the flag and the virtual time of return. The handler ignores any exception, so a
        // set flag shows that the call ended, not that the permission was granted.
        auto done = std::make_shared<std::pair<bool, core::TimePoint>>(false, core::TimePoint{});
        asio::co_spawn(io, client->createPermission(std::move(host)),
                       [done, c = clock](std::exception_ptr) {
                           done->first = true;
                           done->second = c->now();
                       });
        return done;
    }
    // Reads one datagram at a time, starting each read from the previous handler, which preserves
    // arrival order. A missing datagram means the stream has ended and differs from one with empty
    // data. Fewer than n may come back, so callers check the size first.
    std::vector<TURNClient::PeerDatagram> drain(TURNClient::DataStream stream, std::size_t n) {
        std::vector<TURNClient::PeerDatagram> got;
        bool ended = false;
        std::function<void()> next = [&] {
            // On the test's own context, which runUntil drives on this thread.
            stream.next(asio::bind_executor(
                io, [&](boost::system::error_code, std::optional<TURNClient::PeerDatagram> d) {
                    if (!d) {
                        ended = true;
                        return;
                    }
                    got.push_back(std::move(*d));
                    if (got.size() < n) next();
                }));
        };
        next();
        runUntil([&] { return ended || got.size() >= n; });
        return got;
    }

    // Declaration order matters: the server and client use the context and the clock, so those two
    // are built first and destroyed last.
    asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock;
    FakeTurnServer server;
    std::shared_ptr<TURNClient> client;
};

TEST_F(TurnClientTest, AllocatesThroughTheLongTermChallengeAndRelaysBothWays) {
    client = makeClient();
    allocateOrFail();

    // The first request is the plain one (no NONCE, integrity under the caller's realm); the
    // retry answers the challenge with the server's nonce.
    ASSERT_EQ(server.count(S::kAllocateRequest), 2);
    const auto first = S::parseHeader(server.requests[0]);
    EXPECT_FALSE(S::findAttr(first->attributes, S::kAttrNonce));
    EXPECT_TRUE(S::checkIntegrity(server.requests[0],
                                  S::longTermKey(kCreds.username, kRealm, kCreds.password)));
    const auto second = S::parseHeader(server.requests[1]);
    EXPECT_EQ(S::textAttr(second->attributes, S::kAttrNonce), "nonce-1");
    // The retry is a new transaction; a mere retransmission would have repeated the first ID.
    EXPECT_NE(first->txID, second->txID);

    EXPECT_EQ(client->relayedAddress(), kRelayed);
    ASSERT_TRUE(client->reflexiveAddress());
    EXPECT_EQ(client->reflexiveAddress()->host, "127.0.0.1");

    // The permission carries the nonce and returns on the server's answer, before its 1.5 s.
    auto perm = startPermission("198.51.100.7");
    ASSERT_TRUE(runUntil([&] { return perm->first; }));
    EXPECT_EQ(S::textAttr(S::parseHeader(server.requests.back())->attributes, S::kAttrNonce),
              "nonce-1");

    // Out, in order through the one FIFO; in, with the peer's address, empty data included.
    for (std::uint8_t i = 0; i < 50; ++i) client->send(Bytes(1200, i), "198.51.100.7", 4000);
    // Each payload is filled with its own index, so the comparison below exposes a swapped or lost
    // datagram.
    ASSERT_TRUE(runUntil([&] { return server.relayed.size() == 50; }));
    for (std::uint8_t i = 0; i < 50; ++i) EXPECT_EQ(server.relayed[i], Bytes(1200, i));

    server.sendData({"198.51.100.7", 4000}, Bytes{1, 2, 3});
    server.sendData({"198.51.100.7", 4000}, Bytes{});
    const auto got = drain(*client->dataStream(), 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].from, (HostPort{"198.51.100.7", 4000}));
    EXPECT_EQ(got[0].data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(got[1].data.empty());

    // An Allocate success nobody waits for still updates the addresses.
    Bytes body = S::attrTLV(S::kAttrXorRelayedAddress, *S::encodeXorAddr("127.0.0.1", 50001));
    const Bytes mapped = S::attrTLV(S::kAttrXorMappedAddress, *S::encodeXorAddr("127.0.0.2", 9));
    body.insert(body.end(), mapped.begin(), mapped.end());
    // The random transaction ID matches no pending request, so the addresses can change only
    // through the handling of unsolicited answers.
    server.sendToClient(S::stunMsg(S::kAllocateSuccess, S::randomTxID(), body));
    ASSERT_TRUE(runUntil([&] { return client->relayedAddress()->port == 50001; }));
    EXPECT_EQ(client->reflexiveAddress(), (HostPort{"127.0.0.2", 9}));
}

TEST_F(TurnClientTest, AServerThatRefusesWithoutAChallengeIsAskedForOne) {
    server.challengeOnlyBareRequests = true;
    client = makeClient();
    allocateOrFail();
    // The three are a signed request answered by 400, a bare one answered by 401 with realm and
    // nonce, and the signed retry that succeeds.
    ASSERT_EQ(server.requests.size(), 3u);
    const auto plain = S::parseHeader(server.requests[0]);
    const auto bare = S::parseHeader(server.requests[1]);
    const auto answered = S::parseHeader(server.requests[2]);
    EXPECT_TRUE(S::findAttr(plain->attributes, S::kAttrMessageIntegrity));
    EXPECT_FALSE(S::findAttr(bare->attributes, S::kAttrMessageIntegrity));
    EXPECT_FALSE(S::findAttr(bare->attributes, S::kAttrUsername));
    EXPECT_EQ(S::textAttr(answered->attributes, S::kAttrNonce), "nonce-1");
    EXPECT_EQ(client->relayedAddress(), kRelayed);
}

TEST_F(TurnClientTest, RequestsAreRetransmittedAndGivenUpAfterTheLimit) {
    struct Case {
        int drop;
        bool silent;
        bool succeeds;
    };
    // In the first case two requests are dropped and the third, at 1.5 s, is answered; in the
    // second none is.
    for (const Case c : {Case{2, false, true}, Case{0, true, false}}) {
        SCOPED_TRACE(c.drop);
        server.requests.clear();
        // Without the challenge round the first request is already acceptable, so the counts below
        // contain retransmissions only.
        server.requireNonce = false;
        server.dropRequests = c.drop;
        server.silent = c.silent;
        client = makeClient();
        const auto start = clock->now();
        auto call = startAllocate();
        // Lets the first request leave at virtual time zero, before the clock moves. The loop then
        // covers up to 9 s in steps of 100 ms, which land exactly on each deadline and pass the 8
        // s limit.
        settle();
        // 0.5 s, then 1 s, 2 s, 4 s between sends; the wait ends at the 8 s limit.
        for (int i = 0; i < 90 && !call->done; ++i) {
            clock->advance(100ms);
            settle(2);
        }
        ASSERT_TRUE(call->done);
        if (c.succeeds) {
            EXPECT_TRUE(call->result);
            EXPECT_EQ(server.count(S::kAllocateRequest), 3);
            // Retransmissions repeat the request byte for byte.
            EXPECT_EQ(server.requests[0], server.requests[2]);
        } else {
            EXPECT_EQ(turnErrorOf(*call), TURNError::Case::timeout);
            EXPECT_EQ(call->at - start, 8s);
            EXPECT_EQ(server.count(S::kAllocateRequest), 5);  // at 0, 0.5, 1.5, 3.5 and 7.5 s
            // A failed attempt leaves the client closed.
            ASSERT_TRUE(client->dataStream());
            EXPECT_TRUE(client->dataStream()->isFinished());
        }
        client->close();
        // Whatever close sent arrives now, before the next case clears the record and starts
        // counting.
        settle();
    }
}

TEST_F(TurnClientTest, AllocationFailures) {
    // Wrong password: the challenge is answered once, the second 401 fails the allocation.
    client = TURNClient::create(io.get_executor(), "127.0.0.1", server.port(),
                                TurnCredentials{kCreds.username, "wrong", 1, {}}, kRealm, clock);
    auto call = startAllocate();
    ASSERT_TRUE(runUntil([&] { return call->done; }));
    EXPECT_EQ(turnErrorOf(*call), TURNError::Case::allocationFailed);
    EXPECT_EQ(server.count(S::kAllocateRequest), 2);
    EXPECT_TRUE(client->dataStream()->isFinished());

    // Closing while the server has not answered.
    server.silent = true;
    client = makeClient();
    call = startAllocate();
    settle();
    client->close();
    ASSERT_TRUE(runUntil([&] { return call->done; }));
    EXPECT_EQ(turnErrorOf(*call), TURNError::Case::allocationFailed);

    // An empty datagram from the server ends the receive loop, which fails the wait and
    // finishes the stream.
    server.requests.clear();
    client = makeClient();
    call = startAllocate();
    ASSERT_TRUE(runUntil([&] { return server.count(S::kAllocateRequest) >= 1; }));
    server.sendToClient(Bytes{});
    ASSERT_TRUE(runUntil([&] { return call->done; }));
    EXPECT_EQ(turnErrorOf(*call), TURNError::Case::allocationFailed);
    EXPECT_TRUE(client->dataStream()->isFinished());

    // Abandoned: the caller is cancelled while the server has not answered.
    client = makeClient();
    asio::cancellation_signal abandon;
    bool abandoned = false;
    // The slot is bound to the completion handler, through which co_spawn passes the cancellation
    // on to the running coroutine. The signal has to outlive that operation.
    asio::co_spawn(io, client->allocate(),
                   asio::bind_cancellation_slot(
                       abandon.slot(), [&](std::exception_ptr e, TURNClient::AllocateResult) {
                           abandoned = e != nullptr;
                       }));
    settle();
    abandon.emit(asio::cancellation_type::all);
    ASSERT_TRUE(runUntil([&] { return abandoned; }));
    EXPECT_TRUE(client->dataStream()->isFinished());

    // A port no socket can address.
    client = makeClient("127.0.0.1", 70000);
    call = startAllocate();
    ASSERT_TRUE(runUntil([&] { return call->done; }));
    EXPECT_EQ(turnErrorOf(*call), TURNError::Case::connectionFailed);
}

TEST_F(TurnClientTest, PermissionsWaitAtMostTheirLimit) {
    // Before allocate: nothing is sent and the call returns at once; so does send.
    client = makeClient();
    auto early = startPermission("198.51.100.7");
    ASSERT_TRUE(runUntil([&] { return early->first; }));
    client->send(Bytes{1}, "198.51.100.7", 4000);
    settle();
    EXPECT_TRUE(server.requests.empty());

    allocateOrFail();
    const auto sentBefore = server.requests.size();

    // A host name cannot be asked for: nothing is sent, the call returns after 1.5 s.
    auto byName = startPermission("peer.example.org");
    // The call has not started yet because nothing was pumped since, so this equals its virtual
    // start time. It is still waiting at 1400 ms and must end on the step that reaches 1500 ms.
    const auto start = clock->now();
    advance(1400ms);
    EXPECT_FALSE(byName->first);
    advance(200ms);
    EXPECT_TRUE(byName->first);
    EXPECT_EQ(byName->second - start, 1500ms);
    EXPECT_EQ(server.requests.size(), sentBefore);

    // A stale nonce is replaced and the request repeated at once.
    server.staleNextPermission = true;
    auto stale = startPermission("198.51.100.8");
    ASSERT_TRUE(runUntil([&] { return stale->first; }));
    ASSERT_GE(server.count(S::kCreatePermissionRequest), 2);
    EXPECT_EQ(S::textAttr(S::parseHeader(server.requests.back())->attributes, S::kAttrNonce),
              "nonce-2");
    // A relayed payload proves that the repeated request was granted, which the returned call
    // alone would not show.
    client->send(Bytes{7}, "198.51.100.8", 1);
    ASSERT_TRUE(runUntil([&] { return server.relayed.size() == 1; }));

    // Unanswered: the call returns after 1.5 s.
    server.silent = true;
    auto unanswered = startPermission("198.51.100.9");
    const auto t0 = clock->now();
    advance(1600ms);
    ASSERT_TRUE(unanswered->first);
    EXPECT_EQ(unanswered->second - t0, 1500ms);
}

TEST_F(TurnClientTest, RelayedSessionOutlivesAllocationAndPermissionLifetimes) {
    server.allocationLifetime = 600;
    client = makeClient();
    allocateOrFail();
    auto perm = startPermission("198.51.100.7");
    ASSERT_TRUE(runUntil([&] { return perm->first; }));

    // Twelve minutes: two allocation lifetimes of the server's grant (600 s) would lapse without
    // refreshes, and permissions (300 s) twice over.
    for (int minute = 1; minute <= 12; ++minute) {
        // Steps of 1 s stay far below both lifetimes, so each renewal reaches the server in time.
        advance(60s, 1s);
        client->send(Bytes{static_cast<std::uint8_t>(minute)}, "198.51.100.7", 4000);
        ASSERT_TRUE(runUntil([&] {
            return server.relayed.size() == static_cast<std::size_t>(minute);
        })) << "relay refused after minute "
            << minute;
    }
    EXPECT_EQ(server.refused, 0);
    EXPECT_GE(server.count(S::kRefreshRequest), 1);
    // Over 720 s a permission granted at 0 has to be renewed before 300 s and again before 600 s,
    // which makes three requests at least.
    EXPECT_GE(server.count(S::kCreatePermissionRequest), 3);

    // Closing releases the allocation on the server.
    client->close();
    ASSERT_TRUE(runUntil([&] { return server.lastRefreshLifetime == 0u; }));
    EXPECT_FALSE(server.allocationAlive());
}

TEST_F(TurnClientTest, AReaderThatFallsBehindLosesOnlyTheExcess) {
    client = makeClient();
    allocateOrFail();
    const std::size_t flood = TURNClient::kMaxQueuedDatagrams + 1000;
    for (std::size_t sent = 0; sent < flood;) {
        // Batches of 200 with a pause between them let the client empty its socket buffer. A
        // datagram lost there would appear in neither count and the wait below would fail.
        for (int i = 0; i < 200 && sent < flood; ++i, ++sent)
            server.sendData({"198.51.100.7", 4000}, Bytes{static_cast<std::uint8_t>(sent)});
        settle(2);
    }
    ASSERT_TRUE(runUntil(
        [&] { return client->dataStream()->pending() + client->droppedDatagrams() >= flood; }));
    EXPECT_EQ(client->dataStream()->pending(), TURNClient::kMaxQueuedDatagrams);
    EXPECT_EQ(client->droppedDatagrams(), 1000u);
}

TEST_F(TurnClientTest, DroppingTheClientClosesItsSocketAndStream) {
    client = makeClient();
    allocateOrFail();
    // The stream handle is copied out first, since it must remain usable after the client is gone.
    auto stream = *client->dataStream();
    client.reset();
    settle();
    EXPECT_TRUE(stream.isFinished());
    // No close was called, so the release with lifetime 0 comes from dropping the reference.
    ASSERT_TRUE(runUntil([&] { return server.lastRefreshLifetime == 0u; }));
}

}  // namespace
}  // namespace nimbrel::transport::wan
