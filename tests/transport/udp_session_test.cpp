/*
 * Drives UDPSession on a virtual clock and checks ordering, acknowledgement, resending, queue
 * limits, replay handling, time-outs and closing. In SessionPair each session's send callback
 * stores sealed datagrams in its End, and the test hands chosen ones to the peer with
 * injectReceive or moves them all with exchange(). Handlers and timers run only when the test
 * advances the clock or polls the context, so a send or an injection needs a pump before its
 * effect is checked. The LossInjector tests check the drop patterns, then connect two sessions
 * through an injector that loses datagrams in both directions.
 */
#include "transport/udp_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <limits>

#include "client/loss_injector.hpp"
#include "core/clock.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/binary_coder.hpp"
#include "protocol/control_message.hpp"
#include "protocol/packet.hpp"

using namespace nimbrel;
using namespace nimbrel::transport;
using namespace std::chrono_literals;
using core::Bytes;
using protocol::Channel;
using protocol::PacketFlags;

namespace nimbrel::transport {
// Starts every sequence number of a session just below the wrap.
struct UDPSessionTestAccess {
    // Only reliable channels have a sender and a receiver object, hence the null checks. Nonces
    // are left alone. Two sessions that talk to each other need the same value, or the receiver
    // waits for a number that isn't coming.
    static void startSequencesAt(UDPSession& s, std::uint16_t seq) {
        for (std::size_t i = 0; i < UDPSession::kChannels; ++i) {
            if (s.reliableSenders_[i]) s.reliableSenders_[i]->nextSeq = seq;
            if (s.reliableReceivers_[i]) s.reliableReceivers_[i]->expectedSeq = seq;
            s.unreliableSeqs_[i] = seq;
        }
    }
    // Moves the sender alone, so the peer's expected number no longer matches. The channel must be
    // a reliable one, as the pointer is not checked.
    static void setSenderSeq(UDPSession& s, protocol::Channel c, std::uint16_t seq) {
        s.reliableSenders_[UDPSession::index(c)]->nextSeq = seq;
    }
};
}  // namespace nimbrel::transport

namespace {

// The first key given to create() seals what a session sends and the second opens what it
// receives. A test that opens B's datagrams itself therefore uses kKeyBA.
const std::array<std::uint8_t, 32> kKeyAB{1, 2, 3, 4, 5, 6, 7, 8};
const std::array<std::uint8_t, 32> kKeyBA{9, 9, 9, 9, 9};

struct Received {
    Channel channel;
    Bytes payload;
    bool operator==(const Received&) const = default;
};

// One end of a session whose datagrams the test carries by hand.
struct End {
    std::shared_ptr<UDPSession> session;
    std::vector<Bytes> sent;
    std::vector<Received> received;
    std::vector<std::optional<TransportError>> disconnects;

    // The handlers capture this, so an End must stay at its address for as long as its session can
    // call them.
    void start() {
        session->start(
            [this](Channel c, Bytes p) {
                received.push_back({c, std::move(p)});
            },
            [this](std::optional<TransportError> e) { disconnects.push_back(e); });
    }
    std::vector<Bytes> payloadsOn(Channel c) const {
        std::vector<Bytes> out;
        for (const auto& r : received)
            if (r.channel == c) out.push_back(r.payload);
        return out;
    }
};

// The header can be read without a key. The datagram must hold a valid one, as the parse result is
// dereferenced unchecked.
protocol::PacketHeader headerOf(const Bytes& d) {
    return *protocol::PacketHeader::parse(d);
}

struct SessionPair : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    End a, b;

