/*
 * Drives an encode session against a fake encoder and checks what reaches the encoder and what
 * comes out of the result stream. A test makes a session, calls start() to get the stream, hands
 * over frames, then reads the waiting results without blocking. The fake shares a log with the
 * test: the test sets switches in it to refuse, drop or hold frames, and reads back the calls the
 * session made. Starting comes first, since a session that is not running refuses frames. The last
 * two tests cover a bounded output whose reader falls behind.
 */
#include "hostkit/encode_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "support/hostkit_fakes.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
namespace asio = boost::asio;

namespace {
// The image's time of 1234 us is what a test later finds as the encoded frame's presentation
// timestamp, which shows that the time travels with the image.
CapturedFrame frameWithImage() {
    CapturedFrame f;
    auto img = std::make_shared<VideoImage>();
    img->presentationTimeUs = 1234;
    f.sampleBuffer = img;
    return f;
}

// Takes what is waiting now and discards the second value, which says whether the stream has
// ended. Tests that care about the end call takePending themselves.
std::vector<EncodeResult> drain(nimbrel::core::AsyncStream<EncodeResult> s) {
    return takePending(s).first;
}

// Unpacks a failed result by rethrowing the exception it holds. A result that holds a frame makes
// std::get throw, and an exception of another type is not caught here, so both fail the calling
// test.
int encodeErrorStatus(const EncodeResult& r) {
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(r));
    } catch (const EncodeError& e) {
        EXPECT_EQ(e.kind, EncodeError::Case::encodeFailed);
        return e.status;
    }
}
}  // namespace

TEST(EncodeSession, RateLimitsFollowTheTargetBitrate) {
    auto s = EncodeSession::settingsFor(VideoCodec::hevc, 64, 64, 8'000'000);
    EXPECT_EQ(s.averageBitRate, 8'000'000);
    // The limit is the bit rate in bytes over a one-second window: 8,000,000 / 8 = 1,000,000.
    EXPECT_EQ(s.dataRateLimitBytes, 1'000'000);
    EXPECT_EQ(s.dataRateLimitSeconds, 1);
    EXPECT_EQ(s.maxKeyFrameInterval, 10000);
    EXPECT_FALSE(s.allowFrameReordering);
    // Integer division rounds down, so a rate below 8 bits per second gives a limit of 0 bytes: 7
    // / 8 = 0.
    EXPECT_EQ(EncodeSession::settingsFor(VideoCodec::h264, 64, 64, 7).dataRateLimitBytes, 0);
}

TEST(EncodeSession, FramesOutsideStartAndStopAreRefused) {
    auto log = std::make_shared<FakeCompressionSession::Log>();
    EncodeSession s(VideoCodec::h264, 64, 64, 1'000'000, fakeEncoderFactory(log), 60,
                    nimbrel::core::Clock::system());
    EXPECT_THROW(s.encodeFrameWithHandler(frameWithImage(), false, {}), EncodeError);
    auto out = s.start();
    s.encodeFrameWithHandler(frameWithImage(), false, {});
    s.stop();
    s.stop();  // a second stop does nothing
    try {
        s.encodeFrameWithHandler(frameWithImage(), false, {});
        FAIL();
    } catch (const EncodeError& e) {
        EXPECT_EQ(e.kind, EncodeError::Case::sessionNotStarted);
    }
    auto results = drain(out);
    // Of three frames handed over, just the one between start and stop leaves a result. The
    // refused ones throw to the caller and put nothing in the stream.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(std::get<EncodedFrame>(results[0]).presentationTimestampUs(), 1234);
    // Two stops, yet the encoder was told to complete once.
    EXPECT_EQ(log->completes, 1);
}

