#include "transport/wan/ice_agent.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <thread>

#include "core/clock.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "support/io_pump.hpp"
#include "transport/wan/ice_probe_socket.hpp"
#include "transport/wan/stun_codec.hpp"

using nimbrel::testsupport::stepUntil;

using namespace nimbrel;
using namespace nimbrel::transport::wan;
using namespace std::chrono_literals;
using core::Bytes;
using Type = ICECandidate::CandidateType;
namespace asio = boost::asio;

namespace {

// A plain loopback UDP socket that the test drives by hand: a peer that answers or stays silent.
struct RawPeer {
    int fd = -1;
    std::uint16_t port = 0;

    RawPeer() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RawPeer() { ::close(fd); }
    RawPeer(const RawPeer&) = delete;

    struct Datagram {
        Bytes data;
        std::uint16_t fromPort;
    };
    std::vector<Datagram> drain() {
        std::vector<Datagram> out;
        for (;;) {
            std::uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return out;
            out.push_back({Bytes(buf, buf + n), ntohs(from.sin_port)});
        }
    }
    void sendTo(const Bytes& d, std::uint16_t to) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ICECandidate candidate(Type t = Type::host) const { return {t, "127.0.0.1", port}; }
};

std::vector<STUNCodec::TxID> requestIDs(const std::vector<RawPeer::Datagram>& ds) {
    std::vector<STUNCodec::TxID> out;
    for (const auto& d : ds) {
        if (!STUNCodec::isBindingRequest(d.data)) continue;
        if (auto h = STUNCodec::parseHeader(d.data)) out.push_back(h->txID);
    }
    return out;
}

// A TURN client double: allocation, permission and sends as the test wants them.
struct FakeRelay : ICERelayClient {
    std::optional<HostPort> allocation = HostPort{"203.0.113.9", 50000};
    bool allocationHangs = false;
    bool sendThrows = false;
    std::vector<std::string> permissions;
    std::mutex sendMutex;  // sends come from any thread, as the real client allows
    std::vector<std::pair<Bytes, HostPort>> sent;
    core::AsyncStream<Datagram> data;
    core::Once<bool> closedSignal;
    std::atomic<bool> closed{false};

    asio::awaitable<HostPort> allocate() override {
        if (allocationHangs) co_await closedSignal.wait();
        if (closed || !allocation) throw std::runtime_error("allocation failed");
        co_return *allocation;
    }
    asio::awaitable<void> createPermission(std::string host) override {
        permissions.push_back(host);
        co_return;
    }
    void send(core::ByteSpan d, std::string_view host, std::int64_t port) override {
        if (sendThrows) throw std::runtime_error("socket gone");
        if (closed) return;
        std::lock_guard lock(sendMutex);
        sent.push_back(
            {Bytes(d.begin(), d.end()), HostPort{std::string(host), static_cast<int>(port)}});
    }
    std::optional<core::AsyncStream<Datagram>> dataStream() override { return data; }
    void close() override {
        closed = true;
        closedSignal.resolve(true);
        data.finish();
    }

    std::vector<STUNCodec::TxID> requestIDs() const {
        std::vector<STUNCodec::TxID> out;
        for (const auto& [d, to] : sent)
            if (STUNCodec::isBindingRequest(d)) out.push_back(STUNCodec::parseHeader(d)->txID);
        return out;
    }
};

template <class T>
struct Result {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    std::optional<ICEError::Case> iceError() const {
        if (!error) return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const ICEError& e) {
            return e.kind;
        } catch (...) {
            return std::nullopt;
        }
    }
};

