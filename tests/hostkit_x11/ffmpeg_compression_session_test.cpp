// The FFmpeg encoder backend with the options production uses. Beside the pipeline round trip:
// the real encoders, which keep a small allocation of their own for the life of the process, stay
// out of the leak-checked unit pass.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "hostkit/media/ffmpeg_compression_session.hpp"
#include "hostkit/media/nal_units.hpp"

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
    auto session = media::makeFfmpegCompressionSession(s, nimbrel::core::Clock::system());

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
        ASSERT_EQ(session->encodeFrame(img, i * 16'667, 16'667, i < 2,
                                       i < 2 ? std::vector<Rect>{} : hints,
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

INSTANTIATE_TEST_SUITE_P(Codecs, DefaultOptions,
                         ::testing::Values(VideoCodec::hevc, VideoCodec::h264),
                         [](const auto& info) {
                             return info.param == VideoCodec::hevc ? "libx265" : "libx264";
                         });

// The H.264 encoder as production opens it: the fastest preset, yet with adaptive quantisation
// on (without it the encoder ignores region hints). x264 states its settings in one message when
// it opens, which FFmpeg passes to the log callback whatever the log level.
namespace {
std::mutex gH264SettingsMutex;
std::string gH264Settings;
void captureH264Settings(void*, int, const char* format, va_list args) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    const std::string line(text);
    std::lock_guard lock(gH264SettingsMutex);
    if (const auto at = line.find("options: "); at != std::string::npos)
        gH264Settings = line.substr(at) + " ";
}
}  // namespace

// Also High profile's 8x8 transform, and worker threads sized to the picture rather than x264's
// 1.5 a core.
TEST(FfmpegH264Settings, FastestPresetKeepsAdaptiveQuantisation) {
    const int cores = media::usableCores();
    struct Size {
        int width, height, threads;
    };
    for (const Size& size : {Size{320, 192, 1}, Size{1920, 1080, std::min(4, cores)}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        CompressionSettings s;
        s.codec = VideoCodec::h264;
        s.width = size.width;
        s.height = size.height;
        s.averageBitRate = 8'000'000;
        s.dataRateLimitBytes = 1'000'000;
        s.dataRateLimitSeconds = 1;
        media::FfmpegEncoderOptions options;
        options.allowHardware = false;
        {
            std::lock_guard lock(gH264SettingsMutex);
            gH264Settings.clear();
        }
        av_log_set_callback(captureH264Settings);
        std::unique_ptr<CompressionSession> session;
        try {
            session =
                media::makeFfmpegCompressionSession(s, nimbrel::core::Clock::system(), options);
        } catch (...) {
        }
        av_log_set_callback(av_log_default_callback);
        ASSERT_TRUE(session);
        session->invalidate();
        std::string settings;
        {
            std::lock_guard lock(gH264SettingsMutex);
            settings = gH264Settings;
        }
        ASSERT_FALSE(settings.empty()) << "x264 stated no settings";
        struct Expect {
            std::string setting;
            const char* why;
        };
        for (const Expect& e :
             {Expect{" aq=1:", "adaptive quantisation, which region hints need"},
              Expect{" subme=0 ", "the ultrafast preset"},
              Expect{" cabac=0 ", "the ultrafast preset"},
              Expect{" bframes=0 ", "no frames held back"},
              Expect{" 8x8dct=1 ", "High profile's 8x8 transform"},
              Expect{" threads=" + std::to_string(size.threads) + " ", "threads for the picture"}})
            EXPECT_NE(settings.find(e.setting), std::string::npos) << e.why << ": " << settings;
    }
}

namespace {

struct OddCase {
    VideoCodec codec;
    int width, height;
};
void PrintTo(const OddCase& c, std::ostream* os) {
    *os << (c.codec == VideoCodec::hevc ? "HEVC " : "H.264 ") << c.width << "x" << c.height;
}

// The one picture that `sample` decodes to; null when the decoder refuses it.
AVFrame* decodeKeyframe(const EncodedSample& sample) {
    const AVCodecID id = sample.codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const AVCodec* dec = avcodec_find_decoder(id);
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    AVFrame* pic = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    AVFrame* out = nullptr;
    if (avcodec_open2(ctx, dec, nullptr) == 0) {
        const auto annexB = media::toAnnexB(sample.parameterSets, sample.data);
        av_new_packet(pkt, static_cast<int>(annexB.size()));
        std::memcpy(pkt->data, annexB.data(), annexB.size());
        avcodec_send_packet(ctx, pkt);
        avcodec_send_packet(ctx, nullptr);
        if (avcodec_receive_frame(ctx, pic) == 0) out = av_frame_clone(pic);
    }
    av_packet_free(&pkt);
    av_frame_free(&pic);
    avcodec_free_context(&ctx);
    return out;
}

class OddSizes : public ::testing::TestWithParam<OddCase> {};

}  // namespace

// Freely resized VM and VNC screens have odd sizes, which 4:2:0 encoders refuse. The picture is
// coded one column or row larger, the last one repeated: every screen pixel reaches the client.
TEST_P(OddSizes, WholeScreenSurvivesTheRoundTrip) {
    const auto [codec, w, h] = GetParam();
    CompressionSettings s;
    s.codec = codec;
    s.width = w;
    s.height = h;
    s.averageBitRate = 8'000'000;
    s.dataRateLimitBytes = 1'000'000;
    auto session =
        media::makeFfmpegCompressionSession(s, nimbrel::core::Clock::system(), {"ultrafast", 2});

    // Mid grey; the last column light, the last row dark, so a lost or smeared edge shows.
    constexpr int kGrey = 128, kLastColumn = 220, kLastRow = 40;
    auto img = std::make_shared<VideoImage>();
    img->allocate(w, h, PixelFormat::i420);
    std::memset(img->storage.data(), kGrey, img->storage.size());
    for (int y = 0; y < h; ++y) img->planes[0][y * img->strides[0] + w - 1] = kLastColumn;
    std::memset(img->planes[0] + (h - 1) * img->strides[0], kLastRow,
                static_cast<std::size_t>(w - 1));

    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<int, std::shared_ptr<EncodedSample>>> result;
    ASSERT_EQ(session->encodeFrame(img, 0, 16'667, true, {},
                                   [&](int status, std::shared_ptr<EncodedSample> sample) {
                                       std::lock_guard lock(m);
                                       result.emplace(status, std::move(sample));
                                       cv.notify_all();
                                   }),
              0);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return result.has_value(); }));
    }
    session->invalidate();
    ASSERT_EQ(result->first, 0);
    ASSERT_TRUE(result->second);

    AVFrame* pic = decodeKeyframe(*result->second);
    ASSERT_NE(pic, nullptr);
    const int codedW = w + (w & 1), codedH = h + (h & 1);
    EXPECT_EQ(pic->width, codedW);
    EXPECT_EQ(pic->height, codedH);
    auto luma = [&](int x, int y) { return int(pic->data[0][y * pic->linesize[0] + x]); };
    if (pic->width == codedW && pic->height == codedH) {
        for (int x = w - 1; x < codedW; ++x) {
            EXPECT_NEAR(luma(x, h / 2), kLastColumn, 12) << "column " << x;
            EXPECT_NEAR(luma(x, 0), kLastColumn, 12) << "column " << x;
        }
        for (int y = h - 1; y < codedH; ++y) {
            EXPECT_NEAR(luma(w / 2, y), kLastRow, 12) << "row " << y;
            EXPECT_NEAR(luma(0, y), kLastRow, 12) << "row " << y;
        }
        EXPECT_NEAR(luma(w / 2, h / 2), kGrey, 6);
    }
    av_frame_free(&pic);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, OddSizes,
    ::testing::Values(OddCase{VideoCodec::h264, 1281, 721}, OddCase{VideoCodec::h264, 1280, 721},
                      OddCase{VideoCodec::h264, 1281, 720}, OddCase{VideoCodec::hevc, 1281, 721},
                      OddCase{VideoCodec::hevc, 1280, 721}, OddCase{VideoCodec::hevc, 1281, 720}),
    [](const auto& info) {
        const auto& p = info.param;
        const char* name = p.codec == VideoCodec::hevc ? "libx265_" : "libx264_";
        return name + std::to_string(p.width) + "x" + std::to_string(p.height);
    });
