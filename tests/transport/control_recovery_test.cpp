// The control channel under a burst of heavy loss: once the link is clean again, control flows
// within seconds and no reliable message has been lost on the way. Two sessions run back to back
// over an emulated link (10 ms one way, seeded random loss) on virtual time.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <map>
#include <random>

#include "core/clock.hpp"
#include "protocol/binary_coder.hpp"
#include "protocol/control_message.hpp"
#include "transport/udp_session.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
using core::Bytes;
using protocol::Channel;
using protocol::ControlMessage;
using transport::TransportError;
using transport::UDPSession;

namespace {

const std::array<std::uint8_t, 32> kRecoveryKeyHC{3, 1, 4, 1, 5};
const std::array<std::uint8_t, 32> kRecoveryKeyCH{2, 7, 1, 8, 2};

// Datagrams in transit, each delivered after the one-way delay unless the loss draw drops it.
struct RecoveryLink {
    struct Transit {
        core::TimePoint at;
        bool toClient;
        Bytes datagram;
    };
    std::mt19937 rng;
    unsigned lossPercent = 0;
    std::deque<Transit> transit;

    void carry(bool toClient, core::ByteSpan d, core::TimePoint now) {
        if (lossPercent > 0 && rng() % 100 < lossPercent) return;
        transit.push_back({now + 10ms, toClient, Bytes(d.begin(), d.end())});
    }
};

Bytes recoveryEncode(const ControlMessage& m) {
    return protocol::BinaryEncoder::encode(m);
}

// What the client saw, with arrival times in milliseconds of the run.
struct RecoveryClientLog {
    std::map<std::uint32_t, long> pongArrival;           // ping id -> when its pong arrived
    std::vector<std::pair<std::uint32_t, long>> cursor;  // position index, arrival
    std::vector<std::pair<std::uint32_t, long>> displays;
    std::vector<std::uint32_t> visibilityOrder;  // every toggle, in delivery order
};

// The parameter seeds the loss draws: each seed is one run of losses.
struct ControlRecovery : ::testing::TestWithParam<unsigned> {
    boost::asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    const core::TimePoint start = clock->now();
    RecoveryLink link;
    std::shared_ptr<UDPSession> host, client;
    RecoveryClientLog seen;
    std::vector<std::optional<TransportError>> hostEnds, clientEnds;

    long nowMs() const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count());
    }

    ControlRecovery() {
        link.rng.seed(GetParam());
        clock->attach(io);
        host = UDPSession::create(io.get_executor(), clock, 11, kRecoveryKeyHC, kRecoveryKeyCH, 0,
                                  [this](core::ByteSpan d) { link.carry(true, d, clock->now()); });
        client =
            UDPSession::create(io.get_executor(), clock, 11, kRecoveryKeyCH, kRecoveryKeyHC, 0,
                               [this](core::ByteSpan d) { link.carry(false, d, clock->now()); });
        // The host answers every ping, as the session's dispatch does.
        host->start(
            [this](Channel c, Bytes p) {
                if (c != Channel::control || p.empty()) return;
                const auto m = protocol::BinaryDecoder::decode<ControlMessage>(p);
                if (const auto* ping = m.as<ControlMessage::ping>())
                    host->send(recoveryEncode(ControlMessage::pong{ping->id, ping->sentAt, 0}),
                               Channel::control);
            },
            [this](std::optional<TransportError> e) { hostEnds.push_back(e); });
        client->start(
            [this](Channel c, Bytes p) {
                if (c != Channel::control || p.empty()) return;
                const auto m = protocol::BinaryDecoder::decode<ControlMessage>(p);
                if (const auto* pong = m.as<ControlMessage::pong>()) {
                    seen.pongArrival.emplace(pong->id, nowMs());
                } else if (const auto* pos = m.as<ControlMessage::cursorPosition>()) {
                    seen.cursor.emplace_back(static_cast<std::uint32_t>(pos->x), nowMs());
                } else if (const auto* d = m.as<ControlMessage::displaysChanged>()) {
                    seen.displays.emplace_back(d->displays.front().width, nowMs());
                } else if (const auto* v = m.as<ControlMessage::cursorVisibility>()) {
                    seen.visibilityOrder.push_back(v->visible ? 1u : 0u);
                }
            },
            [this](std::optional<TransportError> e) { clientEnds.push_back(e); });
        io.poll();
    }
    ~ControlRecovery() override {
        host->close();
        client->close();
        clock->advance(0ms);
        clock->cancelAll();
        io.poll();
    }

    // One 5 ms step: time moves, due datagrams arrive, everything posted runs.
    void step() {
        clock->advance(5ms);
        const auto now = clock->now();
        while (!link.transit.empty() && link.transit.front().at <= now) {
            auto t = std::move(link.transit.front());
            link.transit.pop_front();
            (t.toClient ? client : host)->injectReceive(t.datagram);
            io.poll();
        }
        io.poll();
    }
};