struct ICEAgentTest : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    std::vector<std::shared_ptr<ICEAgent>> agents;

    ICEAgentTest() { clock->attach(io); }
    ~ICEAgentTest() override {
        for (auto& a : agents) a->close();
        pump();
        clock->cancelAll();
        pump();
    }

    void pump() { clock->advance(0ms); }
    // Runs the io until `pred` holds (loopback datagrams take a moment); false after 5 s.
    template <class F>
    bool runUntil(F pred) {
        return stepUntil([this] { pump(); }, pred, 5s, 1ms);
    }
    // Lets loopback datagrams in flight arrive and be handled.
    void settle() {
        for (int i = 0; i < 20; ++i) {
            pump();
            std::this_thread::sleep_for(1ms);
        }
    }

    std::shared_ptr<ICEAgent> makeAgent(std::shared_ptr<FakeRelay> relay = nullptr) {
        ICEAgent::Config config;
        config.clock = clock;
        config.hostAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
        config.relayFactory = [relay](const HostPort&,
                                      const TurnCredentials&) -> std::shared_ptr<ICERelayClient> {
            return relay;
        };
        auto a = ICEAgent::create(io.get_executor(), config);
        agents.push_back(a);
        return a;
    }

    template <class T>
    std::shared_ptr<Result<T>> start(asio::awaitable<T> op) {
        auto r = std::make_shared<Result<T>>();
        asio::co_spawn(io, std::move(op), [r](std::exception_ptr e, T v) {
            r->done = true;
            if (e)
                r->error = e;
            else
                r->value = std::move(v);
        });
        return r;
    }

    // Gathers with no STUN/TURN server reachable: host candidates only.
    std::vector<ICECandidate> gatherHostOnly(const std::shared_ptr<ICEAgent>& a) {
        auto r = start(a->gatherCandidates("", 3478, TurnCredentials{}));
        EXPECT_TRUE(runUntil([&] { return r->done; }));
        EXPECT_FALSE(r->error);
        return r->value.value_or(std::vector<ICECandidate>{});
    }

    // The stream's next datagram; none at its end (or when nothing comes within 5 s).
    std::optional<Bytes> next(core::AsyncStream<Bytes>& s) {
        struct Out {
            bool done = false;
            std::optional<Bytes> value;
        };
        auto out = std::make_shared<Out>();
        asio::co_spawn(
            io,
            [s, out]() -> asio::awaitable<void> {
                out->value = co_await s.next();
                out->done = true;
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        if (!runUntil([&] { return out->done; })) return std::nullopt;
        return out->value;
    }
};

Bytes payload(int i) {
    return Bytes{0x51, 0x58, static_cast<std::uint8_t>(i), 0, 0, 0, 0, 0, 9};
}

}  // namespace

TEST_F(ICEAgentTest, TwoAgentsOverLoopbackReachAPathAndCarryDatagramsBothWays) {
    auto a = makeAgent();
    auto b = makeAgent();
    auto ca = gatherHostOnly(a);
    auto cb = gatherHostOnly(b);
    ASSERT_EQ(ca, (std::vector<ICECandidate>{{Type::host, "127.0.0.1", a->probePort()}}));
    ASSERT_EQ(cb.size(), 1u);

    auto pa = start(a->negotiate(ca, cb));
    auto pb = start(b->negotiate(cb, ca));
    // No virtual time passes: the first round of checks is enough.
    ASSERT_TRUE(runUntil([&] { return pa->done && pb->done; }));
    ASSERT_TRUE(pa->value) << core::errorText(pa->error);
    ASSERT_TRUE(pb->value) << core::errorText(pb->error);
    EXPECT_EQ(pa->value->pathType, core::PathType::direct);

    for (int i = 0; i < 5; ++i) pa->value->transmit(payload(i));
    for (int i = 0; i < 5; ++i) pb->value->transmit(payload(100 + i));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(next(pb->value->receive), payload(i));
        EXPECT_EQ(next(pa->value->receive), payload(100 + i));
    }

    // Closing ends the path's stream; transmit then sends nothing.
    a->close();
    pump();
    EXPECT_EQ(next(pa->value->receive), std::nullopt);
    pa->value->transmit(payload(7));
    settle();
    EXPECT_EQ(pb->value->receive.pending(), 0u);
}

TEST_F(ICEAgentTest, ADeadPairDoesNotHoldBackALiveOne) {
    auto a = makeAgent();
    auto b = makeAgent();
    auto ca = gatherHostOnly(a);
    auto cb = gatherHostOnly(b);
    RawPeer dead;  // ahead of the live pair in check order, never answers
    auto pa = start(a->negotiate(ca, {dead.candidate(), cb[0]}));
    auto pb = start(b->negotiate(cb, ca));
    ASSERT_TRUE(runUntil([&] { return pa->done; })) << "returned without waiting out the dead pair";
    ASSERT_TRUE(pa->value);
    pa->value->transmit(payload(1));
    ASSERT_TRUE(runUntil([&] { return pb->done; }));
    EXPECT_EQ(next(pb->value->receive), payload(1)) << "the path goes to the pair that answered";

    // The dead pair's check stopped with the win: no resends later.
    clock->advance(7s);
    EXPECT_EQ(requestIDs(dead.drain()).size(), 1u);
}

