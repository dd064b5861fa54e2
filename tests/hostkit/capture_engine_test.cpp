/*
 * Drives a CaptureEngine against a fake capture service, so each test decides when a start fails,
 * which samples arrive and when the capture ends. A start is recorded in the service's `starts`,
 * and the output the engine hands over there is the way in for screen samples, audio and the end
 * of the capture. What comes out is read from the frame and audio streams without blocking. Most
 * tests run on one thread; the last one uses two more to place a stop inside a start that is still
 * in progress.
 */
#include "hostkit/capture_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <thread>

#include "support/hostkit_fakes.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
namespace asio = boost::asio;

namespace {
// The first size is fractional while the tests expect a stream of exactly 1920 by 1080, so a width
// rounded up from 1920.7 to 1921 would be caught.
DisplayDescriptor display(std::uint32_t id) {
    return {id, {1920.7, 1080.2}, {1920, 1080}, 1.0, false, false, "d"};
}

// Returns the waiting frames and whether the stream has ended. The stream is taken by value, yet
// the copy shares its queue with the caller's: a second drain of the same stream sees only what
// arrived since the first.
std::pair<std::vector<CapturedFrame>, bool> drain(nimbrel::core::AsyncStream<CapturedFrame> s) {
    return takePending(s);
}
}  // namespace

TEST(CaptureEngine, ConfiguresTheStreamFromDisplayAndFrameRate) {
    struct Case {
        double fps;
        int expected;
    };
    // Rates round to the nearest whole number (29.97 gives 30) and are then held between 1 and
    // 240. NaN needs a case of its own, since every ordered comparison with it is false and a
    // plain clamp would let it through; it becomes 60.
    const Case cases[] = {{60, 60}, {59.94, 60}, {30, 30},   {29.5, 30},        {29.97, 30},
                          {0, 1},   {-5, 1},     {1e9, 240}, {std::nan(""), 60}};
    for (const auto& c : cases) {
        // A fresh service per case keeps `starts[0]` the start made for this rate.
        auto svc = std::make_shared<FakeCaptureService>();
        CaptureEngine engine(svc, nimbrel::core::Clock::system());
        engine.start(display(1), c.fps, false);
        ASSERT_EQ(svc->starts.size(), 1u);
        EXPECT_EQ(svc->starts[0].framesPerSecond, c.expected) << c.fps;
        EXPECT_EQ(svc->starts[0].width, 1920);
        EXPECT_EQ(svc->starts[0].height, 1080);
        EXPECT_EQ(svc->starts[0].queueDepth, 6);
        EXPECT_FALSE(svc->starts[0].showsCursor);
    }
}

TEST(CaptureEngine, UnknownDisplayFailsWithoutStartingAnything) {
    auto svc = std::make_shared<FakeCaptureService>();
    CaptureEngine engine(svc, nimbrel::core::Clock::system());
    try {
        engine.start(display(7), 60, true);
        FAIL();
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind, CaptureError::Case::noShareableDisplay);
    }
    EXPECT_TRUE(svc->starts.empty());
    EXPECT_FALSE(engine.audioStream());
    engine.stop();  // does nothing
    EXPECT_EQ(svc->stops, 0);
}

TEST(CaptureEngine, FailedAudioStartIsRetriedWithoutAudio) {
    auto svc = std::make_shared<FakeCaptureService>();
    svc->failStarts = 1;
    // Only a start that asks for audio uses up the failure, so the first attempt fails and the
    // second, without audio, succeeds.
    svc->failOnlyWithAudio = true;
    CaptureEngine engine(svc, nimbrel::core::Clock::system());
    auto frames = engine.start(display(1), 60, true);
    ASSERT_EQ(svc->starts.size(), 2u);
    EXPECT_TRUE(svc->starts[0].capturesAudio);
    EXPECT_FALSE(svc->starts[1].capturesAudio);
    EXPECT_FALSE(engine.audioStream());
    EXPECT_FALSE(svc->output.onAudio) << "the retry has no audio output";
    // Goes through the output of the second attempt: the stream returned by start() must be fed by
    // the retry and must not have been ended by the failed attempt.
    svc->deliver(FrameStatus::complete, {{0, 0, 4, 4}});
    auto [got, ended] = drain(frames);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_FALSE(ended);
}