TEST(EncodeSession, KeyframeRequestsAndRegionHints) {
    auto log = std::make_shared<FakeCompressionSession::Log>();
    EncodeSession s(VideoCodec::hevc, 64, 64, 1'000'000, fakeEncoderFactory(log), 60,
                    nimbrel::core::Clock::system());
    auto out = s.start();
    const std::vector<Rect> rects{{1, 2, 3, 4}};

    s.requestKeyframe();
    s.encodeFrameWithHandler(frameWithImage(), false, rects);  // pending wins: forced, no hints
    s.encodeFrameWithHandler(frameWithImage(), false, rects);  // hints
    s.requestKeyframe();
    s.encodeFrameWithHandler(frameWithImage(), true, rects);   // forced consumes the request
    s.encodeFrameWithHandler(frameWithImage(), false, rects);  // hints again
    s.encodeFrameWithHandler(frameWithImage(), false, {});     // neither
    CapturedFrame empty;
    s.requestKeyframe();
    s.encodeFrameWithHandler(empty, false, rects);  // no image: ignored, request kept
    s.encodeFrameWithHandler(frameWithImage(), false, {});
    // Makes the fake turn down the next frame at hand-over, which the session reports by throwing
    // rather than through the stream.
    log->refuseNext = -5;
    s.requestKeyframe();
    EXPECT_THROW(s.encodeFrameWithHandler(frameWithImage(), false, {}), EncodeError);
    s.encodeFrameWithHandler(frameWithImage(), false, {});  // refused frame used the request up

    // Nine frames were handed over. The one without an image and the refused one are not among the
    // logged calls, which leaves seven.
    ASSERT_EQ(log->calls.size(), 7u);
    // Entry 5 is the frame after the one without an image, forced by the request that was kept.
    // Entry 6 follows the refused frame and is ordinary again.
    const bool forced[] = {true, false, true, false, false, true, false};
    // Entries 0 and 2 came with rectangles but were forced, so their hints were left out. Entries
    // 4 to 6 had no rectangles to pass on.
    const bool hinted[] = {false, true, false, true, false, false, false};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(log->calls[i].force, forced[i]) << i;
        EXPECT_EQ(!log->calls[i].rois.empty(), hinted[i]) << i;
    }
    auto results = drain(out);
    ASSERT_EQ(results.size(), 7u);
    EXPECT_TRUE(std::get<EncodedFrame>(results[0]).isKeyframe);
    EXPECT_FALSE(std::get<EncodedFrame>(results[1]).isKeyframe);
}

TEST(EncodeSession, DroppedFrameIsAFailureWithStatusZero) {
    auto log = std::make_shared<FakeCompressionSession::Log>();
    EncodeSession s(VideoCodec::h264, 64, 64, 1'000'000, fakeEncoderFactory(log), 60,
                    nimbrel::core::Clock::system());
    auto out = s.start();
    // Works for one frame: the first is accepted and then reported as dropped, while the second is
    // encoded as usual.
    log->dropNext = true;
    s.encodeFrameWithHandler(frameWithImage(), false, {{0, 0, 1, 1}});
    s.encodeFrameWithHandler(frameWithImage(), false, {{0, 0, 1, 1}});
    auto results = drain(out);
    ASSERT_EQ(results.size(), 2u);
    // The encoder reported no error code for the drop, so the status is 0 and the failure shows in
    // the kind, which the helper checks as well.
    EXPECT_EQ(encodeErrorStatus(results[0]), 0);
    EXPECT_TRUE(std::holds_alternative<EncodedFrame>(results[1]));
}

TEST(EncodeSession, StopDeliversFramesStillInTheEncoderBeforeEnding) {
    auto log = std::make_shared<FakeCompressionSession::Log>();
    log->holdOutput = true;
    EncodeSession s(VideoCodec::h264, 64, 64, 1'000'000, fakeEncoderFactory(log), 60,
                    nimbrel::core::Clock::system());
    auto out = s.start();
    s.encodeFrameWithHandler(frameWithImage(), true, {});
    s.encodeFrameWithHandler(frameWithImage(), false, {{0, 0, 1, 1}});
    // Both frames were accepted, but the fake is holding their output back, so the reader has
    // nothing yet.
    EXPECT_EQ(out.pending(), 0u);
    // Stop has to flush the encoder before it ends the stream. In the other order the two held
    // frames would arrive after the end and be lost.
    s.stop();
    EXPECT_TRUE(out.isFinished());
    EXPECT_EQ(drain(out).size(), 2u);
}