TEST_F(ICEAgentTest, ChecksAreResentOnScheduleAndFailAfterTheirWindow) {
    auto a = makeAgent();
    auto ca = gatherHostOnly(a);
    RawPeer silent;
    auto r = start(a->negotiate(ca, {silent.candidate()}));
    std::vector<STUNCodec::TxID> seen;
    const auto t0 = clock->now();
    auto at = [&](core::Duration d) {
        clock->advanceTo(t0 + d);
        settle();
        auto ids = requestIDs(silent.drain());
        seen.insert(seen.end(), ids.begin(), ids.end());
        return seen.size();
    };
    EXPECT_EQ(at(0ms), 1u);
    EXPECT_EQ(at(499ms), 1u);
    EXPECT_EQ(at(500ms), 2u);
    EXPECT_EQ(at(1499ms), 2u);
    EXPECT_EQ(at(1500ms), 3u);
    EXPECT_EQ(at(3500ms), 4u);
    EXPECT_EQ(at(5999ms), 4u);
    EXPECT_FALSE(r->done);
    EXPECT_EQ(at(6000ms), 4u);
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    EXPECT_EQ(r->iceError(), ICEError::Case::relayUnavailable);
    // One transaction, resent: an answer to any copy counts.
    for (const auto& id : seen) EXPECT_EQ(id, seen.front());
}

TEST_F(ICEAgentTest, DatagramsArrivingBeforeThePathAreDeliveredFirstUpToTheLimit) {
    auto a = makeAgent();
    auto ca = gatherHostOnly(a);
    RawPeer peer;
    auto r = start(a->negotiate(ca, {peer.candidate()}));
    ASSERT_TRUE(runUntil([&] { return !requestIDs(peer.drain()).empty(); }));
    // The peer already has its path and starts its handshake before answering our check (the
    // answer to our next resend is what opens our side). More than the limit arrive early.
    const int early = static_cast<int>(ICEAgent::kEarlyDatagramLimit) + 20;
    for (int i = 0; i < early; ++i) peer.sendTo(payload(i), a->probePort());
    settle();
    clock->advance(500ms);
    std::vector<STUNCodec::TxID> ids;
    ASSERT_TRUE(runUntil([&] {
        auto got = requestIDs(peer.drain());
        ids.insert(ids.end(), got.begin(), got.end());
        return !ids.empty();
    }));
    peer.sendTo(STUNCodec::bindingSuccess(ids.front()), a->probePort());
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    ASSERT_TRUE(r->value);
    peer.sendTo(payload(200), a->probePort());
    // The first ones are kept, in order; the overflow is dropped; later traffic follows.
    for (int i = 0; i < static_cast<int>(ICEAgent::kEarlyDatagramLimit); ++i)
        ASSERT_EQ(next(r->value->receive), payload(i)) << i;
    EXPECT_EQ(next(r->value->receive), payload(200));
    // A handshake datagram whose bytes 4 to 7 happen to be the STUN cookie is still data.
    const Bytes knockLike{'Q', 'X', 'G', '0', 0x21, 0x12, 0xA4, 0x42, 0, 1, 0,
                          0,   0,   0,   0,   0,    0,    0,    0,    0, 7};
    peer.sendTo(knockLike, a->probePort());
    EXPECT_EQ(next(r->value->receive), knockLike);
}

