#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "hostkit/media/ffmpeg_compression_session.hpp"
#include "hostkit/media/nal_units.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::hostkit::media;

TEST(FfmpegEncoder, HardwareComesFirstOnlyWhenARenderNodeIsUsable) {
    EXPECT_EQ(encoderCandidates(VideoCodec::hevc, true),
              (std::vector<std::string>{"hevc_vaapi", "libx265"}));
    EXPECT_EQ(encoderCandidates(VideoCodec::h264, true),
              (std::vector<std::string>{"h264_vaapi", "libx264"}));
    EXPECT_EQ(encoderCandidates(VideoCodec::hevc, false), (std::vector<std::string>{"libx265"}));
    EXPECT_EQ(encoderCandidates(VideoCodec::h264, false), (std::vector<std::string>{"libx264"}));
}

TEST(FfmpegEncoder, SoftwareThreadsFollowThePictureAndTheCores) {
    struct Case {
        int width, height, cores, threads;
    };
    for (const Case& c :
         {Case{1920, 1080, 8, 4}, Case{1920, 1080, 32, 4}, Case{1920, 1080, 2, 2},
          Case{3840, 2160, 8, 4}, Case{3840, 2160, 2, 2}, Case{1280, 720, 8, 2},
          Case{3840, 2160, 3, 3}, Case{2560, 1440, 8, 4}, Case{640, 480, 8, 1},
          Case{1920, 1080, 1, 1}, Case{1920, 1080, 0, 1}, Case{0, 0, 8, 1}, Case{-4, 1080, 8, 1}})
        EXPECT_EQ(softwareEncoderThreads(c.width, c.height, c.cores), c.threads)
            << c.width << "x" << c.height << " on " << c.cores << " cores";
    EXPECT_GE(usableCores(), 1);
}

TEST(FfmpegEncoder, MissingRenderNodeFallsBackToSoftwareAndEncodes) {
    auto settings = EncodeSession::settingsFor(VideoCodec::h264, 64, 48, 500'000);
    FfmpegEncoderOptions options;
    options.renderNode = "/nonexistent/renderD128";
    options.threads = 1;
    auto session = makeFfmpegCompressionSession(settings, nimbrel::core::Clock::system(), options);
    auto pool = FramePool::make(3, 64, 48, PixelFormat::i420);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<EncodedSample>> samples;
    for (int i = 0; i < 3; ++i) {
        auto img = pool->acquire();
        ASSERT_TRUE(img);
        std::fill(img->storage.begin(), img->storage.end(), static_cast<std::uint8_t>(60 + 40 * i));
        ASSERT_EQ(session->encodeFrame(img, i * 16'667, 16'667, i == 2, {{0, 0, 16, 16}},
                                       [&](int status, std::shared_ptr<EncodedSample> s) {
                                           EXPECT_EQ(status, 0);
                                           std::lock_guard lock(m);
                                           samples.push_back(std::move(s));
                                           cv.notify_all();
                                       }),
                  0);
        // A caller the encoder keeps up with: each frame is out before the next comes.
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                                [&] { return samples.size() == static_cast<std::size_t>(i + 1); }));
    }
    session->completeFrames();
    session->invalidate();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0]->notSync, false) << "the first frame is a keyframe";
    EXPECT_EQ(samples[1]->notSync, true);
    EXPECT_EQ(samples[2]->notSync, false) << "forced";
    EXPECT_EQ(samples[0]->parameterSets.size(), 2u);
    EXPECT_EQ(samples[1]->presentationTimeUs, 16'667);
    EXPECT_FALSE(toAnnexB(samples[0]->parameterSets, samples[0]->data).empty());
    EXPECT_EQ(pool->available(), 3u) << "the encoder gave every image back";

    // Images of another size are refused at hand-over.
    auto wrong = FramePool::make(1, 32, 32, PixelFormat::i420)->acquire();
    auto again = makeFfmpegCompressionSession(settings, nimbrel::core::Clock::system(), options);
    EXPECT_NE(again->encodeFrame(wrong, 0, 0, false, {}, [](int, auto) {}), 0);
}