TEST(CaptureEngine, SecondFailureIsStreamStartFailedWithTheServiceError) {
    auto svc = std::make_shared<FakeCaptureService>();
    // One failure for the attempt with audio and one for the retry without it. The count of two
    // starts further down shows that no third attempt follows.
    svc->failStarts = 2;
    CaptureEngine engine(svc, nimbrel::core::Clock::system());
    try {
        engine.start(display(1), 60, true);
        FAIL();
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind, CaptureError::Case::streamStartFailed);
        // Must stop the test here, because rethrowing a null exception pointer is undefined
        // behaviour.
        ASSERT_TRUE(e.cause);
        EXPECT_THROW(std::rethrow_exception(e.cause), std::runtime_error);
    }
    EXPECT_EQ(svc->starts.size(), 2u);
    engine.stop();
}

TEST(CaptureEngine, SamplesBecomeFramesByStatus) {
    auto svc = std::make_shared<FakeCaptureService>();
    CaptureEngine engine(svc, nimbrel::core::Clock::system());
    auto frames = engine.start(display(1), 60, false);
    // Without pacing each accepted sample waits as its own frame. Of the seven sent here, the
    // complete, the idle and the one without frame info come through, in that order, as `got[0]`
    // to `got[2]`.
    svc->deliver(FrameStatus::complete, {{0, 0, 10, 10}, {5, 5, 0, 8}});  // zero width dropped
    svc->deliver(FrameStatus::idle);
    svc->deliver(FrameStatus::blank);
    svc->deliver(FrameStatus::suspended);
    svc->deliver(FrameStatus::stopped);
    svc->deliver(std::nullopt);  // no frame info: not idle, no rects
    ScreenSample invalid;
    invalid.valid = false;
    svc->output.onScreen(invalid);
    auto [got, ended] = drain(frames);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].idle);
    EXPECT_EQ(got[0].dirtyRects, (std::vector<Rect>{{0, 0, 10, 10}}));
    EXPECT_TRUE(got[1].idle);
    EXPECT_FALSE(got[2].idle);
    EXPECT_FALSE(got[2].isDirty());
    EXPECT_FALSE(got[0].cursorPos);
}

// Paced, at most one frame waits for the pipeline: a newer one replaces it, and the changes of
// the frame it replaces are not lost.
TEST(CaptureEngine, PacedCaptureKeepsOnlyTheNewestFrameWaiting) {
    auto svc = std::make_shared<FakeCaptureService>();
    CaptureEngine engine(svc, nimbrel::core::Clock::system());
    engine.setPacedByConsumer(true);
    auto frames = engine.start(display(1), 60, false);
    svc->deliver(FrameStatus::complete, {{0, 0, 4, 4}});
    svc->deliver(FrameStatus::idle);
    const auto newest = svc->deliver(FrameStatus::complete, {{8, 8, 2, 2}});
    EXPECT_EQ(frames.pending(), 1u);
    auto [got, ended] = drain(frames);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sampleBuffer, newest);
    EXPECT_FALSE(got[0].idle);
    EXPECT_EQ(got[0].dirtyRects, (std::vector<Rect>{{0, 0, 4, 4}, {8, 8, 2, 2}}));

    // The drain above took the folded frame, so folding starts afresh: the earlier rectangles must
    // not reappear in this idle frame.
    svc->deliver(FrameStatus::idle);
    svc->deliver(FrameStatus::idle);
    auto [idle, stillOpen] = drain(frames);
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_TRUE(idle[0].idle) << "two idle frames make an idle one";
    EXPECT_TRUE(idle[0].dirtyRects.empty());
}