TEST(EncodeSession, CreationFailureAndBadSizes) {
    auto log = std::make_shared<FakeCompressionSession::Log>();
    // Constructing the session does not throw even though the factory is set to fail for HEVC. The
    // encoder is created in start(), so the error and its status of -12 surface there.
    EncodeSession bad(VideoCodec::hevc, 64, 64, 1, fakeEncoderFactory(log, {VideoCodec::hevc}), 60,
                      nimbrel::core::Clock::system());
    try {
        bad.start();
        FAIL();
    } catch (const EncodeError& e) {
        EXPECT_EQ(e.kind, EncodeError::Case::sessionCreationFailed);
        EXPECT_EQ(e.status, -12);
    }
    // This factory has no failing codec listed, so the zero width is what makes start() throw.
    EncodeSession zero(VideoCodec::h264, 0, 64, 1, fakeEncoderFactory(log), 60,
                       nimbrel::core::Clock::system());
    EXPECT_THROW(zero.start(), EncodeError);
}

TEST(EncodeSession, BarePixelBufferEncodeTakesPendingRequestAndNoHints) {
    auto log = std::make_shared<FakeCompressionSession::Log>();
    EncodeSession s(VideoCodec::hevc, 64, 64, 1'000'000, fakeEncoderFactory(log), 60,
                    nimbrel::core::Clock::system());
    auto img = std::make_shared<VideoImage>();
    EXPECT_THROW(s.encode(img, 0, 16, {}, false), EncodeError);
    auto out = s.start();
    s.encode(img, 0, 16, {}, false);
    // Marks the next frame alone: call 1 is forced by this request, call 2 by its own argument,
    // and call 3 is ordinary again.
    s.requestKeyframe();
    s.encode(img, 16, 16, {}, false);
    s.encode(img, 32, 16, {}, true);
    s.encode(img, 48, 16, {}, false);
    ASSERT_EQ(log->calls.size(), 4u);
    EXPECT_FALSE(log->calls[0].force);
    EXPECT_TRUE(log->calls[1].force);
    EXPECT_TRUE(log->calls[2].force);
    EXPECT_FALSE(log->calls[3].force);
    for (const auto& c : log->calls) EXPECT_TRUE(c.rois.empty());
    // The same image serves all four calls and its own time is never set, so the 16 comes from the
    // time passed to encode().
    EXPECT_EQ(std::get<EncodedFrame>(drain(out).at(1)).presentationTimestampUs(), 16);
}

// A reader that falls behind a bounded output: the frame that finds it full and every frame after
// it are dropped until a keyframe (the decoder could not use them), the first drop asks for that
// keyframe once, and the keyframe always gets in, taking the place of what still waits.
TEST(EncodeSession, BoundedOutputDropsUntilAKeyframeAndAsksForOne) {
    auto log = std::make_shared<FakeCompressionSession::Log>();
    EncodeSession s(VideoCodec::hevc, 64, 64, 1'000'000, fakeEncoderFactory(log), 60,
                    nimbrel::core::Clock::system());
    int asked = 0;
    s.setOutputBound(3, [&asked] { ++asked; });
    auto out = s.start();
    // The frame number doubles as the presentation time, so the numbers read back from the stream
    // show which frames survived.
    auto encodeNumbered = [&](std::int64_t n, bool key) {
        CapturedFrame f;
        auto img = std::make_shared<VideoImage>();
        img->presentationTimeUs = n;
        f.sampleBuffer = img;
        s.encodeFrameWithHandler(f, key, {{0, 0, 1, 1}});
    };
    // std::get throws on a failure, so this also proves that a backlog drop leaves no error result
    // in the stream.
    auto numbers = [](const std::vector<EncodeResult>& rs) {
        std::vector<std::int64_t> ns;
        for (const auto& r : rs) ns.push_back(std::get<EncodedFrame>(r).presentationTimestampUs());
        return ns;
    };

    for (int n = 0; n < 3; ++n) encodeNumbered(n, false);  // 0 (the first: a keyframe), 1, 2
    encodeNumbered(3, false);                              // full: dropped, a keyframe asked for
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(out.pending(), 3u);
    EXPECT_EQ(numbers(takePending(out, 2).first), (std::vector<std::int64_t>{0, 1}));
    encodeNumbered(4, false);  // room again, but it refers to the dropped frame
    EXPECT_EQ(out.pending(), 1u);
    encodeNumbered(5, true);  // the keyframe: the road is open again
    encodeNumbered(6, false);
    // Frame 2 was still waiting when keyframe 5 came and is kept, because there was room for both.
    // Waiting frames give way only when the output is full.
    EXPECT_EQ(numbers(takePending(out).first), (std::vector<std::int64_t>{2, 5, 6}));
    EXPECT_EQ(asked, 1) << "one request per backlog";
    // Frames 3 and 4.
    EXPECT_EQ(s.backlogDrops(), 2u);

    for (int n = 7; n < 11; ++n) encodeNumbered(n, false);  // 7, 8, 9 wait; 10 is dropped
    EXPECT_EQ(asked, 2);
    encodeNumbered(11, true);  // in the place of 7, 8, 9: nothing before a keyframe is needed
    EXPECT_EQ(out.pending(), 1u);
    s.stop();
    auto [rest, ended] = takePending(out);
    EXPECT_TRUE(ended);
    EXPECT_EQ(numbers(rest), (std::vector<std::int64_t>{11}));
    // The two from before, then 10, then 7, 8 and 9, which were already waiting when keyframe 11
    // pushed them out: 2 + 1 + 3 = 6.
    EXPECT_EQ(s.backlogDrops(), 6u);
}