// A session streaming control: the pointer moves at 100 Hz, the cursor is shown or hidden every
// 200 ms, the display list changes every second and the client pings four times a second. From
// 1 s to 21 s the link loses 20 % of datagrams each way; afterwards it is clean.
TEST_P(ControlRecovery, ControlFlowsWithinTwoSecondsOfRecoveryAndNothingIsLost) {
    constexpr long kLossFrom = 1000, kLossUntil = 21000, kEnd = 27000;
    std::uint32_t pings = 0, positions = 0, lists = 0, toggles = 0;
    for (long ms = 0; ms < kEnd; ms += 5) {
        link.lossPercent = (ms >= kLossFrom && ms < kLossUntil) ? 20 : 0;
        // Traffic stops a little before the end so that the last messages can arrive.
        if (ms < kEnd - 3000) {
            if (ms % 10 == 0) {
                const float x = static_cast<float>(positions++);
                host->send(recoveryEncode(ControlMessage::cursorPosition{x, 0.5f, 1}),
                           Channel::control);
            }
            if (ms % 200 == 0)
                host->send(recoveryEncode(ControlMessage::cursorVisibility{(toggles++ % 2) == 0}),
                           Channel::control);
            if (ms % 1000 == 0) {
                protocol::DisplayDescriptor d{1, 1000 + lists++, 720, 60, "main"};
                host->send(recoveryEncode(ControlMessage::displaysChanged{{d}}), Channel::control);
            }
            if (ms % 250 == 0)
                client->send(
                    recoveryEncode(ControlMessage::ping{pings++, static_cast<std::uint64_t>(ms)}),
                    Channel::control);
        }
        step();
    }

    EXPECT_TRUE(hostEnds.empty());
    EXPECT_TRUE(clientEnds.empty());

    // Within 2 s of the link recovering, each kind of control message sent after it has arrived.
    const long recovered = kLossUntil, bound = kLossUntil + 2000;
    const auto firstPingAfter = static_cast<std::uint32_t>(recovered / 250);
    ASSERT_TRUE(seen.pongArrival.contains(firstPingAfter));
    EXPECT_LE(seen.pongArrival.at(firstPingAfter), bound)
        << "pong of the first ping after recovery";
    const auto firstPositionAfter = static_cast<std::uint32_t>(recovered / 10);
    long cursorBack = -1;
    for (const auto& [index, at] : seen.cursor)
        if (index >= firstPositionAfter) {
            cursorBack = at;
            break;
        }
    EXPECT_NE(cursorBack, -1);
    EXPECT_LE(cursorBack, bound) << "first cursor position sent after recovery";
    long displaysBack = -1;
    for (const auto& [width, at] : seen.displays)
        if (width >= 1000 + recovered / 1000) {
            displaysBack = at;
            break;
        }
    EXPECT_NE(displaysBack, -1);
    EXPECT_LE(displaysBack, bound) << "first display list sent after recovery";

    // Nothing reliable lost: every ping answered, every visibility change delivered in order,
    // and the newest position and display list arrived (older ones may have been replaced).
    EXPECT_EQ(seen.pongArrival.size(), pings);
    ASSERT_EQ(seen.visibilityOrder.size(), toggles);
    for (std::uint32_t i = 0; i < toggles; ++i)
        EXPECT_EQ(seen.visibilityOrder[i], (i % 2) == 0 ? 1u : 0u);
    ASSERT_FALSE(seen.cursor.empty());
    EXPECT_EQ(seen.cursor.back().first, positions - 1);
    for (std::size_t i = 1; i < seen.cursor.size(); ++i)
        ASSERT_LT(seen.cursor[i - 1].first, seen.cursor[i].first) << "positions arrive in order";
    ASSERT_FALSE(seen.displays.empty());
    EXPECT_EQ(seen.displays.back().first, 1000 + lists - 1);
}

INSTANTIATE_TEST_SUITE_P(LossRuns, ControlRecovery, ::testing::Values(20261218u, 6u, 22u));

}  // namespace
