// Capture and displays against a private Xvfb.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "hostkit/capture_engine.hpp"
#include "hostkit/system_display_source.hpp"
#include "hostkit/x11/x11_capture_service.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "support/service_process.hpp"
#include "support/x11_scene.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
using namespace std::chrono_literals;

namespace {

// googletest builds a new fixture for each test, so each has a server of its own. Members are
// destroyed in reverse order: scene_ must stay below xvfb so that it goes before the server does.
struct XvfbFixture : ::testing::Test {
    XvfbServer xvfb;
    // Made on first use: Xlib ends the process when its server goes away.
    std::optional<X11Scene> scene_;
    // Opens the connection on the first call. A test that stops the server must not call this
    // before, or the loss of the server would end the test process.
    X11Scene& scene() {
        if (!scene_) scene_.emplace(xvfb.display());
        return *scene_;
    }

    // EXPECT_EQ lets the test go on, so an empty list reaches at(0), which throws, and googletest
    // reports that as a failure.
    DisplayDescriptor onlyDisplay() {
        auto list = x11::X11DisplayEnumerator(xvfb.display()).currentDisplays();
        EXPECT_EQ(list.size(), 1u);
        return list.at(0);
    }
};

// The bounding box of the rectangles. Tests compare this, so they do not depend on how many pieces
// a change is reported in; an empty list gives a default Rect.
Rect unionOf(const std::vector<Rect>& rects) {
    Rect u;
    for (const auto& r : rects) u = u.united(r);
    return u;
}

}  // namespace

// The next frame that is not idle, within 60 frames; nothing when the stream stalls.
std::optional<CapturedFrame> nextChanged(const nimbrel::core::AsyncStream<CapturedFrame>& frames) {
    // Each wait has its own 3 seconds. Idle frames are passed over, and the limit of 60 ends the
    // loop if the stream delivers nothing else.
    for (int i = 0; i < 60; ++i) {
        auto f = nextWithin(frames, 3000ms);
        if (!f) return std::nullopt;
        if (!f->idle) return f;
    }
    return std::nullopt;
}

TEST_F(XvfbFixture, ListsTheScreenAsOneHeadlessDisplay) {
    const auto d = onlyDisplay();
    EXPECT_NE(d.id, 0u);
    EXPECT_NE(d.id & 0xFFFF, 0u) << "sessions use the low 16 bits";
    EXPECT_EQ(d.pixelSize, (Size{1280, 720}));
    EXPECT_EQ(d.logicalSize, d.pixelSize);
    EXPECT_EQ(d.scaleFactor, 1.0);
    EXPECT_FALSE(d.isBuiltin);
    EXPECT_TRUE(d.isHeadlessFallback) << "Xvfb outputs report no EDID";
    EXPECT_FALSE(d.name.empty());
    // Asks again through a new enumerator, so an equal descriptor cannot come from anything the
    // first one remembered.
    EXPECT_EQ(x11::X11DisplayEnumerator(xvfb.display()).currentDisplays().at(0), d) << "stable id";
}

TEST_F(XvfbFixture, AddedMonitorYieldsANewDisplayList) {
    SystemDisplaySource source(
        std::make_shared<x11::X11DisplayEnumerator>(xvfb.display()),
        std::make_unique<x11::X11ReconfigWatcher>(nimbrel::core::Clock::system(), xvfb.display()));
    EXPECT_EQ(source.displays().size(), 1u);
    EXPECT_EQ(source.displayChanges.pending(), 0u) << "nothing before the first reconfiguration";
    scene().addMonitor("NIMBREL-SIDE", 640, 0, 640, 360);
    std::optional<std::vector<DisplayDescriptor>> list;
    // One change may bring several lists, the early ones still with a single display. The loop
    // keeps the latest, and ends at two displays or after 5 seconds of silence.
    while (auto l = nextWithin(source.displayChanges, 5000ms)) {
        list = l;
        if (list->size() == 2) break;
    }
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The order of the list is not assumed: the added monitor is the one 640 wide, as the screen
    // itself is 1280.
    const auto& side = (*list)[0].pixelSize.width == 640 ? (*list)[0] : (*list)[1];
    EXPECT_EQ(side.pixelSize, (Size{640, 360}));
    EXPECT_EQ(side.id, x11::displayIdForName("NIMBREL-SIDE")) << "named after the monitor";
    EXPECT_EQ(side.name, "Display " + std::to_string(side.id)) << "no output, no EDID";
    EXPECT_NE((*list)[0].id & 0xFFFF, (*list)[1].id & 0xFFFF);
    // With a default argument, prepare() settles on the first display of the list.
    EXPECT_EQ(source.prepare({}).id, (*list)[0].id);
}