TEST_F(ICEAgentTest, APeersBindingRequestIsAnsweredAndTriggersACheckOfThatPair) {
    auto a = makeAgent();
    auto ca = gatherHostOnly(a);
    RawPeer peer;  // its NAT dropped our first check
    auto r = start(a->negotiate(ca, {peer.candidate()}));
    ASSERT_TRUE(runUntil([&] { return requestIDs(peer.drain()).size() == 1; }));

    const auto theirs = STUNCodec::randomTxID();
    peer.sendTo(STUNCodec::bindingRequest(theirs), a->probePort());
    std::vector<RawPeer::Datagram> got;
    ASSERT_TRUE(runUntil([&] {
        auto d = peer.drain();
        got.insert(got.end(), d.begin(), d.end());
        return got.size() >= 2;
    }));
    // The answer names the address we saw; our check goes out again at once, not at 0.5 s.
    ASSERT_TRUE(STUNCodec::isBindingSuccess(got[0].data));
    auto h = STUNCodec::parseHeader(got[0].data);
    EXPECT_EQ(h->txID, theirs);
    EXPECT_EQ(STUNCodec::xorAddr(h->attributes, STUNCodec::kAttrXorMappedAddress),
              (HostPort{"127.0.0.1", peer.port}));
    auto ours = requestIDs({got[1]});
    ASSERT_EQ(ours.size(), 1u);

    peer.sendTo(STUNCodec::bindingSuccess(ours[0]), a->probePort());
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    EXPECT_TRUE(r->value);
}

TEST_F(ICEAgentTest, ARequestFromAnUnannouncedAddressGetsACheckOfItsOwn) {
    auto a = makeAgent();
    auto ca = gatherHostOnly(a);
    RawPeer announced;  // what the peer told us; unreachable
    RawPeer mapped;     // where its requests really come from (its NAT's mapping)
    auto r = start(a->negotiate(ca, {announced.candidate()}));
    settle();
    mapped.sendTo(STUNCodec::bindingRequest(STUNCodec::randomTxID()), a->probePort());
    std::vector<STUNCodec::TxID> ids;
    ASSERT_TRUE(runUntil([&] {
        auto got = requestIDs(mapped.drain());
        ids.insert(ids.end(), got.begin(), got.end());
        return !ids.empty();
    }));
    mapped.sendTo(STUNCodec::bindingSuccess(ids[0]), a->probePort());
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    ASSERT_TRUE(r->value);
    EXPECT_EQ(r->value->pathType, core::PathType::directNAT);
    r->value->transmit(payload(3));
    settle();
    auto d = mapped.drain();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].data, payload(3));
}

TEST_F(ICEAgentTest, RequestsFromManyAddressesAreAllAnsweredButTriggerABoundedNumberOfChecks) {
    auto a = makeAgent();
    auto ca = gatherHostOnly(a);
    RawPeer announced;
    auto r = start(a->negotiate(ca, {announced.candidate()}));
    settle();
    std::vector<std::unique_ptr<RawPeer>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<RawPeer>());
        flood.back()->sendTo(STUNCodec::bindingRequest(STUNCodec::randomTxID()), a->probePort());
    }
    settle();
    std::size_t answered = 0, checked = 0;
    for (auto& p : flood) {
        auto d = p->drain();
        for (const auto& x : d) answered += STUNCodec::isBindingSuccess(x.data) ? 1 : 0;
        checked += requestIDs(d).empty() ? 0 : 1;
    }
    EXPECT_EQ(answered, flood.size());
    EXPECT_EQ(checked, ICEAgent::kTriggeredCheckLimit);
    clock->advance(6s);
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    EXPECT_EQ(r->iceError(), ICEError::Case::relayUnavailable);
}

TEST_F(ICEAgentTest, ServerReflexiveQueryIsResentAndNeedsItsOwnTransaction) {
    RawPeer server;
    auto a = makeAgent();
    auto r = start(a->gatherCandidates("127.0.0.1", server.port, TurnCredentials{}));
    std::vector<STUNCodec::TxID> ids;
    auto collect = [&] {
        auto got = requestIDs(server.drain());
        ids.insert(ids.end(), got.begin(), got.end());
    };
    ASSERT_TRUE(runUntil([&] {
        collect();
        return ids.size() == 1;
    }));
    clock->advance(500ms);
    ASSERT_TRUE(runUntil([&] {
        collect();
        return ids.size() == 2;
    }));
    EXPECT_EQ(ids[0], ids[1]);
    // An answer to another transaction is no answer.
    server.sendTo(STUNCodec::bindingSuccess(STUNCodec::randomTxID(), HostPort{"198.51.100.1", 1}),
                  a->probePort());
    settle();
    EXPECT_FALSE(r->done);
    server.sendTo(STUNCodec::bindingSuccess(ids[0], HostPort{"198.51.100.7", 40000}),
                  a->probePort());
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    ASSERT_TRUE(r->value);
    EXPECT_EQ(*r->value, (std::vector<ICECandidate>{{Type::host, "127.0.0.1", a->probePort()},
                                                    {Type::srflx, "198.51.100.7", 40000}}));
}

