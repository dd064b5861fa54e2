// The bounds on what waits for a peer's acknowledgement, summed over sessions: one byte budget
// shared by every session (the one holding the most ends when it is exceeded), and the end of a
// session whose peer goes on sending while it acknowledges nothing.
#include "transport/send_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/clock.hpp"
#include "protocol/packet.hpp"
#include "transport/udp_session.hpp"

using namespace nimbrel;
using namespace nimbrel::transport;
using namespace std::chrono_literals;
using core::Bytes;
using protocol::Channel;

namespace {

TEST(SendBudget, PicksTheShareHoldingTheMostAndCountsItOnlyUntilItLeaves) {
    auto budget = std::make_shared<SendBudget>(1000);
    std::vector<std::pair<int, SendBudget::Figures>> told;
    auto a = budget->join([&](const SendBudget::Figures& f) { told.push_back({1, f}); });
    auto b = budget->join([&](const SendBudget::Figures& f) { told.push_back({2, f}); });
    auto c = budget->join([&](const SendBudget::Figures& f) { told.push_back({3, f}); });

    EXPECT_FALSE(a->charge(500));
    EXPECT_FALSE(b->charge(300));
    EXPECT_FALSE(c->charge(200)) << "at the limit is within it";
    EXPECT_EQ(budget->inUse(), 1000u);

    // c goes over; a holds the most and is told, with the figures of that moment.
    EXPECT_FALSE(c->charge(1));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, 1);
    EXPECT_EQ(told[0].second.held, 500u);
    EXPECT_EQ(told[0].second.inUse, 1001u);
    EXPECT_EQ(told[0].second.limit, 1000u);
    EXPECT_EQ(told[0].second.sessions, 3u);

    // a's bytes are on their way back: more from b picks nobody else until what stays is over.
    EXPECT_FALSE(b->charge(400));
    EXPECT_EQ(told.size(), 1u);
    // A picked share that charges again hears it at once.
    const auto again = a->charge(10);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->held, 510u);
    a->releaseAll();
    EXPECT_EQ(budget->inUse(), 901u);

    // The charger itself holds the most: it is answered, nobody is told.
    const auto self = b->charge(200);
    ASSERT_TRUE(self);
    EXPECT_EQ(self->held, 900u);
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(budget->evictions(), 2u);
    EXPECT_EQ(budget->peak(), 1411u);

    c->release(100);
    EXPECT_EQ(c->held(), 101u);
    b.reset();  // leaving gives back what it holds
    EXPECT_EQ(budget->inUse(), 101u);
    EXPECT_THROW(SendBudget(0), std::invalid_argument);
}

const std::array<std::uint8_t, 32> kBudgetKeyAB{7, 1, 7};
const std::array<std::uint8_t, 32> kBudgetKeyBA{8, 2, 8};

// Sessions whose peers never answer: everything they send stays in flight or waits.
struct Unanswered : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    std::shared_ptr<SendBudget> budget = std::make_shared<SendBudget>(200'000);
    struct Host {
        std::shared_ptr<UDPSession> session;
        std::vector<Bytes> sent;
        std::vector<std::optional<TransportError>> ends;
    };
    std::vector<std::unique_ptr<Host>> hosts;

    Unanswered() { clock->attach(io); }
    ~Unanswered() override {
        for (auto& h : hosts) h->session->close();
        clock->advance(0ms);
    }
    Host& add() {
        auto h = std::make_unique<Host>();
        Host* raw = h.get();
        h->session = UDPSession::create(
            io.get_executor(), clock, 1, kBudgetKeyAB, kBudgetKeyBA, 0,
            [raw](core::ByteSpan d) { raw->sent.emplace_back(d.begin(), d.end()); });
        h->session->shareSendBudget(budget);
        h->session->start([](Channel, Bytes) {},
                          [raw](std::optional<TransportError> e) { raw->ends.push_back(e); });
        hosts.push_back(std::move(h));
        clock->advance(0ms);
        return *raw;
    }
    // The window's 64 go out; the rest waits and is charged.
    static void queue(Host& h, std::size_t payloads, Channel channel = Channel::bulk) {
        for (std::size_t i = 0; i < payloads; ++i) h.session->send(Bytes(1000, 0x42), channel);
    }
};