TEST(FfmpegEncoder, FramesHandedOverFasterThanEncodedKeepOnlyTheNewestWaiting) {
    auto settings = EncodeSession::settingsFor(VideoCodec::h264, 64, 48, 500'000);
    FfmpegEncoderOptions options;
    options.allowHardware = false;
    options.threads = 1;
    auto session = makeFfmpegCompressionSession(settings, nimbrel::core::Clock::system(), options);
    auto pool = FramePool::make(4, 64, 48, PixelFormat::i420);
    std::mutex m;
    std::vector<std::pair<int, std::shared_ptr<EncodedSample>>> outputs;  // frame number, sample
    // Four frames at once: one may already be with the encoder, one waits, the rest are replaced.
    // The keyframe asked for with frame 2 passes to whichever frame replaces it.
    for (int i = 0; i < 4; ++i) {
        auto img = pool->acquire();
        ASSERT_TRUE(img);
        std::fill(img->storage.begin(), img->storage.end(), static_cast<std::uint8_t>(60 + 40 * i));
        ASSERT_EQ(session->encodeFrame(img, i * 16'667, 16'667, i == 2, {},
                                       [&, i](int status, std::shared_ptr<EncodedSample> s) {
                                           EXPECT_EQ(status, 0);
                                           std::lock_guard lock(m);
                                           outputs.emplace_back(i, std::move(s));
                                       }),
                  0);
    }
    session->completeFrames();
    session->invalidate();
    ASSERT_EQ(outputs.size(), 4u) << "every frame hears back once";
    std::vector<int> encoded;
    int dropped = 0;
    for (const auto& [i, s] : outputs) {
        ASSERT_TRUE(s);
        if (s->frameDropped) {
            ++dropped;
            EXPECT_TRUE(s->data.empty());
        } else {
            encoded.push_back(i);
        }
    }
    EXPECT_GE(dropped, 2) << "at most one frame encoding and one waiting";
    ASSERT_FALSE(encoded.empty());
    EXPECT_TRUE(std::is_sorted(encoded.begin(), encoded.end())) << "never reordered";
    EXPECT_EQ(encoded.back(), 3) << "the newest frame is never the one dropped";
    // Frame 2 itself when the encoder took it in time, else frame 3 that replaced it.
    const int keyed = std::find(encoded.begin(), encoded.end(), 2) != encoded.end() ? 2 : 3;
    for (const auto& [i, s] : outputs) {
        if (i == keyed) {
            EXPECT_EQ(s->notSync, false) << "frame 2's keyframe request survives";
        }
    }
    EXPECT_EQ(pool->available(), 4u) << "replaced images go back to the pool";
}

TEST(FfmpegEncoder, ZeroSizeIsACreationFailure) {
    FfmpegEncoderOptions options;
    options.allowHardware = false;
    try {
        makeFfmpegCompressionSession(EncodeSession::settingsFor(VideoCodec::h264, 0, 0, 1000),
                                     nimbrel::core::Clock::system(), options);
        FAIL();
    } catch (const EncodeError& e) {
        EXPECT_EQ(e.kind, EncodeError::Case::sessionCreationFailed);
    }
}

namespace {

// Software only, one thread, with the HEVC timing on: what the host's timing tests run.
FfmpegEncoderOptions timedSoftwareOptions() {
    FfmpegEncoderOptions options;
    options.allowHardware = false;
    options.threads = 1;
    options.calibrateSoftwareHevc = true;
    return options;
}

// Why a session for `settings` could not be made now; nothing when it was.
std::optional<EncodeError::Case> sessionRefusal(const CompressionSettings& settings,
                                                const FfmpegEncoderOptions& options) {
    try {
        makeFfmpegCompressionSession(settings, nimbrel::core::Clock::system(), options)
            ->invalidate();
    } catch (const EncodeError& e) {
        return e.kind;
    }
    return std::nullopt;
}

}  // namespace

// The host times its screens in the background when it starts: a session that comes meanwhile
// takes the next codec at once instead of waiting for the timing, and a later one the answer.
TEST(FfmpegEncoder, ASessionDoesNotWaitForATimingStillRunning) {
    const FfmpegEncoderOptions options = timedSoftwareOptions();
    // A size and rate no other test times; large enough that the timing takes a while.
    auto settings = EncodeSession::settingsFor(VideoCodec::hevc, 1920, 1080, 8'000'000);
    settings.expectedFrameRate = 57;
    const auto clock = nimbrel::core::Clock::system();
    std::thread background([&] { prepareFfmpegEncoder(settings, clock, options); });
    while (!softwareHevcTimingRunning(settings, options) &&
           !softwareHevcKeepsUp(settings, options).has_value())
        std::this_thread::yield();
    const bool wasRunning = softwareHevcTimingRunning(settings, options);
    const auto refused = sessionRefusal(settings, options);
    const bool stillRunning = softwareHevcTimingRunning(settings, options);
    // A preparation for the same size returns at once too.
    prepareFfmpegEncoder(settings, clock, options);
    const bool runningAfterPrepare = softwareHevcTimingRunning(settings, options);
    background.join();
    ASSERT_TRUE(wasRunning) << "the timing ended before it could be seen running";
    EXPECT_EQ(refused, EncodeError::Case::codecUnavailable) << "not known to keep up yet";
    EXPECT_TRUE(stillRunning) << "the session did not wait for the timing";
    EXPECT_TRUE(runningAfterPrepare);
    ASSERT_TRUE(softwareHevcKeepsUp(settings, options).has_value()) << "the answer is kept";
    const auto later = sessionRefusal(settings, options);
    if (*softwareHevcKeepsUp(settings, options))
        EXPECT_EQ(later, std::nullopt);
    else
        EXPECT_EQ(later, EncodeError::Case::codecUnavailable);
}

// The host's own timing at start stands aside while a session starts: it waits (seen as running,
// so the session takes H.264 at once), runs once no session is starting, and gives up when the
// host stops it.
TEST(FfmpegEncoder, TheBackgroundTimingStandsAsideWhileASessionStarts) {
    const FfmpegEncoderOptions options = timedSoftwareOptions();
    // Sizes and rates no other test times.
    auto settings = EncodeSession::settingsFor(VideoCodec::hevc, 640, 360, 2'000'000);
    settings.expectedFrameRate = 53;
    const auto clock = nimbrel::core::Clock::system();
    {
        auto starting = holdEncoderTiming();
        std::jthread background(
            [&](std::stop_token stop) { prepareFfmpegEncoder(settings, clock, options, stop); });
        while (!softwareHevcTimingRunning(settings, options)) std::this_thread::yield();
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(softwareHevcTimingRunning(settings, options)) << "still standing aside";
        EXPECT_FALSE(softwareHevcKeepsUp(settings, options).has_value());
        EXPECT_EQ(sessionRefusal(settings, options), EncodeError::Case::codecUnavailable)
            << "the session takes H.264";
        starting.reset();  // the session's first picture is out
    }
    EXPECT_TRUE(softwareHevcKeepsUp(settings, options).has_value()) << "timed once let go";

    // Stopped while it stands aside: nothing is kept, and the next session times its own.
    auto other = settings;
    other.expectedFrameRate = 51;
    auto starting = holdEncoderTiming();
    {
        std::jthread background(
            [&](std::stop_token stop) { prepareFfmpegEncoder(other, clock, options, stop); });
        while (!softwareHevcTimingRunning(other, options)) std::this_thread::yield();
    }
    EXPECT_FALSE(softwareHevcTimingRunning(other, options));
    EXPECT_FALSE(softwareHevcKeepsUp(other, options).has_value());
}

// The host reserves its screens' timings when it starts and runs them a moment later: meanwhile a
// session takes the next codec at once rather than timing the encoder itself, and reservations
// the host drops (it stopped first) leave sessions to time their own again.
TEST(FfmpegEncoder, AReservedTimingIsRunningUntilTheBackgroundRunsOrDropsIt) {
    const FfmpegEncoderOptions options = timedSoftwareOptions();
    auto settings = EncodeSession::settingsFor(VideoCodec::hevc, 480, 270, 1'000'000);
    settings.expectedFrameRate = 47;
    const auto clock = nimbrel::core::Clock::system();

    reserveFfmpegEncoderTiming(settings, options);
    EXPECT_TRUE(softwareHevcTimingRunning(settings, options));
    EXPECT_EQ(sessionRefusal(settings, options), EncodeError::Case::codecUnavailable);
    prepareFfmpegEncoder(settings, clock, options);  // a session's own preparation: no timing
    EXPECT_FALSE(softwareHevcKeepsUp(settings, options).has_value());
    dropFfmpegEncoderTimingReservations();
    EXPECT_FALSE(softwareHevcTimingRunning(settings, options));

    reserveFfmpegEncoderTiming(settings, options);
    std::stop_source host;
    prepareFfmpegEncoder(settings, clock, options, host.get_token());
    dropFfmpegEncoderTimingReservations();  // nothing left to drop: the answer stays
    ASSERT_TRUE(softwareHevcKeepsUp(settings, options).has_value());
    EXPECT_FALSE(softwareHevcTimingRunning(settings, options));
}

// Software HEVC is offered only at a rate it sustains; the codec can be pinned either way.
TEST(FfmpegEncoder, HevcIsOfferedOnlyWhereItKeepsUpOrWhenPinned) {
    FfmpegEncoderOptions options;
    options.renderNode = "/nonexistent/renderD128";
    options.threads = 1;
    options.calibrateSoftwareHevc = true;
    auto hevc = [](int w, int h, double fps) {
        auto s = EncodeSession::settingsFor(VideoCodec::hevc, w, h, 1'000'000);
        s.expectedFrameRate = fps;
        return s;
    };
    auto refusal = [&](const CompressionSettings& s,
                       const FfmpegEncoderOptions& o) -> std::optional<EncodeError::Case> {
        try {
            makeFfmpegCompressionSession(s, nimbrel::core::Clock::system(), o)->invalidate();
            return std::nullopt;
        } catch (const EncodeError& e) {
            return e.kind;
        }
    };
    // No machine encodes a frame in 10 microseconds; any encodes a small one within a second.
    EXPECT_EQ(refusal(hevc(322, 242, 100'000), options), EncodeError::Case::codecUnavailable);
    EXPECT_EQ(refusal(hevc(320, 240, 1), options), std::nullopt);
    // Asked again for the same size and rate, the kept answer stands.
    EXPECT_EQ(refusal(hevc(322, 242, 100'000), options), EncodeError::Case::codecUnavailable);

    FfmpegEncoderOptions pinned = options;
    pinned.forcedCodec = VideoCodec::hevc;
    EXPECT_EQ(refusal(hevc(322, 242, 100'000), pinned), std::nullopt)
        << "pinned HEVC skips the timing";
    pinned.forcedCodec = VideoCodec::h264;
    EXPECT_EQ(refusal(hevc(320, 240, 1), pinned), EncodeError::Case::codecUnavailable);
    EXPECT_EQ(refusal(EncodeSession::settingsFor(VideoCodec::h264, 320, 240, 1'000'000), pinned),
              std::nullopt);

    EXPECT_EQ(videoCodecNamed("hevc"), VideoCodec::hevc);
    EXPECT_EQ(videoCodecNamed("h264"), VideoCodec::h264);
    EXPECT_EQ(videoCodecNamed("H.264"), std::nullopt);
}