// A capture that delivers far faster than its reader takes: one frame waits, and its changes
// stay a handful of rectangles that still cover every change folded into it.
TEST(CaptureEngine, FloodOfFramesFoldsIntoOneSmallWaitingFrame) {
    auto svc = std::make_shared<FakeCaptureService>();
    CaptureEngine engine(svc, nimbrel::core::Clock::system());
    engine.setPacedByConsumer(true);
    auto frames = engine.start(display(1), 60, false);
    const int count = 100'000;
    for (int i = 0; i < count; ++i) {
        // Walks a grid 640 wide, one unit square per frame. The last index, 99,999, falls in row
        // 156, so the changes together span 640 by 157, which the union below must match exactly.
        svc->deliver(FrameStatus::complete, {{double(i % 640), double(i / 640), 1, 1}});
        EXPECT_EQ(frames.pending(), 1u);
    }
    auto [got, ended] = drain(frames);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(got[0].dirtyRects.size(), CaptureEngine::kMaxFoldedRects);
    Rect around;
    for (const Rect& r : got[0].dirtyRects) around = around.united(r);
    EXPECT_EQ(around, (Rect{0, 0, 640, double((count - 1) / 640 + 1)}));
}

TEST(CaptureEngine, StopEndsBothStreamsAndStopsTheCapture) {
    auto svc = std::make_shared<FakeCaptureService>();
    CaptureEngine engine(svc, nimbrel::core::Clock::system());
    auto frames = engine.start(display(1), 60, true);
    auto audio = engine.audioStream();
    ASSERT_TRUE(audio);
    svc->output.onAudio(std::make_shared<AudioSampleBuffer>());
    EXPECT_EQ(audio->pending(), 1u);
    engine.stop();
    EXPECT_EQ(svc->stops, 1);
    EXPECT_TRUE(frames.isFinished());
    // The audio buffer has not been taken yet, so a stream counts as finished once nothing more
    // can arrive, not once it is empty.
    EXPECT_TRUE(audio->isFinished());
    EXPECT_FALSE(engine.audioStream());
    engine.stop();
    EXPECT_EQ(svc->stops, 1);
}

TEST(CaptureEngine, CaptureEndingByItselfEndsTheFrameStream) {
    auto svc = std::make_shared<FakeCaptureService>();
    CaptureEngine engine(svc, nimbrel::core::Clock::system());
    auto frames = engine.start(display(1), 60, false);
    svc->output.onEnded();
    auto [got, ended] = drain(frames);
    EXPECT_TRUE(ended);
}

TEST(CaptureEngine, StopDuringStartWinsAndStartFails) {
    // A service whose start blocks until the test lets it go.
    struct SlowService : FakeCaptureService {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, release = false;
        std::unique_ptr<CaptureStream> startCapture(const StreamConfiguration& c,
                                                    StreamOutput o) override {
            {
                std::unique_lock lock(m);
                entered = true;
                cv.notify_all();
                cv.wait(lock, [this] { return release; });
            }
            // Runs after the lock is released and succeeds, so the engine ends up holding a live
            // capture that it has to stop itself.
            return FakeCaptureService::startCapture(c, std::move(o));
        }
    };
    auto svc = std::make_shared<SlowService>();
    CaptureEngine engine(svc, nimbrel::core::Clock::system());
    // Written by the starter thread and read only after its join, which makes a lock unnecessary.
    std::optional<CaptureError> error;
    std::thread starter([&] {
        try {
            engine.start(display(1), 60, false);
        } catch (const CaptureError& e) {
            error = e;
        }
    });
    {
        std::unique_lock lock(svc->m);
        // Waits until start() is inside the service; a stop issued earlier could run before there
        // was any start to interrupt.
        svc->cv.wait(lock, [&] { return svc->entered; });
    }
    // Runs on its own thread so that the release below is reached even if stop() waits for the
    // start in progress.
    std::thread stopper([&] { engine.stop(); });
    while (!engine.stopRequested()) std::this_thread::yield();
    {
        std::lock_guard lock(svc->m);
        // Set only after the stop request is visible, so start() cannot return before the stop is
        // known. Changing it under the mutex keeps the waiting thread from missing the wake-up
        // between checking `release` and going to sleep.
        svc->release = true;
    }
    svc->cv.notify_all();
    starter.join();
    stopper.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, CaptureError::Case::streamStartFailed);
    EXPECT_EQ(svc->stops, 1) << "the capture that did start was stopped";
}