TEST_F(Unanswered, OverTheSharedBudgetTheSessionHoldingTheMostEndsAndTheOthersGoOn) {
    Host& big = add();
    Host& mid = add();
    Host& small = add();
    constexpr std::size_t cost = 1000 + UDPSession::pendingOverhead;
    queue(big, 64 + 100);
    queue(mid, 64 + 60);
    queue(small, 64 + 20);
    clock->advance(0ms);
    EXPECT_EQ(budget->inUse(), 180 * cost);
    EXPECT_TRUE(big.ends.empty());

    // small's next payloads take the sum past 200,000 bytes: big, not small, is ended.
    queue(small, 10);
    clock->advance(0ms);
    ASSERT_EQ(big.ends.size(), 1u);
    ASSERT_TRUE(big.ends[0]);
    EXPECT_EQ(big.ends[0]->kind, TransportError::Case::sendBudgetExceeded);
    const std::string why = big.ends[0]->what();
    EXPECT_NE(why.find("over the shared budget of 200000 bytes"), std::string::npos) << why;
    EXPECT_NE(why.find(std::to_string(100 * cost) + " of them in this one, the most"),
              std::string::npos)
        << why;
    EXPECT_NE(why.find("in 3 sessions"), std::string::npos) << why;
    EXPECT_EQ(big.session->pendingCount(Channel::bulk), 0u) << "its queue is let go";
    EXPECT_TRUE(mid.ends.empty());
    EXPECT_TRUE(small.ends.empty());
    EXPECT_EQ(budget->inUse(), (60 + 30) * cost);

    // The ended one carries only its last word; the others still queue within the budget.
    big.sent.clear();
    queue(big, 5);
    big.session->sendLastWord(Bytes{9}, Channel::control);
    clock->advance(0ms);
    EXPECT_EQ(big.sent.size(), 1u);
    queue(mid, 30);
    clock->advance(0ms);
    EXPECT_TRUE(mid.ends.empty());
    EXPECT_EQ(mid.session->pendingCount(Channel::bulk), 90u);
    // Closing gives a session's share back.
    mid.session->close();
    clock->advance(0ms);
    EXPECT_EQ(budget->inUse(), 30 * cost);
}

TEST_F(Unanswered, TheChargingSessionEndsAtOnceWhenItHoldsTheMost) {
    Host& other = add();
    Host& flood = add();
    queue(other, 64 + 10, Channel::control);
    // One burst on the strand: the session that pushes the budget over ends inside it.
    boost::asio::post(flood.session->executor(), [&] { queue(flood, 64 + 400); });
    clock->advance(0ms);
    ASSERT_EQ(flood.ends.size(), 1u);
    EXPECT_EQ(flood.ends[0]->kind, TransportError::Case::sendBudgetExceeded);
    EXPECT_TRUE(other.ends.empty());
    EXPECT_LE(budget->peak(), budget->limit() + 1000 + UDPSession::pendingOverhead);
    EXPECT_EQ(budget->inUse(), 10 * (1000 + UDPSession::pendingOverhead));
}

