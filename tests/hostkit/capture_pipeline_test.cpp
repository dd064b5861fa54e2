#include "hostkit/capture_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "core/log.hpp"
#include "support/hostkit_fakes.hpp"
#include "support/io_pump.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using nimbrel::core::AsyncStream;

namespace {

const DisplayDescriptor kDisplay{1, {64, 48}, {64, 48}, 1.0, false, true, "Display 1"};

struct PipelineFixture : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<nimbrel::core::VirtualClock> clock =
        std::make_shared<nimbrel::core::VirtualClock>();
    std::shared_ptr<FakeCaptureService> capture = std::make_shared<FakeCaptureService>();
    std::shared_ptr<FakeCompressionSession::Log> encoder =
        std::make_shared<FakeCompressionSession::Log>();
    std::vector<VideoCodec> failingCodecs;
    PipelineConfiguration config{60, VideoCodec::hevc, 8'000'000, 5s, false};
    nimbrel::core::log::CaptureSink logs;

    std::shared_ptr<CapturePipeline> make() {
        PipelineBackends b{capture, fakeEncoderFactory(encoder, failingCodecs), clock};
        return CapturePipeline::make(io.get_executor(), config, b);
    }
    void settle() { nimbrel::testsupport::pollReady(io); }
    std::vector<EncodeResult> drain(AsyncStream<EncodeResult> s, bool* ended = nullptr) {
        settle();
        // An output that ends by itself ends once the encoder is joined, off the io threads.
        for (int i = 0; ended && i < 10'000 && !s.isFinished(); ++i) {
            std::this_thread::sleep_for(1ms);
            settle();
        }
        auto [out, done] = takePending(s);
        if (ended) *ended = done;
        return out;
    }
    void deliver(std::optional<FrameStatus> st, std::vector<Rect> rects = {}) {
        capture->deliver(st, std::move(rects));
        settle();
    }
};

}  // namespace