    // Both ends share session ID 7 and hold the keys in opposite order. A's nonces start at 0 and
    // B's at 1000, so the tests can state A's nonces outright.
    SessionPair() {
        clock->attach(io);
        a.session = UDPSession::create(
            io.get_executor(), clock, 7, kKeyAB, kKeyBA, 0,
            [this](core::ByteSpan d) { a.sent.emplace_back(d.begin(), d.end()); });
        b.session = UDPSession::create(
            io.get_executor(), clock, 7, kKeyBA, kKeyAB, 1000,
            [this](core::ByteSpan d) { b.sent.emplace_back(d.begin(), d.end()); });
    }
    // Closing posts the disconnect handlers, and the pump runs them while the vectors they write
    // to still exist.
    ~SessionPair() override {
        a.session->close();
        b.session->close();
        pump();
    }
    // Advancing by zero runs what is ready without letting time pass, so timers set for later stay
    // asleep.
    void pump() { clock->advance(0ms); }
    void startBoth() {
        a.start();
        b.start();
        pump();
    }
    // Hands every datagram sent so far to the other side, both ways, until quiet.
    void exchange() {
        // Both lists are taken before anything is injected, because the replies land in the same
        // vectors and belong to the next round. One send takes a round for the data, a round for
        // the acknowledgement and a third that finds both lists empty. The limit stops two
        // sessions that keep answering each other.
        for (int round = 0; round < 100; ++round) {
            auto fromA = std::move(a.sent);
            auto fromB = std::move(b.sent);
            a.sent.clear();
            b.sent.clear();
            if (fromA.empty() && fromB.empty()) return;
            for (auto& d : fromA) b.session->injectReceive(d);
            for (auto& d : fromB) a.session->injectReceive(d);
            pump();
        }
    }
};

}  // namespace

TEST_F(SessionPair, ReliableAndUnreliableRoundTrip) {
    startBoth();
    a.session->send(Bytes{1}, Channel::control);
    a.session->send(Bytes{2}, Channel::input);
    a.session->send(Bytes{3}, Channel::bulk);
    a.session->send(Bytes{4}, Channel::video);
    a.session->send(Bytes{5}, Channel::audio);
    pump();
    ASSERT_EQ(a.sent.size(), 5u);
    // One nonce counter serves every channel of a session: five sends on five channels take 0 to
    // 4.
    EXPECT_EQ(headerOf(a.sent[0]).nonce, 0u);
    EXPECT_EQ(headerOf(a.sent[4]).nonce, 4u);
    EXPECT_EQ(headerOf(a.sent[0]).flags, PacketFlags::sequenced);
    exchange();
    EXPECT_EQ(b.received, (std::vector<Received>{{Channel::control, {1}},
                                                 {Channel::input, {2}},
                                                 {Channel::bulk, {3}},
                                                 {Channel::video, {4}},
                                                 {Channel::audio, {5}}}));
    // The three acknowledgements cleared A's in-flight packets: nothing is resent.
    clock->advance(3s);
    for (const auto& d : a.sent) EXPECT_NE(headerOf(d).flags, PacketFlags::sequenced) << "resent";
}

TEST_F(SessionPair, FullWindowQueuesInOrderWithoutSpendingANonce) {
    startBoth();
    for (int i = 0; i < 70; ++i)
        a.session->send(Bytes{static_cast<std::uint8_t>(i)}, Channel::input);
    a.session->send(Bytes{99}, Channel::video);
    pump();
    // 64 input packets fill the window and 6 wait, while video has no window and passes them: 64 +
    // 1 = 65 datagrams. A payload takes its nonce when it is sealed, not when it is queued, so
    // video gets 64.
    ASSERT_EQ(a.sent.size(), 65u);
    EXPECT_EQ(headerOf(a.sent[64]).channel, Channel::video);
    EXPECT_EQ(headerOf(a.sent[64]).nonce, 64u) << "the waiting payloads spent no nonce";
    EXPECT_EQ(a.session->pendingCount(Channel::input), 6u);
    // The acknowledgements make room: the waiting six follow, and all 70 arrive in order.
    exchange();
    EXPECT_EQ(a.session->pendingCount(Channel::input), 0u);
    const auto got = b.payloadsOn(Channel::input);
    ASSERT_EQ(got.size(), 70u);
    for (int i = 0; i < 70; ++i) EXPECT_EQ(got[i], Bytes{static_cast<std::uint8_t>(i)});
}

