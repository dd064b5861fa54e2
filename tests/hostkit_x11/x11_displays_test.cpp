// Displays of a real Xvfb that changes size, loses monitors and restarts.
#include "hostkit/x11/x11_displays.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "hostkit/capture_engine.hpp"
#include "hostkit/system_display_source.hpp"
#include "hostkit/x11/x11_capture_service.hpp"
#include "support/service_process.hpp"
#include "support/x11_scene.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
using namespace std::chrono_literals;

namespace {

// Runs xrandr against `display`; true when it succeeded.
bool displaysXrandr(const std::string& display, const std::string& args) {
    const std::string cmd = "DISPLAY=" + display + " xrandr " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Gives Xvfb's one output a mode of w x h; its name.
std::string displaysMakeMode(const std::string& display, int w, int h) {
    const std::string name = std::to_string(w) + "x" + std::to_string(h) + "_nimbrel";
    auto n = [](int v) { return std::to_string(v); };
    displaysXrandr(display, "--newmode " + name + " 10 " + n(w) + " " + n(w + 8) + " " + n(w + 16) +
                                " " + n(w + 24) + " " + n(h) + " " + n(h + 8) + " " + n(h + 16) +
                                " " + n(h + 24));
    displaysXrandr(display, "--addmode screen " + name);
    return name;
}

// Switches Xvfb's one output to a mode of w x h.
bool displaysSetMode(const std::string& display, int w, int h) {
    return displaysXrandr(display, "--output screen --mode " + displaysMakeMode(display, w, h));
}

// Interns `n` atoms of its own, as the clients of a long-running server do before anyone asks
// for the monitors.
void displaysInternAtoms(const std::string& display, int n) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    for (int i = 0; i < n; ++i) {
        const std::string name = "NIMBREL_TEST_ATOM_" + std::to_string(i);
        free(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.c_str()), nullptr));
    }
    xcb_disconnect(c);
}

}  // namespace

TEST(X11Displays, IdsComeFromNamesAndDifferInWhatTheClientSees) {
    const auto a = x11::displayIdForName("DP-1");
    EXPECT_EQ(a, x11::displayIdForName("DP-1"));
    EXPECT_NE(a & 0xFFFF, 0u);
    EXPECT_NE(a, x11::displayIdForName("DP-2"));
    // A clash in the low 16 bits moves the later name to another id.
    const auto moved = x11::displayIdForName("DP-1", {a});
    EXPECT_NE(moved & 0xFFFF, a & 0xFFFF);
    EXPECT_NE(moved & 0xFFFF, 0u);
    std::vector<std::uint32_t> taken;
    for (int i = 0; i < 300; ++i) {
        const auto id = x11::displayIdForName("HDMI-" + std::to_string(i), taken);
        for (auto t : taken) ASSERT_NE(t & 0xFFFF, id & 0xFFFF) << i;
        taken.push_back(id);
    }
}

TEST(X11Displays, TheSameMonitorKeepsItsIdAcrossAServerRestart) {
    XvfbServer xvfb("800x600x24", {}, /*restartable=*/true);
    const auto before = x11::X11DisplayEnumerator(xvfb.display()).currentDisplays();
    ASSERT_EQ(before.size(), 1u);
    xvfb.stop();
    xvfb.startAgain();
    // The new server hands out atom numbers in another order.
    displaysInternAtoms(xvfb.display(), 40);
    const auto after = x11::X11DisplayEnumerator(xvfb.display()).currentDisplays();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, before[0].id);
    EXPECT_EQ(after[0].name, before[0].name);
    // The capture finds the monitor by that id on the new server.
    EXPECT_EQ(
        x11::X11CaptureService(nimbrel::core::Clock::system(), xvfb.display()).shareableDisplays(),
        std::vector<std::uint32_t>{before[0].id});
}