// Two ends carried by hand; B's acknowledgements can be held back.
struct Talking : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    std::shared_ptr<UDPSession> a, b;
    std::vector<Bytes> fromA, fromB;
    std::vector<std::optional<TransportError>> endsA, endsB;
    bool bAcknowledges = true;

    Talking() {
        clock->attach(io);
        a = UDPSession::create(
            io.get_executor(), clock, 3, kBudgetKeyAB, kBudgetKeyBA, 0,
            [this](core::ByteSpan d) { fromA.emplace_back(d.begin(), d.end()); });
        b = UDPSession::create(
            io.get_executor(), clock, 3, kBudgetKeyBA, kBudgetKeyAB, 0,
            [this](core::ByteSpan d) { fromB.emplace_back(d.begin(), d.end()); });
        a->start([](Channel, Bytes) {}, [this](auto e) { endsA.push_back(e); });
        b->start([](Channel, Bytes) {}, [this](auto e) { endsB.push_back(e); });
        clock->advance(0ms);
    }
    ~Talking() override {
        a->close();
        b->close();
        clock->advance(0ms);
    }
    static bool isAck(const Bytes& d) {
        return protocol::PacketHeader::parse(d)->flags.contains(protocol::PacketFlags::ack);
    }
    // Carries what was sent both ways (B's acknowledgements only when it acknowledges).
    void carry() {
        for (int round = 0; round < 20; ++round) {
            auto ab = std::exchange(fromA, {});
            auto ba = std::exchange(fromB, {});
            if (ab.empty() && ba.empty()) return;
            for (auto& d : ab) b->injectReceive(d);
            for (auto& d : ba)
                if (bAcknowledges || !isAck(d)) a->injectReceive(d);
            clock->advance(0ms);
        }
    }
    // One second: A sends a control message, B one input message, and both are carried.
    void second() {
        a->send(Bytes{1}, Channel::control);
        b->send(Bytes{2}, Channel::input);
        clock->advance(0ms);
        carry();
        clock->advance(1s);
        carry();
    }
};

TEST_F(Talking, APeerThatGoesOnSendingButAcknowledgesNothingEndsTheSessionAfterTenSeconds) {
    second();
    bAcknowledges = false;
    for (int s = 0; s < 9; ++s) second();
    EXPECT_TRUE(endsA.empty()) << "9 s without an acknowledgement is within the limit";
    for (int s = 0; s < 2 && endsA.empty(); ++s) second();
    ASSERT_EQ(endsA.size(), 1u);
    ASSERT_TRUE(endsA[0]);
    EXPECT_EQ(endsA[0]->kind, TransportError::Case::unacknowledged);
    EXPECT_TRUE(endsA[0]->peerStoppedAcknowledging());
    const std::string why = endsA[0]->what();
    EXPECT_NE(why.find("control messages are not acknowledged: the peer has gone on sending for "
                       "10.0 s but acknowledged nothing for 1"),
              std::string::npos)
        << why;
    EXPECT_TRUE(endsB.empty()) << "A still acknowledges B";
}

TEST_F(Talking, APeerThatAcknowledgesOrFallsSilentIsNotEndedByTheAcknowledgementLimit) {
    for (int s = 0; s < 30; ++s) second();
    EXPECT_TRUE(endsA.empty()) << "acknowledged all along";

    // An outage of 20 s with data waiting: B comes back with what it had queued first, and
    // acknowledges once A's retransmissions reach it.
    a->send(Bytes{3}, Channel::bulk);
    clock->advance(20s);
    fromA.clear();
    fromB.clear();
    b->send(Bytes{4}, Channel::control);
    clock->advance(0ms);
    for (auto& d : std::exchange(fromB, {})) a->injectReceive(d);
    clock->advance(0ms);
    EXPECT_TRUE(endsA.empty()) << "heard again only now: the 10 s start here";
    for (int s = 0; s < 3; ++s) second();
    EXPECT_TRUE(endsA.empty());

    // Silent with data waiting: the idle limit, not the acknowledgement limit.
    a->send(Bytes{5}, Channel::bulk);
    clock->advance(25s);
    EXPECT_TRUE(endsA.empty());
    clock->advance(10s);
    ASSERT_EQ(endsA.size(), 1u);
    EXPECT_EQ(endsA[0], TransportError(TransportError::Case::idleTimeout));
}

}  // namespace