// Behind a full window a newer cursor position or display list replaces the waiting one (and
// goes to the end of the queue); everything else waits in order.
TEST_F(SessionPair, WaitingPositionsAndDisplayListsCoalesce) {
    startBoth();
    const auto encode = [](const protocol::ControlMessage& m) {
        return protocol::BinaryEncoder::encode(m);
    };
    using M = protocol::ControlMessage;
    // Fills the window, so that everything sent after this has to wait and can be coalesced.
    for (int i = 0; i < 64; ++i)
        a.session->send(Bytes{static_cast<std::uint8_t>(i)}, Channel::control);
    // Both descriptors have the same ID and differ in size, which shows which of the two lists
    // survived.
    const protocol::DisplayDescriptor one{1, 800, 600, 60, "a"}, two{1, 1024, 768, 60, "a"};
    const std::vector<Bytes> queued{
        encode(M::cursorPosition{0.1f, 0.1f, 1}),
        encode(M::displaysChanged{{one}}),
        encode(M::cursorVisibility{true}),
        encode(M::cursorPosition{0.2f, 0.2f, 1}),
        encode(M::pong{7, 1, 2}),
        encode(M::displaysChanged{{two}}),
        encode(M::cursorPosition{0.3f, 0.3f, 1}),
        Bytes{},
        Bytes{},
    };
    for (const auto& q : queued) a.session->send(q, Channel::control);
    pump();
    // Of nine payloads, positions 0 and 3 give way to 6, list 1 gives way to 5, and the two empty
    // ones become one: 9 - 2 - 1 - 1 = 5.
    EXPECT_EQ(a.session->pendingCount(Channel::control), 5u);
    exchange();
    auto got = b.payloadsOn(Channel::control);
    ASSERT_EQ(got.size(), 64u + 5u);
    got.erase(got.begin(), got.begin() + 64);
    EXPECT_EQ(got, (std::vector<Bytes>{queued[2], queued[4], queued[5], queued[6], Bytes{}}));
}

// A peer that keeps sending but never acknowledges: the queue reaches its bound and the session
// ends with a reason that says so; its last word still leaves, once, past the full window.
TEST_F(SessionPair, QueueOverflowEndsTheSessionAndTheLastWordStillLeaves) {
    startBoth();
    const Bytes chunk(1000, 0x5A);
    std::size_t sends = 0;
    // Time stands still in this loop, so neither a resend nor the idle time-out can end the
    // session first. Pumping after each send makes the count stop at the very send that overflowed
    // the queue; the 10000 only bounds a failing run.
    while (a.disconnects.empty() && sends < 10000) {
        a.session->send(chunk, Channel::control);
        pump();
        ++sends;
    }
    pump();
    ASSERT_EQ(a.disconnects.size(), 1u);
    ASSERT_TRUE(a.disconnects[0]);
    EXPECT_EQ(a.disconnects[0]->kind, TransportError::Case::sendQueueOverflow);
    const std::string why = a.disconnects[0]->what();
    EXPECT_NE(why.find("control messages are not acknowledged"), std::string::npos) << why;
    EXPECT_NE(why.find("wait behind 64 unacknowledged"), std::string::npos) << why;
    // 64 sends fill the window, the queue then takes as many as fit when each counts as 1000 bytes
    // plus the overhead, and one more goes over the limit.
    EXPECT_EQ(sends,
              64 + UDPSession::pendingLimitControl / (1000 + UDPSession::pendingOverhead) + 1);
    EXPECT_EQ(a.session->pendingCount(Channel::control), 0u) << "the queue is let go";

    a.sent.clear();
    a.session->send(chunk, Channel::control);  // the session is ending: nothing more is carried
    a.session->sendLastWord(Bytes{42}, Channel::control);
    pump();
    ASSERT_EQ(a.sent.size(), 1u);
    // The window used sequence numbers 0 to 63, and the queued payloads were dropped before taking
    // one. The last word therefore gets 64 and leaves no gap in front of it for the peer.
    const auto h = headerOf(a.sent[0]);
    EXPECT_EQ(h.channel, Channel::control);
    EXPECT_EQ(h.sequence, 64) << "the sequence number after the window";
    clock->advance(5s);
    EXPECT_EQ(a.disconnects.size(), 1u) << "told once";
}