TEST_F(ICEAgentTest, GatheringWithoutAnswersOrAllocationIsEmptyButNotAnError) {
    RawPeer silentServer;
    auto relay = std::make_shared<FakeRelay>();
    relay->allocationHangs = true;
    ICEAgent::Config config;
    config.clock = clock;
    config.hostAddresses = [] { return std::vector<std::string>{}; };
    config.relayFactory = [relay](const HostPort& server, const TurnCredentials&) {
        EXPECT_EQ(server.host, "127.0.0.1");
        return relay;
    };
    auto a = ICEAgent::create(io.get_executor(), config);
    agents.push_back(a);
    auto r = start(a->gatherCandidates("127.0.0.1", silentServer.port, TurnCredentials{}));
    pump();
    clock->advance(ICEAgent::kServerReflexiveWait);
    pump();
    EXPECT_FALSE(r->done) << "waiting for the allocation";
    EXPECT_EQ(requestIDs(silentServer.drain()).size(), 3u);
    clock->advance(ICEAgent::kAllocateWait);
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    ASSERT_TRUE(r->value) << core::errorText(r->error);
    EXPECT_TRUE(r->value->empty());
    EXPECT_TRUE(relay->closed) << "an allocation that never came is closed, not left open";
}

TEST_F(ICEAgentTest, FailedAllocationIsClosedAndLeavesNoRelayFallback) {
    auto relay = std::make_shared<FakeRelay>();
    relay->allocation.reset();
    auto a = makeAgent(relay);
    auto ca = gatherHostOnly(a);
    EXPECT_EQ(ca.size(), 1u);
    EXPECT_TRUE(relay->closed);
    auto r = start(a->negotiate(ca, {}));
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    EXPECT_EQ(r->iceError(), ICEError::Case::relayUnavailable);
}

TEST_F(ICEAgentTest, EmptyRemoteListWithAnAllocationFailsAtOnceAndClosesTheTurnClient) {
    auto relay = std::make_shared<FakeRelay>();
    auto a = makeAgent(relay);
    auto ca = gatherHostOnly(a);
    ASSERT_EQ(ca.back(), (ICECandidate{Type::relay, "203.0.113.9", 50000}));
    EXPECT_FALSE(relay->closed);
    auto r = start(a->negotiate(ca, {}));
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    EXPECT_EQ(r->iceError(), ICEError::Case::noWorkingPair);
    EXPECT_TRUE(relay->closed) << "a failed attempt closes its TURN client";
}

struct RelayPathTest : ICEAgentTest {
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
    std::shared_ptr<ICEAgent> a = makeAgent(relay);
    std::vector<ICECandidate> ca = gatherHostOnly(a);
    // The peer offers only a relayed candidate, so the relay check runs at once.
    ICECandidate peer{Type::relay, "198.51.100.20", 61000};
    HostPort peerAddr{"198.51.100.20", 61000};

    void fromPeer(Bytes d) { relay->data.yield({peerAddr, std::move(d)}); }
};

