#include "transport/reliable_channel.hpp"

#include <gtest/gtest.h>

using namespace nimbrel::transport;
using namespace std::chrono_literals;
using nimbrel::core::Bytes;
using nimbrel::core::TimePoint;

namespace {
const TimePoint t0 = TimePoint{} + 1h;

// Records packets with the given sequence numbers, sent at t0.
ReliableChannelSender senderWith(std::initializer_list<std::uint16_t> seqs) {
    ReliableChannelSender s;
    for (auto seq : seqs) {
        s.nextSeq = seq;
        auto buf = s.nextBuffer();
        buf[0] = static_cast<std::uint8_t>(seq);
        s.recordSent(32, t0);
    }
    return s;
}
std::vector<std::uint16_t> seqsOf(const ReliableChannelSender& s) {
    std::vector<std::uint16_t> out;
    for (const auto& p : s.inFlight()) out.push_back(p.seq);
    return out;
}
}  // namespace

TEST(LossTracker, CountsGapsInSerialOrder) {
    struct Case {
        std::vector<std::uint16_t> feed;
        std::uint64_t received, lost;
        std::uint16_t lastSeq;
    };
    const Case cases[] = {
        {{10, 13, 12}, 3, 2, 13},
        {{65534, 65535, 0, 2}, 4, 1, 2},
        {{5, 5, 5}, 3, 0, 5},
        {{100, 99}, 2, 0, 100},
    };
    for (const auto& c : cases) {
        LossTracker t;
        for (auto s : c.feed) t.record(s);
        EXPECT_EQ(t.received, c.received);
        EXPECT_EQ(t.lost, c.lost);
        EXPECT_EQ(t.lastSeq, c.lastSeq);
    }
    LossTracker t;
    EXPECT_EQ(t.lossRate(), 0);
    EXPECT_EQ(t.record(1), 0);
    EXPECT_EQ(t.record(4), 2);
    EXPECT_DOUBLE_EQ(t.lossRate(), 0.5);
}

TEST(RTOState, EstimatorBounds) {
    struct Case {
        double sample, srtt, rttvar, rto;
    };
    const Case cases[] = {{0.1, 0.1, 0.05, 0.3}, {0.001, 0.001, 0.0005, 0.2}, {30, 30, 15, 60}};
    for (const auto& c : cases) {
        RTOState r;
        r.addSample(c.sample);
        EXPECT_DOUBLE_EQ(r.srtt, c.srtt);
        EXPECT_DOUBLE_EQ(r.rttvar, c.rttvar);
        EXPECT_DOUBLE_EQ(r.rto, c.rto);
    }
    RTOState r;
    r.addSample(0.1);
    r.addSample(0.2);
    EXPECT_DOUBLE_EQ(r.rttvar, 0.75 * 0.05 + 0.25 * 0.1);
    EXPECT_DOUBLE_EQ(r.srtt, 0.875 * 0.1 + 0.125 * 0.2);
}

TEST(ReliableChannelSender, AcknowledgementsAcrossTheWrap) {
    auto s = senderWith({65534, 65535, 0, 1});
    s.processAck(0, 0, t0 + 100ms);
    EXPECT_EQ(seqsOf(s), (std::vector<std::uint16_t>{1}));
    EXPECT_DOUBLE_EQ(s.rtoState.srtt, 0.1);

    auto w = senderWith({65535, 0, 1, 2});
    w.processAck(65535, 0b10, t0 + 100ms);  // selective base wraps to 0: bit 1 is packet 1
    EXPECT_EQ(seqsOf(w), (std::vector<std::uint16_t>{0, 2}));

    // Acknowledgements naming nothing in flight change nothing.
    auto n = senderWith({10, 11});
    n.processAck(5, 0xFFFFFFFF, t0 + 1s);
    EXPECT_EQ(seqsOf(n), (std::vector<std::uint16_t>{}));  // 5+1.. covers 10 and 11 selectively
    auto m = senderWith({10, 11});
    m.processAck(40000, 0, t0 + 1s);  // 10 and 11 lie ahead of it in serial order
    EXPECT_EQ(seqsOf(m), (std::vector<std::uint16_t>{10, 11}));
    EXPECT_DOUBLE_EQ(m.rtoState.rto, 1.0);
}