TEST_F(XvfbFixture, MappedWindowIsReportedAsItsDirtyRectangleThenNothing) {
    auto service =
        std::make_shared<x11::X11CaptureService>(nimbrel::core::Clock::system(), xvfb.display());
    CaptureEngine engine(service, nimbrel::core::Clock::system());
    auto frames = engine.start(onlyDisplay(), 30, false);

    auto first = nextWithin(frames, 3000ms);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->idle);
    EXPECT_EQ(unionOf(first->dirtyRects), (Rect{0, 0, 1280, 720})) << "the first frame is whole";
    ASSERT_TRUE(first->sampleBuffer);
    EXPECT_EQ(first->sampleBuffer->width, 1280);

    scene().fill(64, 128, 192, 64, X11Scene::rgb(200, 30, 30));
    const auto changed = nextChanged(frames);
    ASSERT_TRUE(changed);
    EXPECT_EQ(unionOf(changed->dirtyRects), (Rect{64, 128, 192, 64}));
    // Red in BT.709 limited range, inside the window.
    const auto& img = *changed->sampleBuffer;
    // Row 160, column 100 lies inside the window, which covers columns 64 to 255 and rows 128 to
    // 191. The sum is 14590, and 14590 / 256 gives 56 in integers, so about 72 is expected.
    EXPECT_NEAR(img.planes[0][160 * img.strides[0] + 100],
                16 + (47 * 200 + 157 * 30 + 16 * 30) / 256, 2);

    // Nothing changes any more: nothing is grabbed.
    EXPECT_FALSE(nextWithin(frames, 500ms));
    engine.stop();
    EXPECT_TRUE(frames.isFinished());
}

// Paced by its consumer, the capture grabs a change only once the previous frame is taken, and
// then every change since in one frame; a static screen is never grabbed, however ready the
// consumer is.
TEST_F(XvfbFixture, PacedCaptureGrabsChangesWhenTheConsumerIsReady) {
    auto service =
        std::make_shared<x11::X11CaptureService>(nimbrel::core::Clock::system(), xvfb.display());
    CaptureEngine engine(service, nimbrel::core::Clock::system());
    engine.setPacedByConsumer(true);
    // Called by the consumer for each frame it has taken. Receiving a frame from the stream does
    // not count as taking it, so the test decides when the next grab may happen.
    const auto ready = engine.consumerReadySignal();
    auto frames = engine.start(onlyDisplay(), 60, false);
    auto first = nextWithin(frames, 3000ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(unionOf(first->dirtyRects), (Rect{0, 0, 1280, 720}));

    scene().fill(10, 20, 30, 40, X11Scene::rgb(200, 30, 30));
    EXPECT_FALSE(nextWithin(frames, 300ms)) << "the first frame was not taken yet";
    scene().fill(600, 400, 20, 10, X11Scene::rgb(30, 200, 30));
    ready();
    auto both = nextWithin(frames, 3000ms);
    ASSERT_TRUE(both);
    // The box runs from (10, 20) to the far corner of the second window, (620, 410), hence
    // 610x390. Either change alone would give a smaller one.
    EXPECT_EQ(unionOf(both->dirtyRects), (Rect{10, 20, 610, 390})) << "both changes, one grab";
    EXPECT_FALSE(nextWithin(frames, 300ms));

    // This readiness is not used up while the screen is static: the fill below is grabbed without
    // another ready().
    ready();
    EXPECT_FALSE(nextWithin(frames, 500ms)) << "ready, but nothing changed";
    const auto changedAt = std::chrono::steady_clock::now();
    scene().fill(100, 100, 8, 8, X11Scene::rgb(30, 30, 200));
    auto third = nextWithin(frames, 3000ms);
    ASSERT_TRUE(third);
    EXPECT_EQ(unionOf(third->dirtyRects), (Rect{100, 100, 8, 8}));
    EXPECT_LT(std::chrono::steady_clock::now() - changedAt, 1s) << "grabbed on the notification";
    engine.stop();
    ready();  // after stop: does nothing
    EXPECT_TRUE(frames.isFinished());
}

TEST_F(XvfbFixture, CaptureOfAMonitorIsLocalToIt) {
    scene().addMonitor("NIMBREL-SMALL", 256, 128, 320, 192);
    const std::uint32_t id = x11::displayIdForName("NIMBREL-SMALL");
    auto service =
        std::make_shared<x11::X11CaptureService>(nimbrel::core::Clock::system(), xvfb.display());
    CaptureEngine engine(service, nimbrel::core::Clock::system());
    // The descriptor is written by hand; its id, made from the monitor's name, is what ties it to
    // the monitor just added.
    auto frames = engine.start({id, {320, 192}, {320, 192}, 1, false, true, "small"}, 60, false);
    ASSERT_TRUE(nextWithin(frames, 3000ms));
    // Partly inside: the reported rectangle is clipped and display-local.
    scene().fill(200, 100, 120, 60, X11Scene::rgb(0, 0, 255));
    const auto changed = nextChanged(frames);
    ASSERT_TRUE(changed);
    // The window covers x 200 to 320 and y 100 to 160, and the monitor starts at (256, 128). They
    // share 64x32 pixels, at the monitor's own origin.
    EXPECT_EQ(unionOf(changed->dirtyRects), (Rect{0, 0, 64, 32}));
    engine.stop();
}

TEST_F(XvfbFixture, ServerGoingAwayEndsTheFrameStream) {
    auto service =
        std::make_shared<x11::X11CaptureService>(nimbrel::core::Clock::system(), xvfb.display());
    CaptureEngine engine(service, nimbrel::core::Clock::system());
    auto frames = engine.start(onlyDisplay(), 30, false);
    // Waits for a frame first, so that the server is lost under a running capture and not during
    // its start.
    ASSERT_TRUE(nextWithin(frames, 3000ms));
    xvfb.stop();
    // Allows up to about 10 seconds. Frames still in the stream are read and dropped, as only its
    // end matters.
    for (int i = 0; i < 100 && !frames.isFinished(); ++i) nextWithin(frames, 100ms);
    EXPECT_TRUE(frames.isFinished());
}

TEST_F(XvfbFixture, UnknownMonitorIsNoShareableDisplay) {
    auto service =
        std::make_shared<x11::X11CaptureService>(nimbrel::core::Clock::system(), xvfb.display());
    CaptureEngine engine(service, nimbrel::core::Clock::system());
    try {
        // No monitor of this server has that id. The error comes out of start() itself, not
        // through the stream, so FAIL() is reached only if nothing was thrown.
        engine.start({12345678, {64, 64}, {64, 64}, 1, false, true, "x"}, 30, false);
        FAIL();
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind, CaptureError::Case::noShareableDisplay);
    }
}