TEST_F(RelayPathTest, CheckThroughTheRelayBuildsAPathAndKeepsEarlyData) {
    auto r = start(a->negotiate(ca, {peer}));
    ASSERT_TRUE(runUntil([&] { return relay->requestIDs().size() == 1; }));
    EXPECT_EQ(relay->permissions, std::vector<std::string>{"198.51.100.20"});
    EXPECT_EQ(relay->sent[0].second, peerAddr);

    // The peer's check arrives: answered, and ours goes again at once.
    const auto theirs = STUNCodec::randomTxID();
    fromPeer(STUNCodec::bindingRequest(theirs));
    pump();
    ASSERT_EQ(relay->sent.size(), 3u);
    EXPECT_EQ(STUNCodec::parseHeader(relay->sent[1].first)->txID, theirs);
    EXPECT_TRUE(STUNCodec::isBindingSuccess(relay->sent[1].first));
    EXPECT_EQ(relay->requestIDs().size(), 2u);

    // The peer's handshake starts before our check is answered.
    fromPeer(payload(1));
    fromPeer(Bytes{1, 2, 3});  // shorter than a STUN header: data
    fromPeer(STUNCodec::bindingSuccess(STUNCodec::randomTxID()));  // not ours: dropped
    pump();
    EXPECT_FALSE(r->done);
    fromPeer(STUNCodec::bindingSuccess(relay->requestIDs()[0]));
    fromPeer(payload(2));
    fromPeer(STUNCodec::bindingSuccess(relay->requestIDs()[0]));  // STUN after the check: dropped
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    ASSERT_TRUE(r->value) << core::errorText(r->error);
    EXPECT_EQ(r->value->pathType, core::PathType::relay);
    EXPECT_EQ(next(r->value->receive), payload(1));
    EXPECT_EQ(next(r->value->receive), (Bytes{1, 2, 3}));
    EXPECT_EQ(next(r->value->receive), payload(2));

    // No resend once the check succeeded.
    const auto checks = relay->requestIDs().size();
    clock->advance(4s);
    EXPECT_EQ(relay->requestIDs().size(), checks);
}

TEST_F(RelayPathTest, RelayedSendsLeaveInTheOrderTheyWereHandedOver) {
    auto r = start(a->negotiate(ca, {peer}));
    ASSERT_TRUE(runUntil([&] { return relay->requestIDs().size() == 1; }));
    fromPeer(STUNCodec::bindingSuccess(relay->requestIDs()[0]));
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    ASSERT_TRUE(r->value);
    const auto before = relay->sent.size();
    // From several threads at once, each thread's datagrams in its own order.
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i)
                r->value->transmit(Bytes{0x17, static_cast<std::uint8_t>(t),
                                         static_cast<std::uint8_t>(i >> 8),
                                         static_cast<std::uint8_t>(i)});
        });
    for (auto& t : senders) t.join();
    std::array<int, 3> last{-1, -1, -1};
    ASSERT_EQ(relay->sent.size() - before, 900u);
    for (std::size_t i = before; i < relay->sent.size(); ++i) {
        const auto& d = relay->sent[i].first;
        const int n = (d[2] << 8) | d[3];
        EXPECT_EQ(n, last[d[1]] + 1);
        last[d[1]] = n;
        EXPECT_EQ(relay->sent[i].second, peerAddr);
    }
    a->close();
    pump();
    r->value->transmit(Bytes{1});
    EXPECT_EQ(relay->sent.size() - before, 900u) << "the TURN client is closed with the agent";
}

TEST_F(RelayPathTest, UnansweredRelayCheckIsResentThenFailsAfterItsWaitAndClosesEverything) {
    auto r = start(a->negotiate(ca, {peer}));
    ASSERT_TRUE(runUntil([&] { return relay->requestIDs().size() == 1; }));
    const auto t0 = clock->now();
    clock->advanceTo(t0 + 3500ms);
    EXPECT_EQ(relay->requestIDs().size(), 4u);
    clock->advanceTo(t0 + ICEAgent::kRelayCheckWait - 1ms);
    EXPECT_FALSE(r->done);
    clock->advanceTo(t0 + ICEAgent::kRelayCheckWait);
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    EXPECT_EQ(r->iceError(), ICEError::Case::noWorkingPair);
    EXPECT_TRUE(relay->closed);
}

TEST_F(RelayPathTest, AFailingRelaySendIsLoggedNotLost) {
    core::log::CaptureSink sink;
    relay->sendThrows = true;
    auto r = start(a->negotiate(ca, {peer}));
    ASSERT_TRUE(
        runUntil([&] { return sink.contains("[ICEAgent] relay check failed: socket gone"); }));
    clock->advance(ICEAgent::kRelayCheckWait);
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    EXPECT_EQ(r->iceError(), ICEError::Case::noWorkingPair);
}