TEST(ReliableChannelSender, BackoffOncePerPassAndRetransmittedPacketsGiveNoSample) {
    auto s = senderWith({1, 2, 3});
    const TimePoint now = t0 + 1s;
    auto expired = s.expiredPackets(now);
    ASSERT_EQ(expired.size(), 3u);
    // One pass is one loss event: the timeout doubles once, and all three wait the same.
    EXPECT_DOUBLE_EQ(s.rtoState.rto, 2.0);
    for (const auto& p : expired) EXPECT_EQ(p.retransmitAfter, now + 2s) << p.seq;
    EXPECT_EQ(expired[0].retransmitCount, 1);
    EXPECT_EQ(s.datagram(expired[1])[0], 2) << "the stored bytes are resent";
    EXPECT_EQ(s.nextDeadline(), now + 2s);
    EXPECT_TRUE(s.expiredPackets(now + 1s).empty());
    EXPECT_EQ(s.expiredPackets(now + 2s).size(), 3u);
    EXPECT_DOUBLE_EQ(s.rtoState.rto, 4.0);

    // Retransmitted packets give no sample, but an acknowledgement that removes any of them
    // brings the timeout back from the estimate (none yet: the initial second).
    EXPECT_TRUE(s.processAck(3, 0, now + 3s));
    EXPECT_DOUBLE_EQ(s.rtoState.rto, 1.0);
    EXPECT_DOUBLE_EQ(s.rtoState.srtt, 0.0);
    EXPECT_EQ(s.nextDeadline(), std::nullopt);

    // Backing off stops at 60 s.
    auto c = senderWith({1});
    for (int i = 0; i < 10; ++i) c.expiredPackets(t0 + std::chrono::hours(i + 1));
    EXPECT_DOUBLE_EQ(c.rtoState.rto, 60.0);
}

