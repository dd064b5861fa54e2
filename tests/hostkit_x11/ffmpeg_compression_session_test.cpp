// The FFmpeg encoder backend with the options production uses. Beside the pipeline round trip:
// the real encoders, which keep a small allocation of their own for the life of the process, stay
// out of the leak-checked unit pass.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "hostkit/media/ffmpeg_compression_session.hpp"

using namespace nimbrel::hostkit;
using namespace std::chrono_literals;

namespace {

class DefaultOptions : public ::testing::TestWithParam<VideoCodec> {};

}  // namespace

// A screen that stops changing sends one frame and then nothing for seconds: that frame must come
// out of the encoder by itself, not when a later one pushes it out. Frames with and without region
// hints mix freely.
TEST_P(DefaultOptions, EachFrameLeavesTheEncoderWithoutAWaitForTheNext) {
    CompressionSettings s;
    s.codec = GetParam();
    s.width = 256;
    s.height = 144;
    s.averageBitRate = 8'000'000;
    s.dataRateLimitBytes = 1'000'000;
    s.dataRateLimitSeconds = 1;
    auto session = media::makeFfmpegCompressionSession(s);

    std::mutex m;
    std::condition_variable cv;
    int outputs = 0;
    // Keyframes without region hints, then frames with hints: the encoder reuses the buffers of
    // the first frames for the later ones.
    const std::vector<Rect> hints{{16, 16, 64, 32}};
    for (int i = 0; i < 8; ++i) {
        auto img = std::make_shared<VideoImage>();
        img->allocate(s.width, s.height, PixelFormat::i420);
        std::memset(img->storage.data(), 60 + 40 * i, img->storage.size());
        ASSERT_EQ(session->encodeFrame(img, i * 16'667, 16'667, i < 2, i < 2 ? std::vector<Rect>{} : hints,
                                       [&](int status, std::shared_ptr<EncodedSample> sample) {
                                           std::lock_guard lock(m);
                                           EXPECT_EQ(status, 0);
                                           EXPECT_TRUE(sample && !sample->data.empty());
                                           ++outputs;
                                           cv.notify_all();
                                       }),
                  0);
        std::unique_lock lock(m);
        // Generous: this waits for the frame to be encoded, not for a deadline to be met.
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return outputs == i + 1; })) << "frame " << i;
    }
    session->invalidate();
}

INSTANTIATE_TEST_SUITE_P(Codecs, DefaultOptions, ::testing::Values(VideoCodec::hevc, VideoCodec::h264),
                         [](const auto& info) { return info.param == VideoCodec::hevc ? "libx265" : "libx264"; });