TEST_F(ICEAgentTest, CancelledNegotiationClosesTheAgent) {
    auto relay = std::make_shared<FakeRelay>();
    auto a = makeAgent(relay);
    auto ca = gatherHostOnly(a);
    RawPeer silent;
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, a->negotiate(ca, {silent.candidate()}),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, ICEPath) {
                       done = true;
                       error = e;
                   }));
    ASSERT_TRUE(runUntil([&] { return !requestIDs(silent.drain()).empty(); }));
    cancel.emit(asio::cancellation_type::all);
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_TRUE(error);
    EXPECT_TRUE(relay->closed);
    // The probe socket is gone: a request to its port gets no answer.
    silent.sendTo(STUNCodec::bindingRequest(STUNCodec::randomTxID()), a->probePort());
    clock->advance(6s);
    settle();
    EXPECT_TRUE(silent.drain().empty());
}

TEST(ICEProbeSocketTest, CloseFromAnotherThreadEndsTheLoopBeforeTheDescriptorGoes) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto sock = ICEProbeSocket::open(asio::make_strand(io));
    ASSERT_TRUE(sock);
    std::atomic<int> received{0};
    sock->start([&](core::ByteSpan, const ICEProbeSocket::Endpoint&) { ++received; });
    RawPeer peer;
    const auto to = *ICEAgent::makeEndpoint("127.0.0.1", peer.port);
    // Senders on several threads while the socket closes under them.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
            while (!stop) sock->sendTo(payload(1), to);
        });
    peer.sendTo(payload(2), sock->port());
    for (int i = 0; i < 2000 && received == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(received, 1);
    sock->close();
    for (int i = 0; i < 2000 && !sock->isClosed(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(sock->isClosed());
    peer.drain();
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(peer.drain().empty()) << "nothing leaves after close";
    stop = true;
    for (auto& t : senders) t.join();
    guard.reset();
    io.stop();
    runner.join();
}

TEST_F(ICEAgentTest, AReaderThatFallsBehindLosesTheNewestDatagramsNotMemory) {
    auto a = makeAgent();
    auto b = makeAgent();
    auto ca = gatherHostOnly(a);
    auto cb = gatherHostOnly(b);
    auto pa = start(a->negotiate(ca, cb));
    auto pb = start(b->negotiate(cb, ca));
    ASSERT_TRUE(runUntil([&] { return pa->done && pb->done && pa->value && pb->value; }));
    const int flood = static_cast<int>(ICEAgent::kReceiveQueueLimit) + 300;
    for (int i = 0; i < flood; ++i) pa->value->transmit(payload(i % 200));
    ASSERT_TRUE(
        runUntil([&] { return pb->value->receive.pending() == ICEAgent::kReceiveQueueLimit; }));
    settle();
    EXPECT_EQ(pb->value->receive.pending(), ICEAgent::kReceiveQueueLimit);
    EXPECT_EQ(next(pb->value->receive), payload(0)) << "the oldest are kept";
}

TEST_F(RelayPathTest, RelayedDataIsBoundedBeforeAndAfterTheCheck) {
    auto r = start(a->negotiate(ca, {peer}));
    ASSERT_TRUE(runUntil([&] { return relay->requestIDs().size() == 1; }));
    for (int i = 0; i < 100; ++i) fromPeer(payload(i));
    fromPeer(STUNCodec::bindingSuccess(relay->requestIDs()[0]));
    ASSERT_TRUE(runUntil([&] { return r->done; }));
    ASSERT_TRUE(r->value);
    EXPECT_EQ(r->value->receive.pending(), ICEAgent::kEarlyDatagramLimit);
    for (std::size_t i = 0; i < ICEAgent::kReceiveQueueLimit + 100; ++i) fromPeer(payload(7));
    pump();
    EXPECT_EQ(r->value->receive.pending(), ICEAgent::kReceiveQueueLimit);
    EXPECT_EQ(next(r->value->receive), payload(0));
}

// Every probe socket gets a port of its own: two agents sharing one would answer each other's
// checks from the wrong socket.
TEST(ICEProbeSocketTest, EphemeralPortsAreNeverShared) {
    boost::asio::io_context io;
    std::vector<std::shared_ptr<ICEProbeSocket>> sockets;
    std::set<std::uint16_t> ports;
    for (int i = 0; i < 400; ++i) {
        auto s = ICEProbeSocket::open(io.get_executor());
        ASSERT_TRUE(s);
        EXPECT_TRUE(ports.insert(s->port()).second) << "port " << s->port() << " handed out twice";
        sockets.push_back(std::move(s));
    }
    for (auto& s : sockets) s->close();
    io.run();
}