TEST_F(PipelineFixture, SkipFilterDecidesWhatReachesTheEncoder) {
    auto p = make();
    auto out = runOn(io, p->start(kDisplay));
    EXPECT_EQ(p->activeCodec(), VideoCodec::hevc);
    runOn(io, p->requestKeyframe());
    deliver(FrameStatus::idle);                        // forced keyframe although idle
    deliver(FrameStatus::idle);                        // skipped
    deliver(FrameStatus::complete);                    // no rects, no cursor: skipped
    deliver(FrameStatus::complete, {{0, 0, 16, 16}});  // encoded with its rect as hint
    clock->advance(5s);
    settle();  // 5 s after the last emitted frame: the last picture again, as a forced keyframe
    deliver(FrameStatus::idle);  // skipped
    deliver(FrameStatus::idle);  // skipped again
    runOn(io, p->stop());

    ASSERT_EQ(encoder->calls.size(), 3u);
    EXPECT_TRUE(encoder->calls[0].force);
    EXPECT_FALSE(encoder->calls[1].force);
    EXPECT_EQ(encoder->calls[1].rois, (std::vector<Rect>{{0, 0, 16, 16}}));
    EXPECT_TRUE(encoder->calls[2].force);
    EXPECT_TRUE(encoder->calls[2].rois.empty());

    bool ended = false;
    auto results = drain(out, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(results.size(), 3u);
    auto c = p->lastCounters();
    EXPECT_EQ(c.total, c.skipped + c.encoded);
    EXPECT_TRUE(logs.contains(
        "[CapturePipeline] X11 frames total=6 idle=4 emptyDirty=5 skipped=4 encoded=2"));
    EXPECT_FALSE(p->isRunning());
}

// The capture sends nothing while the screen is static; keyframes still come, from the last
// picture, on the longest-skip deadline and at once when asked for.
TEST_F(PipelineFixture, StaticScreenGetsItsKeyframesFromTheLastPicture) {
    auto p = make();
    auto out = runOn(io, p->start(kDisplay));
    ASSERT_EQ(capture->starts.size(), 1u);
    EXPECT_TRUE(capture->starts[0].pacedByConsumer);
    runOn(io, p->requestKeyframe());  // right after the start: no picture yet
    settle();
    EXPECT_TRUE(encoder->calls.empty());
    const auto first = capture->deliver(FrameStatus::complete, {{0, 0, 64, 48}});
    settle();
    ASSERT_EQ(encoder->calls.size(), 1u);
    EXPECT_TRUE(encoder->calls[0].force) << "the request waited for the first picture";

    clock->advance(4900ms);
    settle();
    EXPECT_EQ(encoder->calls.size(), 1u);
    clock->advance(100ms);
    settle();
    ASSERT_EQ(encoder->calls.size(), 2u) << "5 s without output";
    EXPECT_TRUE(encoder->calls[1].force);
    EXPECT_EQ(encoder->calls[1].image, first);
    EXPECT_TRUE(encoder->calls[1].rois.empty());
    clock->advance(5s);
    settle();
    ASSERT_EQ(encoder->calls.size(), 3u) << "and again 5 s later";

    runOn(io, p->requestKeyframe());
    ASSERT_EQ(encoder->calls.size(), 4u) << "a client's request needs no change on the screen";
    EXPECT_TRUE(encoder->calls[3].force);
    EXPECT_EQ(encoder->calls[3].image, first);

    clock->advance(2s);
    const auto second = capture->deliver(FrameStatus::complete, {{8, 8, 4, 4}});
    settle();
    ASSERT_EQ(encoder->calls.size(), 5u);
    EXPECT_FALSE(encoder->calls[4].force);
    clock->advance(4s);
    settle();
    EXPECT_EQ(encoder->calls.size(), 5u) << "the change restarted the 5 s";
    clock->advance(1s);
    settle();
    ASSERT_EQ(encoder->calls.size(), 6u);
    EXPECT_TRUE(encoder->calls[5].force);
    EXPECT_EQ(encoder->calls[5].image, second) << "the newest picture, not the first";

    runOn(io, p->stop());
    clock->advance(10s);
    settle();
    EXPECT_EQ(encoder->calls.size(), 6u) << "a stopped pipeline forces nothing";
    bool ended = false;
    EXPECT_EQ(drain(out, &ended).size(), 6u);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(logs.contains(
        "[CapturePipeline] X11 frames total=2 idle=0 emptyDirty=0 skipped=0 encoded=2"))
        << "re-encodes are not captured frames";
}

// The capture grabs the next change only when told the previous frame is out of the way.
TEST_F(PipelineFixture, CaptureIsToldWhenItsFrameIsTakenSkippedOrRefused) {
    auto p = make();
    auto out = runOn(io, p->start(kDisplay));
    EXPECT_EQ(capture->readies.load(), 0);
    deliver(FrameStatus::complete, {{0, 0, 4, 4}});
    EXPECT_EQ(capture->readies.load(), 1) << "taken by the encoder";
    deliver(FrameStatus::complete);
    EXPECT_EQ(capture->readies.load(), 2) << "skipped by the filter";
    encoder->refuseNext = -22;
    deliver(FrameStatus::complete, {{0, 0, 4, 4}});
    EXPECT_GE(capture->readies.load(), 3) << "refused by the encoder";
    runOn(io, p->stop());
}

TEST_F(PipelineFixture, StartingARunningPipelineLeavesItUntouched) {
    auto p = make();
    auto out = runOn(io, p->start(kDisplay));
    try {
        runOn(io, p->start(kDisplay));
        FAIL();
    } catch (const PipelineError& e) {
        EXPECT_EQ(e.kind, PipelineError::Case::alreadyRunning);
    }
    EXPECT_EQ(capture->starts.size(), 1u);
    EXPECT_EQ(capture->stops, 0);
    deliver(FrameStatus::complete, {{0, 0, 2, 2}});
    EXPECT_EQ(encoder->calls.size(), 1u);
    runOn(io, p->stop());
    // Stopped pipelines start again with a fresh engine and encoder.
    out = runOn(io, p->start(kDisplay));
    EXPECT_EQ(capture->starts.size(), 2u);
    runOn(io, p->stop());
}

TEST_F(PipelineFixture, KeyframeRequestBeforeStartIsDropped) {
    auto p = make();
    runOn(io, p->requestKeyframe());
    auto out = runOn(io, p->start(kDisplay));
    deliver(FrameStatus::idle);
    EXPECT_TRUE(encoder->calls.empty());
    runOn(io, p->stop());
}

// The capture grabs its first frame as soon as it starts, before the encoder is up: that frame
// waits for the encoder instead of being lost (a still screen would send nothing for seconds).
TEST_F(PipelineFixture, FrameGrabbedWhileTheEncoderStartsIsEncodedOnceItRuns) {
    std::shared_ptr<const VideoImage> first, second;
    capture->onStart = [&] {
        first = capture->deliver(FrameStatus::complete, {{0, 0, 8, 8}});
        second = capture->deliver(FrameStatus::complete, {{16, 16, 8, 8}});
        EXPECT_TRUE(encoder->calls.empty());
    };
    auto p = make();
    auto out = runOn(io, p->start(kDisplay));
    ASSERT_EQ(encoder->calls.size(), 1u) << "the newest early frame, once";
    EXPECT_EQ(encoder->calls[0].image, second);
    EXPECT_EQ(encoder->calls[0].rois, (std::vector<Rect>{{0, 0, 8, 8}, {16, 16, 8, 8}}))
        << "with the changes of the frame it replaced";
    EXPECT_EQ(capture->readies.load(), 1);
    runOn(io, p->stop());
    EXPECT_EQ(drain(out).size(), 1u);
}

// The skip filter runs on the capture thread: a busy session strand does not hold frames back
// from the encoder (the io context is not run between the grab and the check).
TEST_F(PipelineFixture, FramesReachTheEncoderWithoutAHopThroughTheStrand) {
    auto p = make();
    auto out = runOn(io, p->start(kDisplay));
    std::thread grabber([&] {
        capture->deliver(FrameStatus::complete, {{0, 0, 4, 4}});
        capture->deliver(FrameStatus::idle);
    });
    grabber.join();
    ASSERT_EQ(encoder->calls.size(), 1u);
    EXPECT_EQ(out.pending(), 1u);
    EXPECT_EQ(capture->readies.load(), 2) << "taken, then skipped";
    runOn(io, p->stop());
}

// A reader that falls behind: once the encoded frames waiting reach the bound, the frame that
// finds it full is dropped and the pipeline forces a keyframe of the newest picture at once, which
// replaces what waits, so the client can decode again from it.
TEST_F(PipelineFixture, ReaderFallingBehindGetsAKeyframeInPlaceOfTheBacklog) {
    auto p = make();
    auto out = runOn(io, p->start(kDisplay));
    const std::size_t bound = CapturePipeline::kEncodedFramesWaiting;
    std::shared_ptr<const VideoImage> newest;
    for (std::size_t i = 0; i <= bound; ++i)
        newest = capture->deliver(FrameStatus::complete, {{0, 0, 4, 4}});
    EXPECT_EQ(out.pending(), bound);
    settle();
    ASSERT_EQ(encoder->calls.size(), bound + 2);
    EXPECT_TRUE(encoder->calls.back().force);
    EXPECT_EQ(encoder->calls.back().image, newest);
    auto waiting = takePending(out).first;
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_TRUE(std::get<EncodedFrame>(waiting[0]).isKeyframe);

    deliver(FrameStatus::complete, {{0, 0, 4, 4}});
    EXPECT_FALSE(encoder->calls.back().force) << "the road is open again";
    EXPECT_EQ(out.pending(), 1u);
    runOn(io, p->stop());
}

TEST_F(PipelineFixture, FallsBackToH264WhenHevcCannotStart) {
    failingCodecs = {VideoCodec::hevc};
    auto p = make();
    auto out = runOn(io, p->start(kDisplay));
    EXPECT_EQ(p->activeCodec(), VideoCodec::h264);
    ASSERT_EQ(encoder->created.size(), 2u);
    EXPECT_EQ(encoder->created[0].codec, VideoCodec::hevc);
    EXPECT_EQ(encoder->created[1].codec, VideoCodec::h264);
    EXPECT_EQ(encoder->created[1].width, 64);
    EXPECT_EQ(encoder->created[1].height, 48);
    EXPECT_TRUE(logs.contains(
        "[NimbrelHost] HEVC encoder failed (sessionCreationFailed(-12)), falling back to H.264"));
    runOn(io, p->stop());
}

TEST_F(PipelineFixture, BothEncodersFailingStopsTheCaptureFirst) {
    failingCodecs = {VideoCodec::hevc, VideoCodec::h264};
    config.captureSystemAudio = true;
    auto p = make();
    try {
        runOn(io, p->start(kDisplay));
        FAIL();
    } catch (const EncodeError& e) {
        EXPECT_EQ(e.kind, EncodeError::Case::sessionCreationFailed);
    }
    EXPECT_EQ(capture->stops, 1);
    EXPECT_FALSE(runOn(io, p->captureAudioStream()));
    EXPECT_FALSE(p->isRunning());
}

TEST_F(PipelineFixture, CaptureStartErrorPassesThroughUnchanged) {
    capture->ids = {9};
    auto p = make();
    try {
        runOn(io, p->start(kDisplay));
        FAIL();
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind, CaptureError::Case::noShareableDisplay);
    }
    EXPECT_TRUE(encoder->created.empty());
}

