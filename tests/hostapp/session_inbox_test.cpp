/*
 * Checks the queue that stands between a session's incoming payloads and the code that acts on
 * them. Tests push encoded input and raw bytes on named channels, then compare what a coroutine
 * takes out with the counters the queue keeps for merged, dropped and deepest. The first two tests
 * fill the queue on one thread, while the last has a producer and a slow consumer run at once. A
 * consumer loop ends once the queue has been finished and emptied, so finish has to come before
 * anything that waits for that loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "hostapp/session_dispatch.hpp"
#include "protocol/binary_coder.hpp"

using namespace nimbrel;
using namespace nimbrel::hostapp;
using protocol::ButtonMask;
using protocol::Channel;
using protocol::InputMessage;
using namespace std::chrono_literals;

namespace {

core::Bytes inboxTestInput(const InputMessage& m) {
    return protocol::BinaryEncoder::encode(m);
}

// Everything the inbox hands out, in order, read on an io_context of its own.
std::vector<SessionInbox::Item> inboxTestDrain(const SessionInbox& inbox) {
    // Finishing first is what lets this return: items already queued still come out, then next
    // yields nothing, the coroutine ends and run has no work left. The inbox takes no more part in
    // a test after this.
    std::vector<SessionInbox::Item> out;
    boost::asio::io_context io;
    inbox.finish();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (auto item = co_await inbox.next()) out.push_back(std::move(*item));
        },
        boost::asio::detached);
    io.run();
    return out;
}

}  // namespace

TEST(SessionInbox, MotionCoalescesAndEverythingElseKeepsItsPlace) {
    SessionInbox inbox;
    // A button held changes what a move means, so moves with different button masks must stay
    // apart even when they are neighbours.
    const auto move = [](float x, ButtonMask b = {}) {
        return InputMessage{InputMessage::pointerAbsolute{x, 0.5f, 0, b}};
    };
    const auto scroll = [](float dy, protocol::ScrollPhase p = protocol::ScrollPhase::changed) {
        return InputMessage{InputMessage::scroll{0, dy, p, false}};
    };
    for (float x : {0.1f, 0.2f, 0.3f}) inbox.push(Channel::input, inboxTestInput(move(x)));
    inbox.push(Channel::input, inboxTestInput(move(0.4f, ButtonMask::left)));  // a drag starts
    inbox.push(Channel::input, inboxTestInput(move(0.5f, ButtonMask::left)));
    inbox.push(Channel::control, core::Bytes{1, 2});
    inbox.push(Channel::input, inboxTestInput(move(0.6f)));  // not merged across the control
    for (float dy : {1.5f, 2.5f, -1.f}) inbox.push(Channel::input, inboxTestInput(scroll(dy)));
    inbox.push(Channel::input, inboxTestInput(scroll(4, protocol::ScrollPhase::ended)));
    inbox.push(Channel::input,
               inboxTestInput(InputMessage{InputMessage::pointerRelative{1, 2, {}}}));
    inbox.push(Channel::input,
               inboxTestInput(InputMessage{InputMessage::pointerRelative{3, -4, {}}}));
    inbox.push(Channel::input, inboxTestInput(InputMessage{InputMessage::key{4, true, {}}}));
    inbox.push(Channel::input, inboxTestInput(InputMessage{InputMessage::key{4, true, {}}}));
    inbox.push(Channel::input, core::Bytes{0xFF, 0x01});  // undecodable: kept for the report

    const auto items = inboxTestDrain(inbox);
    std::vector<InputMessage> inputs;
    for (const auto& i : items)
        if (i.input) inputs.push_back(*i.input);
    // An absolute position replaces the one before it, so 0.1, 0.2, 0.3 leaves 0.3. Deltas add up
    // instead: scrolls 1.5 + 2.5 - 1 give 3, and relative moves (1, 2) and (3, -4) give (4, -2).
    // The ended scroll keeps its own entry because its phase differs, and equal key presses are
    // both kept.
    const std::vector<InputMessage> expected{
        move(0.3f),
        move(0.5f, ButtonMask::left),
        move(0.6f),
        scroll(3),
        scroll(4, protocol::ScrollPhase::ended),
        InputMessage{InputMessage::pointerRelative{4, -2, {}}},
        InputMessage{InputMessage::key{4, true, {}}},
        InputMessage{InputMessage::key{4, true, {}}},
    };
    EXPECT_EQ(inputs, expected);
    // The two extra items are the control payload and the undecodable one, which carry no decoded
    // input and so are absent from the list above.
    ASSERT_EQ(items.size(), expected.size() + 2);
    EXPECT_EQ(items[2].channel, Channel::control);
    EXPECT_EQ(items[2].payload, (core::Bytes{1, 2}));
    EXPECT_FALSE(items.back().input.has_value());
    EXPECT_EQ(items.back().payload, (core::Bytes{0xFF, 0x01}));
    // Sixteen pushes leave ten items: two merges in the plain moves, one in the drag, two in the
    // scrolls and one in the relative moves.
    EXPECT_EQ(inbox.counts().coalesced, 6u);
}

TEST(SessionInbox, BoundedButReleasesAndReliablePayloadsGetThrough) {
    SessionInbox inbox;
    // Presses of different keys do not merge: the bound stops them.
    for (std::size_t i = 0; i < 2 * SessionInbox::kLimit; ++i)
        inbox.push(
            Channel::input,
            inboxTestInput(InputMessage{InputMessage::key{std::uint16_t(i % 100), true, {}}}));
    EXPECT_EQ(inbox.size(), SessionInbox::kLimit);
    EXPECT_EQ(inbox.counts().dropped, SessionInbox::kLimit);
    inbox.push(Channel::input, inboxTestInput(InputMessage{InputMessage::key{7, false, {}}}));
    inbox.push(Channel::control, core::Bytes{3});
    EXPECT_EQ(inbox.size(), SessionInbox::kLimit + 2)
        << "a release and a control message still fit";
    for (std::size_t i = 0; i < 3 * SessionInbox::kLimit; ++i)
        inbox.push(Channel::bulk, core::Bytes{0x11});
    // Releases and reliable payloads may go past the first limit, but only up to twice it. The
    // queue held kLimit + 2 items, so kLimit - 2 of these bulk payloads are taken and the rest are
    // turned away.
    EXPECT_EQ(inbox.size(), 2 * SessionInbox::kLimit) << "bounded for everything";
    EXPECT_EQ(inbox.counts().highWater, 2 * SessionInbox::kLimit);
}

// A client sends moves far faster than the dispatch takes them: the backlog never grows, and the
// last position is handed out promptly after the burst.
TEST(SessionInbox, BurstOfMovesNeverBacksUpAndTheMarkerArrivesPromptly) {
    SessionInbox inbox;
    std::atomic<bool> markerSeen{false};
    std::atomic<std::size_t> taken{0};
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (auto item = co_await inbox.next()) {
                ++taken;
                auto* a = item->input ? item->input->as<InputMessage::pointerAbsolute>() : nullptr;
                // Burst moves all have y = 0.5, so one with x = 750 / 1000 cannot pass for the
                // marker.
                if (a && a->x == 0.75f && a->y == 0.25f) markerSeen = true;
                // A slow injector: each position takes 50 us to put on the screen.
                std::this_thread::sleep_for(50us);
            }
        },
        boost::asio::detached);
    std::thread reader([&] { io.run(); });

    std::size_t deepest = 0;
    for (int i = 0; i < 200000; ++i) {
        const float x = float(i % 1000) / 1000.f;
        inbox.push(Channel::input,
                   inboxTestInput(InputMessage{InputMessage::pointerAbsolute{x, 0.5f, 0, {}}}));
        deepest = std::max(deepest, inbox.size());
    }
    const auto burstEnd = std::chrono::steady_clock::now();
    inbox.push(Channel::input,
               inboxTestInput(InputMessage{InputMessage::pointerAbsolute{0.75f, 0.25f, 0, {}}}));
    // The wait is capped so that a marker that never arrives fails the expectation below instead
    // of hanging the test.
    while (!markerSeen && std::chrono::steady_clock::now() - burstEnd < 10s)
        std::this_thread::sleep_for(1ms);
    const auto markerAfter = std::chrono::steady_clock::now() - burstEnd;
    // The reader is suspended in next once the queue is empty; without finish its io.run would not
    // return and join would block.
    inbox.finish();
    reader.join();

    std::printf("marker handed out %.1f ms after a burst of 200000 moves; %zu taken, deepest %zu\n",
                std::chrono::duration<double, std::milli>(markerAfter).count(), taken.load(),
                deepest);
    EXPECT_TRUE(markerSeen);
    // At 50 us each, 200000 queued moves would need at least 10 s, so one second tells merging
    // from queueing.
    EXPECT_LT(markerAfter, 1s) << "the marker waited behind the burst";
    EXPECT_LE(deepest, 2u) << "moves waited instead of merging";
    EXPECT_LE(inbox.counts().highWater, SessionInbox::kLimit);
    EXPECT_GT(inbox.counts().coalesced, 100000u);
}