// A reader that never reads, under frames at the fastest rate the encoder can hand them over:
// what waits stays within the bound, the log gets a line per hundred backlogs, not per backlog,
// and what the reader finds when it comes back begins with a keyframe and has no gap.
TEST(EncodeSession, BoundedOutputHoldsUnderAFloodAndStaysDecodable) {
    nimbrel::core::log::CaptureSink logs;
    auto log = std::make_shared<FakeCompressionSession::Log>();
    EncodeSession s(VideoCodec::hevc, 64, 64, 1'000'000, fakeEncoderFactory(log), 60,
                    nimbrel::core::Clock::system());
    const std::size_t bound = 8;
    int asked = 0;
    s.setOutputBound(bound, [&asked] { ++asked; });
    auto out = s.start();
    const int frames = 100'000;
    std::size_t deepest = 0;
    for (int n = 0; n < frames; ++n) {
        CapturedFrame f;
        auto img = std::make_shared<VideoImage>();
        img->presentationTimeUs = n;
        f.sampleBuffer = img;
        // The owner answers each backlog with a keyframe a little later.
        s.encodeFrameWithHandler(f, n % 20 == 0, {{0, 0, 1, 1}});
        deepest = std::max(deepest, out.pending());
    }
    EXPECT_LE(deepest, bound);
    // In each run of 20 frames the first eight fill the output, the ninth is dropped and asks for
    // a keyframe, and the other eleven are dropped silently. That gives 100,000 / 20 = 5,000
    // requests.
    EXPECT_EQ(asked, frames / 20) << "one request per backlog";
    // Rounds up, so the first backlog is logged and then one in every hundred: (5,000 + 99) / 100
    // = 50 lines.
    EXPECT_EQ(logs.count("[EncodeSession]"), static_cast<std::size_t>(frames / 20 + 99) / 100);

    auto [waiting, ended] = takePending(out);
    ASSERT_FALSE(waiting.empty());
    EXPECT_TRUE(std::get<EncodedFrame>(waiting.front()).isKeyframe);
    for (std::size_t i = 1; i < waiting.size(); ++i)
        EXPECT_EQ(std::get<EncodedFrame>(waiting[i]).presentationTimestampUs(),
                  std::get<EncodedFrame>(waiting[i - 1]).presentationTimestampUs() + 1);
    // Every frame is either still waiting or counted as a drop, including those a keyframe pushed
    // out. Here 8 wait and 99,992 were dropped.
    EXPECT_EQ(s.backlogDrops() + waiting.size(), static_cast<std::size_t>(frames));
    s.stop();
}