TEST_F(PipelineFixture, AudioStreamIsHandedOutWhileRunning) {
    config.captureSystemAudio = true;
    auto p = make();
    EXPECT_FALSE(runOn(io, p->captureAudioStream()));
    auto out = runOn(io, p->start(kDisplay));
    auto audio = runOn(io, p->captureAudioStream());
    ASSERT_TRUE(audio);
    runOn(io, p->stop());
    EXPECT_TRUE(audio->isFinished());
    EXPECT_FALSE(runOn(io, p->captureAudioStream()));
}

TEST_F(PipelineFixture, RefusedFrameBecomesEncodeErrorAndThePumpGoesOn) {
    auto p = make();
    auto out = runOn(io, p->start(kDisplay));
    encoder->refuseNext = -22;
    deliver(FrameStatus::complete, {{0, 0, 2, 2}});
    deliver(FrameStatus::complete, {{0, 0, 2, 2}});
    runOn(io, p->stop());
    auto results = drain(out);
    ASSERT_EQ(results.size(), 2u);
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(results[0]));
    } catch (const PipelineError& e) {
        EXPECT_EQ(e.kind, PipelineError::Case::encodeError);
    }
    EXPECT_TRUE(std::holds_alternative<EncodedFrame>(results[1]));
}

TEST_F(PipelineFixture, CaptureEndingByItselfFlushesAndEndsTheOutput) {
    encoder->holdOutput = true;  // results come only with the flush
    auto p = make();
    auto out = runOn(io, p->start(kDisplay));
    deliver(FrameStatus::complete, {{0, 0, 2, 2}});
    capture->output.onEnded();
    settle();
    bool ended = false;
    auto results = drain(out, &ended);
    EXPECT_TRUE(ended) << "the consumer must not wait forever";
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(encoder->completes, 1);
    EXPECT_FALSE(p->isRunning());
    runOn(io, p->stop());  // harmless afterwards
}