TEST_F(SessionPair, OversizedPayloadSpendsNonceAndVideoSequence) {
    startBoth();
    // The largest payload is 1168 bytes, 1200 with the 32 of overhead. The five sends take nonces
    // 0 to 4, and those with nonces 1 and 3 are dropped. Video numbers its dropped payload too, so
    // 0 and 2 go out; control does not, because the receiver would wait forever for a number that
    // was never sent.
    a.session->send(Bytes(10), Channel::video);
    a.session->send(Bytes(1169), Channel::video);
    a.session->send(Bytes(1168), Channel::video);
    a.session->send(Bytes(1169), Channel::control);
    a.session->send(Bytes(1), Channel::control);
    pump();
    ASSERT_EQ(a.sent.size(), 3u);
    EXPECT_EQ(headerOf(a.sent[1]).sequence, 2);
    EXPECT_EQ(headerOf(a.sent[1]).nonce, 2u);
    EXPECT_EQ(a.sent[1].size(), 1200u);
    EXPECT_EQ(headerOf(a.sent[2]).sequence, 0) << "reliable sequence unchanged by the drop";
    EXPECT_EQ(headerOf(a.sent[2]).nonce, 4u);
    exchange();
    // B sees video 0 and 2 and counts the gap: one of three is lost.
    EXPECT_DOUBLE_EQ(b.session->lossRate(Channel::video), 1.0 / 3.0);
    EXPECT_EQ(b.session->lossRate(Channel::control), 0);
}

TEST_F(SessionPair, KeepaliveThenIdleTimeoutOnce) {
    startBoth();
    clock->advance(5s);
    ASSERT_EQ(a.sent.size(), 1u);
    EXPECT_EQ(headerOf(a.sent[0]).channel, Channel::control);
    EXPECT_EQ(a.sent[0].size(), 32u) << "empty control payload";
    // Delivered to the peer as an empty control payload.
    b.session->injectReceive(a.sent[0]);
    pump();
    EXPECT_EQ(b.received, (std::vector<Received>{{Channel::control, {}}}));
    EXPECT_TRUE(a.disconnects.empty());

    // A datagram that fails to open does not keep A alive.
    auto forged = b.sent.back();
    // Flipping a bit in the last byte leaves the header readable but makes authentication fail.
    forged.back() ^= 1;
    // The forged datagram arrives at 5 + 20 = 25 s. If it counted as a sign of life, the limit
    // would move to 55 s; instead A is still up at 29 s and ends at 30 s.
    clock->advance(20s);
    a.session->injectReceive(forged);
    clock->advance(4s);
    EXPECT_TRUE(a.disconnects.empty());
    clock->advance(1s);
    ASSERT_EQ(a.disconnects.size(), 1u);
    EXPECT_EQ(a.disconnects[0], TransportError(TransportError::Case::idleTimeout));
    // The virtual clock starts at one hour, so the difference is the time this test has used.
    EXPECT_EQ(clock->now() - (core::TimePoint{} + 1h), 30s);
    a.session->close();
    pump();
    EXPECT_EQ(a.disconnects.size(), 1u) << "close() after the time-out does not call again";
}

TEST_F(SessionPair, AuthenticatedDatagramPostponesIdleTimeout) {
    startBoth();
    clock->advance(25s);
    b.session->send(Bytes{1}, Channel::video);
    pump();
    // This arrives at 25 s and moves the limit from 30 s to 55 s: nothing has happened at 35 s,
    // and the session ends at 55 s. B's keep-alives are in the same list, so back() picks out the
    // video datagram.
    a.session->injectReceive(b.sent.back());
    clock->advance(10s);
    EXPECT_TRUE(a.disconnects.empty());
    clock->advance(20s);
    EXPECT_EQ(a.disconnects.size(), 1u);
}