TEST(X11Displays, OneSizeChangeIsReportedOnceWithTheNewSize) {
    XvfbServer xvfb("800x600x24");
    std::atomic<int> changes{0};
    x11::X11ReconfigWatcher watcher(nimbrel::core::Clock::system(), xvfb.display());
    watcher.start([&] { ++changes; });
    // Making the mode is a change of its own (the output's mode list); the switch is the one
    // counted.
    const std::string mode = displaysMakeMode(xvfb.display(), 640, 480);
    std::this_thread::sleep_for(800ms);
    changes = 0;
    ASSERT_TRUE(displaysXrandr(xvfb.display(), "--output screen --mode " + mode));
    for (int i = 0; i < 100 && changes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(800ms);  // longer than a burst may last
    EXPECT_EQ(changes.load(), 1);
    watcher.stop();
    const auto list = x11::X11DisplayEnumerator(xvfb.display()).currentDisplays();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pixelSize, (Size{640, 480}));
}

TEST(X11Displays, TheWatcherReconnectsToARestartedServerAndReportsIt) {
    XvfbServer xvfb("800x600x24", {}, /*restartable=*/true);
    nimbrel::core::log::CaptureSink log;
    SystemDisplaySource source(
        std::make_shared<x11::X11DisplayEnumerator>(xvfb.display()),
        std::make_unique<x11::X11ReconfigWatcher>(nimbrel::core::Clock::system(), xvfb.display()));
    const auto before = source.displays();
    xvfb.stop();
    std::this_thread::sleep_for(300ms);  // a few failed attempts
    xvfb.startAgain();
    std::optional<std::vector<DisplayDescriptor>> list;
    while (auto l = nextWithin(source.displayChanges, 5000ms)) {
        list = l;
        if (!list->empty()) break;
    }
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, before) << "the new server's displays, under the same ids";
    EXPECT_EQ(log.count("lost the X server " + xvfb.display()), 1u);
    // Still watching the new server.
    X11Scene scene(xvfb.display());
    scene.addMonitor("NIMBREL-AFTER", 0, 0, 320, 240);
    bool sawTwo = false;
    while (auto l = nextWithin(source.displayChanges, 5000ms))
        if ((sawTwo = l->size() == 2)) break;
    EXPECT_TRUE(sawTwo);
}

TEST(X11Displays, CaptureOutlivesTheMonitorShrinkingUnderIt) {
    XvfbServer xvfb("800x600x24");
    CaptureEngine engine(
        std::make_shared<x11::X11CaptureService>(nimbrel::core::Clock::system(), xvfb.display()),
        nimbrel::core::Clock::system());
    auto display = x11::X11DisplayEnumerator(xvfb.display()).currentDisplays().at(0);
    auto frames = engine.start(display, 30, false);
    ASSERT_TRUE(nextWithin(frames, 3000ms));
    ASSERT_TRUE(displaysSetMode(xvfb.display(), 640, 480));
    // Grabs of the old size fail now; the capture waits to be replaced instead of ending, which
    // a session would take for the server going away.
    for (int i = 0; i < 50; ++i) {
        while (frames.pending()) nextWithin(frames, 10ms);
        std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(frames.isFinished()) << "after " << i * 20 << " ms";
    }
    // A capture started for the new size delivers it.
    engine.stop();
    CaptureEngine fresh(
        std::make_shared<x11::X11CaptureService>(nimbrel::core::Clock::system(), xvfb.display()),
        nimbrel::core::Clock::system());
    auto now = x11::X11DisplayEnumerator(xvfb.display()).currentDisplays().at(0);
    EXPECT_EQ(now.id, display.id);
    auto again = fresh.start(now, 30, false);
    auto frame = nextWithin(again, 3000ms);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sampleBuffer->width, 640);
    EXPECT_EQ(frame->sampleBuffer->height, 480);
    fresh.stop();
}

TEST(X11Displays, ALostServerEndsTheCapture) {
    XvfbServer xvfb("800x600x24");
    CaptureEngine engine(
        std::make_shared<x11::X11CaptureService>(nimbrel::core::Clock::system(), xvfb.display()),
        nimbrel::core::Clock::system());
    auto frames =
        engine.start(x11::X11DisplayEnumerator(xvfb.display()).currentDisplays().at(0), 30, false);
    ASSERT_TRUE(nextWithin(frames, 3000ms));
    xvfb.stop();
    for (int i = 0; i < 300 && !frames.isFinished(); ++i) {
        while (frames.pending()) nextWithin(frames, 10ms);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(frames.isFinished());
    engine.stop();
}