TEST_F(PipelineFixture, StoppedPipelineReleasesWithoutFurtherStops) {
    auto p = make();
    auto out = runOn(io, p->start(kDisplay));
    runOn(io, p->stop());
    p.reset();
    settle();
    EXPECT_EQ(capture->stops, 1) << "the destructor finds nothing left to stop";
}

// Readying the encoder may take a while (a timing run); the session sharing the pipeline's strand
// keeps running meanwhile, and the encoder is made only once it is ready.
TEST_F(PipelineFixture, EncoderIsReadiedOffTheSessionStrandBeforeItIsMade) {
    auto sessionStrand = asio::make_strand(io.get_executor());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> prepared{0};
    std::optional<CompressionSettings> seen;
    PipelineBackends b{capture, fakeEncoderFactory(encoder, failingCodecs), clock};
    b.prepareEncoder = [&](const CompressionSettings& s) {
        seen = s;
        prepared = 1;
        released.wait();
        prepared = 2;
    };
    auto p = CapturePipeline::make(sessionStrand, config, b);
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });

    auto started = asio::co_spawn(sessionStrand, p->start(kDisplay), asio::use_future);
    while (prepared.load() == 0) std::this_thread::sleep_for(1ms);
    // The session strand still answers while the encoder is being readied.
    auto answered = asio::post(sessionStrand, asio::use_future([] { return 7; }));
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answered.get(), 7);
    EXPECT_EQ(started.wait_for(0s), std::future_status::timeout) << "the encoder waits until ready";
    release.set_value();
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    started.get();
    EXPECT_EQ(prepared.load(), 2);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->codec, VideoCodec::hevc);
    EXPECT_EQ(seen->width, 64);
    EXPECT_EQ(seen->height, 48);
    EXPECT_EQ(seen->expectedFrameRate, 60);
    EXPECT_EQ(p->activeCodec(), VideoCodec::hevc);
    asio::co_spawn(sessionStrand, p->stop(), asio::use_future).get();
    work.reset();
    for (auto& t : threads) t.join();
}

// What the host puts off while a session starts (its background encoder timing) stays put off
// from start until the first picture is encoded, through the H.264 fallback too, and no longer;
// a pipeline stopped before any picture lets go as well.
TEST_F(PipelineFixture, BackgroundWorkIsHeldFromStartUntilTheFirstPictureIsOut) {
    struct Case {
        const char* what;
        std::vector<VideoCodec> failing;
        bool picture;
    } cases[] = {
        {"HEVC", {}, true},
        {"H.264 after HEVC failed", {VideoCodec::hevc}, true},
        {"stopped before any picture", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cap = std::make_shared<FakeCaptureService>();
        auto held = std::make_shared<std::atomic<int>>(0);
        std::atomic<int> heldAtPrepare{-1};
        PipelineBackends b{cap, fakeEncoderFactory(encoder, c.failing), clock};
        b.prepareEncoder = [&](const CompressionSettings&) { heldAtPrepare = held->load(); };
        b.holdBackgroundWork = [held] {
            ++*held;
            return std::shared_ptr<void>(nullptr, [held](void*) { --*held; });
        };
        auto p = CapturePipeline::make(io.get_executor(), config, b);
        auto out = runOn(io, p->start(kDisplay));
        EXPECT_EQ(heldAtPrepare.load(), 1) << "held before the encoder is readied";
        EXPECT_EQ(held->load(), 1) << "held while no picture is out";
        if (c.picture) {
            cap->deliver(FrameStatus::complete, {{0, 0, 8, 8}});
            settle();
            EXPECT_EQ(out.pending(), 1u);
            EXPECT_EQ(held->load(), 0) << "let go once the first picture is out";
        }
        runOn(io, p->stop());
        EXPECT_EQ(held->load(), 0);
    }
}
