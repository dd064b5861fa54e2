// Cursor tracking through XFixes on a private Xvfb.
#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "hostkit/cursor_tracker.hpp"
#include "hostkit/x11/x11_cursor_source.hpp"
#include "support/io_pump.hpp"
#include "support/service_process.hpp"
#include "support/x11_scene.hpp"

using nimbrel::testsupport::pollReady;
using nimbrel::testsupport::pumpFor;

using namespace nimbrel;
using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
using namespace std::chrono_literals;
using protocol::ControlMessage;

TEST(CursorX11, ImageChangesWhenThePointerEntersAWindowWithAnotherCursor) {
    XvfbServer xvfb;
    X11Scene scene(xvfb.display());
    // A connection separate from the scene's and the tracker's, used to make the cursor and move
    // the pointer.
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // A 16x16 block cursor with its hot spot at (3, 4), made from bitmaps (no cursor font needed).
    xcb_pixmap_t bits = xcb_generate_id(c), mask = xcb_generate_id(c);
    // A cursor is built from pixmaps of depth 1: one picks the colour of each pixel, the other
    // says which pixels are drawn.
    xcb_create_pixmap(c, 1, bits, screen->root, 16, 16);
    xcb_create_pixmap(c, 1, mask, screen->root, 16, 16);
    xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t one = 1;
    // A graphics context works on any drawable of the same depth and root, so the one made for
    // `bits` also fills `mask`. With foreground 1 every bit is set, which gives a solid block.
    xcb_create_gc(c, gc, bits, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t all{0, 0, 16, 16};
    xcb_poly_fill_rectangle(c, bits, gc, 1, &all);
    xcb_poly_fill_rectangle(c, mask, gc, 1, &all);
    xcb_cursor_t cursor = xcb_generate_id(c);
    xcb_create_cursor(c, cursor, bits, mask, 0xFFFF, 0, 0, 0, 0, 0, 3, 4);
    xcb_window_t win = scene.fill(400, 300, 200, 200, X11Scene::rgb(0, 0, 255));
    xcb_change_window_attributes(c, win, XCB_CW_CURSOR, &cursor);
    // The pointer starts at (100, 100), outside the window that has the new cursor, so the first
    // image is the one shown over the root.
    xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, 100, 100);
    // Waiting for any reply proves that the server has handled all earlier requests on this
    // connection, so the tracker starts with the pointer in place.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    boost::asio::io_context io;
    auto clock = std::make_shared<core::VirtualClock>();
    clock->attach(io);
    auto tracker = CursorTracker::make(
        io.get_executor(), std::make_shared<x11::X11CursorSource>(xvfb.display()), clock);
    std::vector<ControlMessage> sent;
    tracker->onMessage = [&](ControlMessage m) { sent.push_back(std::move(m)); };
    tracker->start(9, {0, 0, 1280, 720});
    pollReady(io);
    // Starting sends the image first and then the position, and nothing else.
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(sent[0].as<ControlMessage::cursorImage>());
    const protocol::CursorImage first = sent[0].as<ControlMessage::cursorImage>()->image;
    EXPECT_FALSE(first.pngData.empty());
    // Positions are fractions of the display rectangle, here 100 / 1280 = 0.078125 across, and
    // carry the 9 given to start().
    EXPECT_EQ(sent[1],
              ControlMessage(ControlMessage::cursorPosition{100.0f / 1280, 100.0f / 720, 9}));
    sent.clear();

    xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, 500, 400);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    const ControlMessage::cursorImage* changed = nullptr;
    // X events arrive in real time while the tracker's checks follow the virtual clock, so each
    // round lets both pass, for about a second at most. `changed` points into `sent`; leaving the
    // loop once it is set keeps later messages from moving the vector under it.
    for (int i = 0; i < 100 && !changed; ++i) {
        std::this_thread::sleep_for(10ms);
        clock->advance(CursorTracker::kInterval);
        for (const auto& m : sent)
            if (auto* img = m.as<ControlMessage::cursorImage>()) changed = img;
    }
    ASSERT_TRUE(changed) << "no new cursor image";
    EXPECT_EQ(changed->image.width, 16);
    EXPECT_EQ(changed->image.height, 16);
    EXPECT_EQ(changed->image.hotspotX, 3);
    EXPECT_EQ(changed->image.hotspotY, 4);
    EXPECT_NE(changed->image.pngData, first.pngData);
    EXPECT_EQ(sent.back(),
              ControlMessage(ControlMessage::cursorPosition{500.0f / 1280, 400.0f / 720, 9}));
    tracker->stop();
    pollReady(io);
    xcb_disconnect(c);
}