TEST_F(SessionPair, LostFirstPacketIsRetransmittedAndBothDelivered) {
    startBoth();
    a.session->send(Bytes{0}, Channel::bulk);
    a.session->send(Bytes{1}, Channel::bulk);
    pump();
    ASSERT_EQ(a.sent.size(), 2u);
    // Packet 1 arrives ahead of packet 0. B holds it back and stays silent, since a cumulative
    // acknowledgement has nothing delivered to name yet.
    b.session->injectReceive(a.sent[1]);
    pump();
    EXPECT_TRUE(b.received.empty());
    EXPECT_TRUE(b.sent.empty()) << "no acknowledgement before the first delivery";
    a.sent.clear();
    clock->advance(1s);  // initial rto
    ASSERT_EQ(a.sent.size(), 2u) << "both unacknowledged packets are resent";
    // Packet 0 closes the gap and releases the held packet 1 as well, so one injection gives two
    // deliveries and a single acknowledgement that names packet 1.
    b.session->injectReceive(a.sent[0]);
    pump();
    EXPECT_EQ(b.payloadsOn(Channel::bulk), (std::vector<Bytes>{{0}, {1}}));
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(headerOf(b.sent[0]).flags, PacketFlags::ack);
    auto ack = protocol::Packet::open(b.sent[0], kKeyBA);
    EXPECT_EQ(ack.plaintext, (Bytes{0, 1, 0, 0, 0, 0}));
}

TEST_F(SessionPair, ReplayedDataIsAcknowledgedButNotDelivered) {
    startBoth();
    a.session->send(Bytes{1}, Channel::input);
    a.session->send(Bytes{2}, Channel::video);
    pump();
    // Copies are kept because exchange() empties A's list.
    auto data = a.sent[0];
    auto video = a.sent[1];
    exchange();
    ASSERT_EQ(b.received.size(), 2u);
    // The repeated reliable datagram is acknowledged again, since a sender that missed the first
    // acknowledgement would otherwise go on resending. The repeated video draws no answer, so
    // exactly one datagram leaves B.
    b.session->injectReceive(data);
    b.session->injectReceive(video);
    pump();
    EXPECT_EQ(b.received.size(), 2u);
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(headerOf(b.sent[0]).flags, PacketFlags::ack);

    // 65536 packets later the channel expects sequence number 0 again: the replayed datagram
    // would be next in line, and only its nonce gives it away.
    UDPSessionTestAccess::startSequencesAt(*b.session, 0);
    b.session->injectReceive(data);
    pump();
    EXPECT_EQ(b.received.size(), 2u);
}

TEST_F(SessionPair, ReplayedAcknowledgementDoesNotClearANewerPacket) {
    startBoth();
    a.session->send(Bytes{1}, Channel::input);  // seq 0
    pump();
    b.session->injectReceive(a.sent[0]);
    pump();
    const Bytes oldAck = b.sent.back();  // cumulative ack 0
    a.session->injectReceive(oldAck);
    pump();
    // A packet whose sequence number the old ack covers in serial order (0 - 65000 < 0x8000).
    UDPSessionTestAccess::setSenderSeq(*a.session, Channel::input, 65000);
    // Modulo 65536, 0 - 65000 is 536, which is below 32768, so by number alone acknowledgement 0
    // lies ahead of 65000 and would clear this packet. It has to be refused for having been
    // received once already.
    a.session->send(Bytes{3}, Channel::input);
    pump();
    a.sent.clear();
    a.session->injectReceive(oldAck);
    // One second is enough for the resend timer, so a packet still in flight shows up in A's list
    // again.
    clock->advance(1s);
    ASSERT_FALSE(a.sent.empty()) << "the packet is still in flight";
    EXPECT_EQ(protocol::Packet::open(a.sent[0], kKeyAB).plaintext, (Bytes{3}));
}

TEST_F(SessionPair, SequenceWrapOnEveryChannel) {
    // Both ends are moved before they start. Payloads 0 to 5 take numbers 65530 to 65535, payload
    // 6 takes 0 and payload 19 takes 13.
    UDPSessionTestAccess::startSequencesAt(*a.session, 65530);
    UDPSessionTestAccess::startSequencesAt(*b.session, 65530);
    startBoth();
    const Channel all[] = {Channel::control, Channel::video, Channel::audio, Channel::input,
                           Channel::bulk};
    for (int i = 0; i < 20; ++i) {
        for (Channel c : all) a.session->send(Bytes{static_cast<std::uint8_t>(i)}, c);
        pump();
        exchange();
    }
    for (Channel c : all) {
        auto got = b.payloadsOn(c);
        ASSERT_EQ(got.size(), 20u) << int(c);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], (Bytes{static_cast<std::uint8_t>(i)}));
    }
    // A gap computed without the wrap would show up here as loss.
    EXPECT_EQ(b.session->lossRate(Channel::video), 0);
    // Nothing left unacknowledged.
    a.sent.clear();
    clock->advance(2s);
    // The last round went out as number 13, so a resend of it would be caught here.
    for (const auto& d : a.sent) EXPECT_EQ(headerOf(d).sequence, 0) << "no retransmission";
}