// After a burst of loss the timeout sits at its cap; the first acknowledgement that removes
// anything restores it from the estimate and pulls the remaining packets' deadlines in.
TEST(ReliableChannelSender, AdvancingAcknowledgementRestoresTheTimeoutAndRestartsTheRest) {
    ReliableChannelSender s;
    for (int i = 0; i < 4; ++i) s.recordSent(40, t0);
    EXPECT_TRUE(s.processAck(0, 0, t0 + 100ms));  // sample 0.1 s: rto 0.3 s
    EXPECT_DOUBLE_EQ(s.rtoState.rto, 0.3);
    TimePoint t = t0 + 1s;
    for (int pass = 0; pass < 12; ++pass) {
        ASSERT_EQ(s.expiredPackets(t).size(), 3u) << pass;
        t = *s.nextDeadline();
    }
    EXPECT_DOUBLE_EQ(s.rtoState.rto, 60.0);
    const TimePoint late = t - 50s;  // 10 s into the last minute-long wait

    struct Case {
        const char* what;
        std::uint16_t cumAck;
        std::uint32_t sack;
        bool advances;
    };
    const Case cases[] = {
        {"nothing new", 0, 0, false},
        {"selective only", 0, 0b10, true},  // packet 2 of 1, 2, 3
        {"cumulative", 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto copy = s;
        EXPECT_EQ(copy.processAck(c.cumAck, c.sack, late), c.advances);
        if (!c.advances) {
            EXPECT_DOUBLE_EQ(copy.rtoState.rto, 60.0);
            EXPECT_EQ(copy.nextDeadline(), t);
            continue;
        }
        EXPECT_DOUBLE_EQ(copy.rtoState.rto, 0.3) << "the estimate, not the backoff";
        EXPECT_DOUBLE_EQ(copy.rtoState.srtt, 0.1) << "no sample from resent packets";
        ASSERT_FALSE(copy.inFlight().empty());
        for (const auto& p : copy.inFlight())
            EXPECT_EQ(p.retransmitAfter, late + secondsToDuration(0.3)) << p.seq;
    }
}

// Packet 1 is lost while 0 and 2..5 arrive: the peer keeps acknowledging 0 with later packets
// held. The third such duplicate has packet 1 resent at once, and again only a round trip later.
TEST(ReliableChannelSender, DuplicateAcknowledgementsResendTheOldestOncePerRoundTrip) {
    ReliableChannelSender s;
    for (int i = 0; i < 6; ++i) s.recordSent(40, t0);
    EXPECT_TRUE(s.processAck(0, 0b10, t0 + 50ms));  // 0 (sample 50 ms) and 2
    EXPECT_FALSE(s.fastRetransmit(t0 + 50ms));
    s.processAck(0, 0b110, t0 + 51ms);   // 3: first duplicate
    s.processAck(0, 0b1110, t0 + 52ms);  // 4
    EXPECT_FALSE(s.fastRetransmit(t0 + 52ms)) << "two duplicates are not yet a loss";
    s.processAck(0, 0b11110, t0 + 53ms);  // 5
    const auto resent = s.fastRetransmit(t0 + 60ms);
    ASSERT_TRUE(resent);
    EXPECT_EQ(resent->seq, 1);
    EXPECT_EQ(resent->retransmitCount, 1);
    EXPECT_EQ(resent->retransmitAfter, t0 + 60ms + secondsToDuration(s.rtoState.rto));
    EXPECT_EQ(s.nextDeadline(), resent->retransmitAfter);

    for (int i = 0; i < 3; ++i) s.processAck(0, 0b11110, t0 + 70ms);
    EXPECT_FALSE(s.fastRetransmit(t0 + 70ms)) << "within a round trip of the resend";
    for (int i = 0; i < 3; ++i) s.processAck(0, 0b11110, t0 + 120ms);
    ASSERT_TRUE(s.fastRetransmit(t0 + 120ms));

    // Once the cumulative point moves on, the duplicates start over.
    EXPECT_TRUE(s.processAck(1, 0, t0 + 130ms));
    EXPECT_EQ(s.inFlightCount(), 0u);
    EXPECT_FALSE(s.fastRetransmit(t0 + 200ms));
}

TEST(ReliableChannelSender, SixtyFourSlotsReusedInSendOrder) {
    ReliableChannelSender s;
    for (int i = 0; i < 64; ++i) {
        s.nextBuffer()[0] = static_cast<std::uint8_t>(i);
        s.recordSent(40, t0);
    }
    EXPECT_TRUE(s.isFull());
    s.processAck(1, 0b1010, t0 + 10ms);  // 0, 1 cumulative; 3 and 5 selective
    EXPECT_EQ(s.inFlightCount(), 60u);
    EXPECT_EQ(s.inFlight()[0].seq, 2);
    EXPECT_EQ(s.inFlight()[1].seq, 4);
    for (int i = 64; i < 68; ++i) {
        s.nextBuffer()[0] = static_cast<std::uint8_t>(i);
        s.recordSent(40, t0);
    }
    // Every in-flight packet still owns its own bytes.
    for (const auto& p : s.inFlight())
        EXPECT_EQ(s.datagram(p)[0], static_cast<std::uint8_t>(p.seq)) << p.seq;
}

TEST(ReliableChannelReceiver, DrainAndSelectiveBits) {
    ReliableChannelReceiver r;
    r.expectedSeq = 5;
    r.store(5, 1, Bytes{5});
    r.store(7, 3, Bytes{7});
    auto out = r.drain();
    EXPECT_EQ(out, (std::vector<Bytes>{{5}}));
    EXPECT_EQ(r.expectedSeq, 6);
    EXPECT_EQ(r.cumAck, 5);
    EXPECT_EQ(r.sackBits, 0b10u);
    EXPECT_EQ(r.ackPayload(), (std::array<std::uint8_t, 6>{0, 5, 0, 0, 0, 2}));

    ReliableChannelReceiver fresh;
    fresh.store(3, 1, Bytes{3});
    EXPECT_TRUE(fresh.drain().empty());
    EXPECT_EQ(fresh.sackBits, 0u);
    EXPECT_FALSE(fresh.hasDelivered);
}

TEST(ReliableChannelReceiver, RefusesBehindReplayAndBeyondWindow) {
    using R = ReliableChannelReceiver::StoreResult;
    ReliableChannelReceiver r;
    r.expectedSeq = 65530;
    EXPECT_EQ(r.store(65530, 100, Bytes{1}), R::stored);
    EXPECT_EQ(r.store(65531, 101, Bytes{2}), R::stored);
    EXPECT_EQ(r.drain().size(), 2u);
    EXPECT_EQ(r.store(65529, 99, Bytes{}), R::behind);
    EXPECT_EQ(r.store(65531, 101, Bytes{}), R::behind);
    // An old datagram whose sequence number aliases one ahead is a replay by its nonce.
    EXPECT_EQ(r.store(65533, 50, Bytes{}), R::replay);
    EXPECT_EQ(r.store(static_cast<std::uint16_t>(65532 + 1024), 500, Bytes{}), R::beyondWindow);
    EXPECT_EQ(r.store(static_cast<std::uint16_t>(65532 + 1023), 500, Bytes{9}), R::stored);
    // A held payload is not displaced by an older nonce.
    EXPECT_EQ(r.store(static_cast<std::uint16_t>(65532 + 1023), 400, Bytes{8}), R::replay);
    EXPECT_EQ(r.buffered(), 1u);
}

TEST(ReplayWindow, AcceptsEachNonceOnceWithinTheWindow) {
    ReplayWindow w;
    EXPECT_TRUE(w.accept(10));
    EXPECT_FALSE(w.accept(10));
    EXPECT_TRUE(w.accept(12));
    EXPECT_TRUE(w.accept(11)) << "late but new";
    EXPECT_FALSE(w.accept(11));
    EXPECT_TRUE(w.accept(5000));
    EXPECT_TRUE(w.accept(5000 - 4095));
    EXPECT_FALSE(w.accept(5000 - 4096)) << "older than the window";
    EXPECT_TRUE(w.accept(100000));
    EXPECT_FALSE(w.accept(5000));
    EXPECT_TRUE(w.accept(99999));
}