// Watched through X events, the tracker makes no request and arms no timer while nothing moves;
// pointer motion (as the input injector makes it) brings the new position at once, and motion
// within 1/120 s of the last check is held back by the one timer.
TEST(CursorX11, PositionFollowsPointerMotionWithoutPolling) {
    XvfbServer xvfb;
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto moveTo = [&](int x, int y) {
        // Motion made through XTEST reaches the server like that of a real device, with absolute
        // coordinates because the detail is 0. The round trip below makes sure the move is done
        // before the function returns.
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root,
                            std::int16_t(x), std::int16_t(y), 0);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    };
    moveTo(64, 72);

    boost::asio::io_context io;
    auto clock = std::make_shared<core::VirtualClock>();
    clock->attach(io);
    auto tracker = CursorTracker::make(
        io.get_executor(), std::make_shared<x11::X11CursorSource>(xvfb.display()), clock);
    std::vector<ControlMessage> sent;
    tracker->onMessage = [&](ControlMessage m) { sent.push_back(std::move(m)); };
    // Runs the tracker's work for a while of real time (X events arrive on their own).
    auto runFor = [&](std::chrono::milliseconds d) { pumpFor(io, d); };
    // Image messages may stand beside positions in `sent`, so the counts below look at positions
    // alone.
    auto positions = [&] {
        std::vector<ControlMessage::cursorPosition> out;
        for (const auto& m : sent)
            if (auto* p = m.as<ControlMessage::cursorPosition>()) out.push_back(*p);
        return out;
    };
    tracker->start(3, {0, 0, 1280, 720});
    runFor(200ms);
    ASSERT_EQ(positions().size(), 1u);
    EXPECT_EQ(sent.back(),
              ControlMessage(ControlMessage::cursorPosition{64.0f / 1280, 72.0f / 720, 3}));
    sent.clear();

    // Two seconds would hold 240 checks of 1/120 s if the tracker polled. They also put its last
    // check far enough back for the next move to be reported at once.
    clock->advance(2s);
    runFor(300ms);
    EXPECT_TRUE(sent.empty()) << "a still pointer sends nothing";
    EXPECT_EQ(clock->pendingTimers(), 0u) << "and nothing polls it";

    moveTo(640, 360);
    for (int i = 0; i < 100 && positions().empty(); ++i) runFor(20ms);
    ASSERT_EQ(positions().size(), 1u) << "motion is seen without the clock moving";
    EXPECT_EQ(sent.back(), ControlMessage(ControlMessage::cursorPosition{0.5f, 0.5f, 3}));
    sent.clear();

    // Within 1/120 s (the clock has not moved): held back by one timer, then sent.
    moveTo(320, 180);
    // The timer appears once the tracker has seen this motion. Waiting for it makes sure that the
    // next move falls into a hold that is already running.
    for (int i = 0; i < 100 && clock->pendingTimers() == 0; ++i) runFor(20ms);
    EXPECT_EQ(clock->pendingTimers(), 1u);
    // The last pixel of the display: its fractions, 1279 / 1280 and 719 / 720, stay just below 1.
    moveTo(1280 - 1, 720 - 1);
    runFor(100ms);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(clock->pendingTimers(), 1u) << "one timer, however many moves";
    clock->advance(CursorTracker::kInterval);
    runFor(50ms);
    ASSERT_EQ(positions().size(), 1u) << "the moves in between come as one position";
    // The position is the one at the moment the timer fires, so (320, 180) is never sent.
    EXPECT_EQ(sent.back(),
              ControlMessage(ControlMessage::cursorPosition{1279.0f / 1280, 719.0f / 720, 3}));

    tracker->stop();
    runFor(50ms);
    // Cleared after the stop has run, so whatever comes from here on would be the work of a
    // tracker that should be idle. Both a passing clock and a real move are tried.
    sent.clear();
    clock->advance(1s);
    moveTo(10, 10);
    runFor(200ms);
    EXPECT_TRUE(sent.empty()) << "a stopped tracker is not woken";
    xcb_disconnect(c);
}