namespace {

// One server setup: extra Xvfb arguments, options for the capture, and whether shared memory is
// expected to work with them.
struct ShmCase {
    const char* name;
    std::vector<std::string> xvfbArgs;
    x11::X11CaptureOptions options;
    bool sharesMemory;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ShmCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const ShmCase& c, std::ostream* os) {
    *os << c.name;
}

class SharedMemory : public ::testing::TestWithParam<ShmCase> {};

}  // namespace

// Without MIT-SHM, or with a server that cannot map our segment (a host inside a container),
// capture goes on through plain GetImage and says so once.
TEST_P(SharedMemory, FramesFlowWithOrWithoutIt) {
    const ShmCase& c = GetParam();
    XvfbServer xvfb("1280x720x24", c.xvfbArgs);
    X11Scene scene(xvfb.display());
    // Set up before the capture service, so that a line logged while the capture starts is counted
    // too.
    nimbrel::core::log::CaptureSink log;
    const std::string line = "[CapturePipeline] capturing without shared memory: ";

    auto service = std::make_shared<x11::X11CaptureService>(nimbrel::core::Clock::system(),
                                                            xvfb.display(), c.options);
    CaptureEngine engine(service, nimbrel::core::Clock::system());
    const auto displays = x11::X11DisplayEnumerator(xvfb.display()).currentDisplays();
    ASSERT_EQ(displays.size(), 1u);
    auto frames = engine.start(displays[0], 30, false);
    auto first = nextWithin(frames, 3000ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(unionOf(first->dirtyRects), (Rect{0, 0, 1280, 720}));

    scene.fill(100, 200, 64, 32, X11Scene::rgb(30, 200, 30));
    const auto changed = nextChanged(frames);
    ASSERT_TRUE(changed);
    EXPECT_EQ(unionOf(changed->dirtyRects), (Rect{100, 200, 64, 32}));
    const auto& img = *changed->sampleBuffer;
    // The point is inside the green window. The sum is 33290, which gives 130 after the division,
    // so about 146 is expected.
    EXPECT_NEAR(img.planes[0][210 * img.strides[0] + 120],
                16 + (47 * 30 + 157 * 200 + 16 * 30) / 256, 2);
    // Row 100 is above the window, which starts at row 200, and must still have the background's
    // luma after the partial update.
    EXPECT_EQ(img.planes[0][100 * img.strides[0] + 120], img.planes[0][0])
        << "outside stays as it was";
    engine.stop();

    EXPECT_EQ(log.count(line), c.sharesMemory ? 0u : 1u);
    // Asks a grabber opened with the same options directly, because the log tells only of the
    // failing case.
    x11::ScreenGrabber grabber(xvfb.display(), displays[0].id, 1280, 720, PixelFormat::i420,
                               c.options);
    EXPECT_EQ(grabber.sharesMemory(), c.sharesMemory);
}

// The second server runs without the extension at all; the third has it, but the option makes
// attaching the segment fail. Both must end in the same fallback. The case names become test
// names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Servers, SharedMemory,
    ::testing::Values(ShmCase{"WithSharedMemory", {}, {}, true},
                      ShmCase{"ServerWithoutMitShm", {"-extension", "MIT-SHM"}, {}, false},
                      ShmCase{"AttachRefused", {}, {.failSharedMemoryAttach = true}, false}),
    [](const auto& info) { return std::string(info.param.name); });