TEST_F(SessionPair, CloseCallsOnDisconnectOnceAndSilencesSends) {
    int calls = 0;
    // A deliberate close reports no error, unlike a time-out or an overflow. The handler refers to
    // a local, so the session has to be closed before the test returns.
    a.session->start([](Channel, Bytes) {},
                     [&](std::optional<TransportError> e) {
                         ++calls;
                         EXPECT_FALSE(e);
                         a.session->close();  // re-entrant close finds nothing to call
                     });
    pump();
    a.session->close();
    pump();
    EXPECT_EQ(calls, 1);
    a.session->send(Bytes{1}, Channel::control);
    a.session->send(Bytes{1}, Channel::video);
    // 40 s is past both the 5 s keep-alive and the 30 s idle limit, so any timer left running
    // would show itself.
    clock->advance(40s);
    EXPECT_TRUE(a.sent.empty()) << "no sends, keep-alives or retransmissions after close";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(clock->pendingTimers(), 0u) << "the closed session keeps no timer armed";
}

TEST(UDPSession, NonceCounterThatWouldWrapClosesTheSession) {
    boost::asio::io_context io;
    auto clock = std::make_shared<core::VirtualClock>();
    clock->attach(io);
    std::vector<Bytes> sent;
    // The first send takes the maximum minus one. The second would take the maximum, after which
    // the counter wraps, and repeating a nonce under one key breaks ChaCha20-Poly1305. The session
    // closes instead, without an error, and the later sends produce nothing.
    auto s = UDPSession::create(io.get_executor(), clock, 3, kKeyAB, kKeyBA,
                                std::numeric_limits<std::uint64_t>::max() - 1,
                                [&](core::ByteSpan d) { sent.emplace_back(d.begin(), d.end()); });
    std::vector<std::optional<TransportError>> disconnects;
    s->start([](Channel, Bytes) {}, [&](auto e) { disconnects.push_back(e); });
    s->send(Bytes{1}, Channel::video);
    s->send(Bytes{2}, Channel::video);
    s->send(Bytes{3}, Channel::control);
    clock->advance(0ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(headerOf(sent[0]).nonce, std::numeric_limits<std::uint64_t>::max() - 1);
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_FALSE(disconnects[0]);
}

TEST_F(SessionPair, NewEarlierDeadlineWakesTheRetransmitTimer) {
    startBoth();
    a.session->send(Bytes{0}, Channel::bulk);  // due at 1 s (initial rto)
    a.session->send(Bytes{1}, Channel::bulk);  // due at 1 s, never arrives
    pump();
    clock->advance(100ms);  // by now the loop sleeps until packet 1 is due
    // Only packet 0 is delivered, so its acknowledgement gives a round-trip sample while packet 1
    // stays in flight.
    b.session->injectReceive(a.sent[0]);
    pump();
    a.session->injectReceive(b.sent.back());  // sample of 100 ms: rto falls to 0.3 s
    pump();
    a.sent.clear();
    // The retransmit loop slept until 1 s for packet 1; packet 2 is due at 0.4 s.
    a.session->send(Bytes{2}, Channel::bulk);
    pump();
    a.sent.clear();
    // The acknowledgement also restarted packet 1 from the new timeout: both are due at 0.4 s.
    clock->advance(350ms);
    // The clock now stands at 100 + 350 = 450 ms, past 0.4 s but short of 1 s: a loop still asleep
    // on the old deadline would have sent nothing.
    ASSERT_EQ(a.sent.size(), 2u) << "packets 1 and 2 resent on their new deadlines";
    EXPECT_EQ(protocol::Packet::open(a.sent[0], kKeyAB).plaintext, (Bytes{1}));
    EXPECT_EQ(protocol::Packet::open(a.sent[1], kKeyAB).plaintext, (Bytes{2}));
}

TEST(LossInjector, PatternsCountersAndReset) {
    boost::asio::io_context io;
    auto clock = std::make_shared<core::VirtualClock>();
    // Each direction has its own position and counters: of six sent from A, the third and sixth
    // are lost, while the single one from B passes. Datagrams count as forwarded even though no
    // session is set.
    LossInjector every3(3);
    for (int i = 0; i < 6; ++i) every3.routeAtoB(Bytes{1});
    every3.routeBtoA(Bytes{1});
    EXPECT_EQ(every3.droppedAtoB(), 2);
    EXPECT_EQ(every3.forwardedAtoB(), 4);
    EXPECT_EQ(every3.droppedBtoA(), 0);
    EXPECT_EQ(every3.forwardedBtoA(), 1);

    // Mask 5, period 3: the first and third of every three are dropped. Watch which arrive.
    std::vector<Bytes> arrived;
    auto sink =
        UDPSession::create(io.get_executor(), clock, 1, kKeyAB, kKeyBA, 0, [](core::ByteSpan) {});
    sink->start([&](Channel, Bytes p) { arrived.push_back(p); }, [](auto) {});
    auto sender =
        UDPSession::create(io.get_executor(), clock, 1, kKeyBA, kKeyAB, 0, [](core::ByteSpan) {});
    LossInjector mask(5, 3);
    mask.setSessionB(sink);
    for (std::uint8_t i = 0; i < 6; ++i) {
        // The datagram is built by hand with the sink's session ID 1 and sealed with the sink's
        // receiving key. Sequence number, nonce and payload are all i, so none looks like a replay
        // and the payload tells which one arrived.
        auto d = protocol::Packet{{Channel::video, PacketFlags::sequenced, i, 1, i}, {i}}.seal(
            std::span<const std::uint8_t>(kKeyBA));
        mask.routeAtoB(d);
    }
    io.poll();
    // Bits 0 and 2 of mask 5 are set, so datagrams 0, 2, 3 and 5 are dropped and 1 and 4 get
    // through.
    EXPECT_EQ(arrived, (std::vector<Bytes>{{1}, {4}}));
    mask.reset();
    EXPECT_EQ(mask.droppedAtoB() + mask.forwardedAtoB(), 0);
    mask.routeBtoA(Bytes{1});
    EXPECT_EQ(mask.droppedBtoA(), 1) << "the first entry again";
    sink->close();
    io.poll();

    // A period has to lie between 1 and 64, and dropping every zeroth datagram is refused as well.
    EXPECT_THROW(LossInjector(0), std::invalid_argument);
    EXPECT_THROW(LossInjector(1, 0), std::invalid_argument);
    EXPECT_THROW(LossInjector(1, 65), std::invalid_argument);
    EXPECT_NO_THROW(LossInjector(1, 64));
}

// Two sessions back to back through the injector, every fifth datagram lost each way. (With every
// third, one packet and its acknowledgements keep landing on the lost slots for over 10 s: the
// peer then counts as one that stopped acknowledging, and the session ends.)
TEST(LossInjector, ReliablePayloadsArriveOnceInOrderDespiteLoss) {
    boost::asio::io_context io;
    auto clock = std::make_shared<core::VirtualClock>();
    clock->attach(io);
    // The sessions need their send callbacks when they are created, and the callbacks need the
    // injector, so it is made first and learns of the sessions afterwards.
    auto injector = std::make_shared<LossInjector>(5);
    auto a = UDPSession::create(io.get_executor(), clock, 9, kKeyAB, kKeyBA, 0,
                                [injector](core::ByteSpan d) { injector->routeAtoB(d); });
    auto b = UDPSession::create(io.get_executor(), clock, 9, kKeyBA, kKeyAB, 0,
                                [injector](core::ByteSpan d) { injector->routeBtoA(d); });
    injector->setSessionA(a);
    injector->setSessionB(b);
    std::vector<Received> atA, atB;
    std::vector<std::optional<TransportError>> ends;
    a->start(
        [&](Channel c, Bytes p) {
            atA.push_back({c, p});
        },
        [&](auto e) { ends.push_back(e); });
    b->start(
        [&](Channel c, Bytes p) {
            atB.push_back({c, p});
        },
        [&](auto e) { ends.push_back(e); });
    const Channel reliable[] = {Channel::control, Channel::input, Channel::bulk};
    // Rounds of fewer than 64 payloads per channel, so every round fits one window.
    constexpr int kRounds = 5, kPerRound = 40, kCount = kRounds * kPerRound;
    // Keep-alives arrive as empty control payloads and video may be lost, so neither may count
    // towards the target.
    auto delivered = [&](const std::vector<Received>& got) {
        std::size_t n = 0;
        for (const auto& r : got) n += r.channel != Channel::video && !r.payload.empty();
        return n;
    };
    for (int round = 0; round < kRounds; ++round) {
        for (int j = 0; j < kPerRound; ++j) {
            const int i = round * kPerRound + j;
            const Bytes p{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
            for (Channel c : reliable) {
                a->send(p, c);
                b->send(p, c);
            }
            a->send(Bytes{1}, Channel::video);
        }
        // The target is cumulative over three reliable channels: 40 * 3 = 120 after the first
        // round and 600 after the fifth. Both ends must reach it before the next round starts.
        const std::size_t want = static_cast<std::size_t>((round + 1) * kPerRound) * 3;
        for (int step = 0; step < 200 && (delivered(atA) < want || delivered(atB) < want); ++step)
            clock->advance(5s);
    }
    for (const auto* got : {&atA, &atB}) {
        for (Channel c : reliable) {
            std::vector<Bytes> seen;
            for (const auto& r : *got)
                if (r.channel == c && !r.payload.empty()) seen.push_back(r.payload);
            // An exact count, with the order check below, rules out duplicates as well as losses.
            ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount)) << int(c);
            for (int i = 0; i < kCount; ++i)
                ASSERT_EQ(seen[i],
                          (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
        }
    }
    EXPECT_GT(injector->droppedAtoB(), 0);
    // Every fifth datagram is dropped whatever its channel, so video loses about 0.2 of its own
    // rather than exactly that; the bound leaves room.
    EXPECT_GT(b->lossRate(Channel::video), 0.15);
    // Checked before the closes below, because each close calls a handler that adds an entry.
    EXPECT_TRUE(ends.empty()) << "both ends acknowledge: neither session ended";
    a->close();
    b->close();
    // Runs the disconnect handlers while the locals they refer to are still alive.
    clock->advance(0ms);
}

TEST_F(SessionPair, DatagramsAboveTheProtocolMaximumAreNotOpened) {
    startBoth();
    // Sealed with the right key on an unreliable channel, only its size is wrong (or right).
    auto forge = [](std::size_t plaintextSize, std::uint64_t nonce) {
        protocol::PacketHeader h;
        h.channel = Channel::video;
        h.sessionID = 7;
        h.nonce = nonce;
        // The size is not capped here, which allows datagrams that send() would refuse to build.
        // The header must be written before sealing, because it is authenticated along with the
        // payload.
        Bytes d(plaintextSize + protocol::kPacketOverhead);
        h.writeTo(d.data());
        std::array<std::uint8_t, 12> n{};
        // The 12-byte nonce is four zero bytes followed by the 64-bit counter in big-endian order.
        core::storeBE64(n.data() + 4, nonce);
        platform::crypto::ChaChaPolyContext ctx(kKeyAB);
        const Bytes plain(plaintextSize, 0x5A);
        ctx.seal(n, core::ByteSpan(d.data(), protocol::kPacketHeaderSize), plain,
                 d.data() + protocol::kPacketHeaderSize);
        return d;
    };
    b.session->injectReceive(forge(1500, 50));  // a 1532-byte datagram
    // 1169 + 32 = 1201 bytes, one over the limit. Each forged datagram has a fresh nonce, so size
    // is the only reason to refuse it.
    b.session->injectReceive(forge(1200 - protocol::kPacketOverhead + 1, 51));
    pump();
    EXPECT_TRUE(b.payloadsOn(Channel::video).empty());
    b.session->injectReceive(forge(1200 - protocol::kPacketOverhead, 52));
    pump();
    EXPECT_EQ(b.payloadsOn(Channel::video).size(), 1u) << "exactly the maximum is fine";
}
