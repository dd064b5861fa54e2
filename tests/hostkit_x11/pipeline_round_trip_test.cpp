// The real pipeline under Xvfb: X11 capture, libx265 / libx264, then the frames' bytes rebuilt
// into Annex B and decoded with libavcodec.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <thread>

#include "core/clock.hpp"
#include "hostkit/capture_pipeline.hpp"
#include "hostkit/media/color_convert.hpp"
#include "hostkit/media/ffmpeg_compression_session.hpp"
#include "hostkit/media/nal_units.hpp"
#include "hostkit/x11/x11_capture_service.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "support/service_process.hpp"
#include "support/x11_scene.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A 64x64 square of one colour on the test screen, by its top-left corner and RGB. The side is not
// stored: the fill calls and the comparison at the end both count on 64.
struct Block {
    int x, y;
    int r, g, b;
};

struct Yuv {
    int y, u, v;
};

// Runs a solid 2x2 picture through the converter and reads back one sample of each plane. 2x2
// pixels share a single chroma sample in 4:2:0, so index 0 of each plane is the whole answer.
// Expected values made this way carry the converter's own rounding.
Yuv expectedYuv(int r, int g, int b) {
    VideoImage img;
    img.allocate(2, 2, PixelFormat::i420);
    // Four equal pixels in memory order blue, green, red, unused; a row is 2 pixels of 4 bytes,
    // hence the stride of 8 below.
    const std::uint8_t px[16] = {std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), 0,
                                 std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), 0,
                                 std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), 0,
                                 std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), 0};
    media::convertBgrxToYuv420(px, 8, img, 0, 0, 2, 2);
    return {img.planes[0][0], img.planes[1][0], img.planes[2][0]};
}

// Decodes the frames in order and returns the last picture.
AVFrame* decodeAll(VideoCodec codec, const std::vector<EncodedFrame>& frames) {
    const AVCodec* dec =
        avcodec_find_decoder(codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    EXPECT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
    AVFrame* last = nullptr;
    AVFrame* pic = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    // One packet may give no picture or several, so this reads until the decoder has no more. Only
    // the newest is kept: the older clone is freed first, and the new clone holds its own
    // reference, so unreferencing pic leaves it valid.
    auto receive = [&] {
        while (avcodec_receive_frame(ctx, pic) == 0) {
            av_frame_free(&last);
            last = av_frame_clone(pic);
            av_frame_unref(pic);
        }
    };
    for (const auto& f : frames) {
        const auto& s = *f.sampleBuffer;
        // The decoder is opened without any stream headers, so it learns them from the parameter
        // sets put in front of each keyframe. Other frames get an empty list of the same type.
        auto annexB =
            media::toAnnexB(f.isKeyframe ? s.parameterSets : decltype(s.parameterSets){}, s.data);
        EXPECT_FALSE(annexB.empty());
        // Allocates the payload together with the padding that libavcodec requires after the data;
        // pointing the packet at annexB's own bytes would lack it.
        av_new_packet(pkt, static_cast<int>(annexB.size()));
        std::memcpy(pkt->data, annexB.data(), annexB.size());
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        av_packet_unref(pkt);
        receive();
    }
    // A null packet starts draining: pictures the decoder still holds back come out in the
    // receive() that follows. Without it the last picture could be missing.
    avcodec_send_packet(ctx, nullptr);
    receive();
    av_packet_free(&pkt);
    av_frame_free(&pic);
    avcodec_free_context(&ctx);
    // The caller owns this frame and frees it with av_frame_free; it is null when nothing could be
    // decoded.
    return last;
}

// Walks the length-prefixed NAL units; false when a length does not fit.
bool nalTypes(VideoCodec codec, const std::vector<std::uint8_t>& data, std::vector<int>& types) {
    std::size_t i = 0;
    while (i < data.size()) {
        if (data.size() - i < 4) return false;
        // The length is big-endian and does not count its own four bytes: 00 00 01 02 means that
        // 258 bytes follow.
        const std::size_t len = (std::size_t(data[i]) << 24) | (std::size_t(data[i + 1]) << 16) |
                                (std::size_t(data[i + 2]) << 8) | data[i + 3];
        i += 4;
        // Compared with the bytes that remain, not as i + len, so a huge length cannot wrap
        // around. Refusing zero also means nalType gets at least one byte.
        if (len == 0 || len > data.size() - i) return false;
        types.push_back(media::nalType(codec, {data.data() + i, len}));
        i += len;
    }
    return true;
}

// Reads an H.264 parameter set's bits (emulation-prevention bytes removed) as the standard
// codes them: fixed-width fields and unsigned or signed Exp-Golomb numbers.
class RbspReader {
  public:
    explicit RbspReader(const std::vector<std::uint8_t>& nal) {
        for (std::size_t i = 1; i < nal.size(); ++i) {  // past the NAL header
            // Drops the 3 of each 00 00 03 in the payload. For 68 00 00 03 01 the stored bytes are
            // 00 00 01. The test looks at the raw input, and i >= 3 keeps the header byte out of
            // it.
            if (i >= 3 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
            bytes_.push_back(nal[i]);
        }
    }
    // Most significant bit first. With n = 0 it returns 0 and consumes nothing, which ue() needs
    // for its shortest code, a single 1 bit.
    unsigned bits(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Counts the zeros before the first 1, then reads as many bits after it. For 00101: two zeros,
    // so (4 - 1) plus the bits 01 gives 4.
    unsigned ue() {
        int zeros = 0;
        while (!bit() && zeros < 32) ++zeros;
        return ((1u << zeros) - 1) + bits(zeros);
    }
    // Maps the unsigned code to alternating signs: 0, 1, 2, 3, 4 become 0, 1, -1, 2, -2.
    int se() {
        const unsigned k = ue();
        return (k & 1) ? int((k + 1) / 2) : -int(k / 2);
    }

    // more_rbsp_data(): anything before the stop bit (the last 1 bit).
    bool moreData() const {
        // Steps back over the trailing zeros until end is just past the last 1 bit, so end - 1 is
        // the stop bit's index. For a single byte 10101000 end is 5: there is more data at
        // position 3, none at position 4. All zeros give false.
        std::size_t end = bytes_.size() * 8;
        while (end > 0 && !((bytes_[(end - 1) / 8] >> (7 - (end - 1) % 8)) & 1)) --end;
        return end > 0 && pos_ < end - 1;
    }

  private:
    unsigned bit() {
        // Past the end it yields zeros and leaves the position where it is, so a short parameter
        // set never reads outside the buffer.
        if (pos_ / 8 >= bytes_.size()) return 0;
        const unsigned b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    std::vector<std::uint8_t> bytes_;
    // Counts bits, not bytes: pos_ / 8 picks the byte and pos_ % 8 the bit, from the top.
    std::size_t pos_ = 0;
};

// H.264 PPS: whether it turns the 8x8 transform on (a High-profile tool) and CABAC.
struct PpsTools {
    bool transform8x8 = false, cabac = false;
};
// Most fields have variable length, so the unused ones must still be read, in this exact order, to
// reach the flag at the end.
PpsTools h264PpsTools(const std::vector<std::uint8_t>& pps) {
    RbspReader r(pps);
    PpsTools t;
    r.ue();  // pic_parameter_set_id
    r.ue();  // seq_parameter_set_id
    t.cabac = r.bits(1);
    r.bits(1);              // bottom_field_pic_order_in_frame_present_flag
    // More than one slice group would put extra fields right here, which are not parsed;
    // everything read after them would be wrong.
    EXPECT_EQ(r.ue(), 0u);  // num_slice_groups_minus1
    r.ue();                 // num_ref_idx_l0_default_active_minus1
    r.ue();                 // num_ref_idx_l1_default_active_minus1
    r.bits(1);              // weighted_pred_flag
    r.bits(2);              // weighted_bipred_idc
    r.se();                 // pic_init_qp_minus26
    r.se();                 // pic_init_qs_minus26
    r.se();                 // chroma_qp_index_offset
    r.bits(3);              // deblocking control, constrained intra, redundant_pic_cnt
    // The flag exists only if data is left before the stop bit; an absent flag counts as off.
    t.transform8x8 = r.moreData() && r.bits(1);  // only a High-profile PPS goes on
    return t;
}

// The parameter is the only codec the encoder factory of a test accepts, so each TEST_P runs once
// per codec.
class RoundTrip : public ::testing::TestWithParam<VideoCodec> {};

}  // namespace

TEST_P(RoundTrip, DecodedBlocksMatchTheScreen) {
    const VideoCodec codec = GetParam();
    XvfbServer xvfb;
    X11Scene scene(xvfb.display());
    // A small monitor keeps the encoder cheap.
    scene.addMonitor("NIMBREL-RT", 0, 0, 256, 192);
    scene.fill(0, 0, 256, 192, X11Scene::rgb(128, 128, 128));
    // The squares lie on a 64-pixel grid without overlap, inside the 256x192 monitor; grey stays
    // visible between them.
    std::vector<Block> blocks{{0, 0, 220, 20, 20},
                              {64, 0, 20, 200, 40},
                              {128, 64, 30, 40, 210},
                              {192, 128, 240, 240, 240},
                              {64, 128, 230, 220, 30}};
    // Same order as blocks, so wins[0] is the window of blocks[0], which is recoloured later.
    std::vector<xcb_window_t> wins;
    for (const auto& b : blocks)
        wins.push_back(scene.fill(b.x, b.y, 64, 64, X11Scene::rgb(b.r, b.g, b.b)));

    asio::io_context io;
    // Keeps io.run() from returning while no work is queued. The pipeline runs on the runner
    // thread, since this one blocks on futures.
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    PipelineBackends backends;
    backends.clock = nimbrel::core::Clock::system();
    backends.capture = std::make_shared<x11::X11CaptureService>(backends.clock, xvfb.display());
    backends.encoderFactory =
        [codec](const CompressionSettings& s) -> std::unique_ptr<CompressionSession> {
        // H.264 is reached the way production reaches it: HEVC refuses to start.
        if (s.codec != codec) throw EncodeError(EncodeError::Case::codecUnavailable);
        return media::makeFfmpegCompressionSession(s, nimbrel::core::Clock::system(),
                                                   {"ultrafast", 1});
    };
    // HEVC is asked for in both runs; in the H.264 run the factory throws for it, and
    // activeCodec() below must then report the codec the pipeline went on with.
    auto pipeline = CapturePipeline::make(io.get_executor(),
                                          {30, VideoCodec::hevc, 2'000'000, 5s, false}, backends);
    const DisplayDescriptor display{
        x11::displayIdForName("NIMBREL-RT"), {256, 192}, {256, 192}, 1, false, true, "rt"};
    auto output = asio::co_spawn(io, pipeline->start(display), asio::use_future).get();
    // No keyframe request: the first frame must be one by itself, and no other may be.
    EXPECT_EQ(pipeline->activeCodec(), codec);

    std::vector<EncodedFrame> frames;
    // Takes one item from the stream; false when none came in time. An encoder failure fails the
    // test but still returns true, so the draining loops go on to the items behind it.
    auto take = [&](std::chrono::milliseconds within) {
        auto r = nextWithin(output, within);
        if (!r) return false;
        if (auto* f = std::get_if<EncodedFrame>(&*r)) {
            frames.push_back(*f);
        } else {
            ADD_FAILURE() << "encoder failure on the stream";
        }
        return true;
    };
    ASSERT_TRUE(take(5000ms));
    // A change after the keyframe travels as a predicted frame.
    scene.recolor(wins[0], X11Scene::rgb(200, 40, 200));
    // The list has to follow the screen, because the last decoded picture is compared with it.
    blocks[0] = {0, 0, 200, 40, 200};
    for (int i = 0; i < 50 && frames.size() < 2; ++i) take(100ms);
    // Lets late frames arrive and drains them, so that the next frame counted can only be the
    // answer to the keyframe request.
    std::this_thread::sleep_for(200ms);
    while (take(0ms)) {
    }
    // A requested keyframe comes even from an unchanged screen.
    const std::size_t beforeRequest = frames.size();
    asio::co_spawn(io, pipeline->requestKeyframe(), asio::use_future).get();
    for (int i = 0; i < 50 && frames.size() == beforeRequest; ++i) take(100ms);
    ASSERT_EQ(frames.size(), beforeRequest + 1);
    EXPECT_TRUE(frames.back().isKeyframe) << "forced keyframe";
    asio::co_spawn(io, pipeline->stop(), asio::use_future).get();
    while (take(0ms)) {
    }
    EXPECT_TRUE(output.isFinished());
    // Must come before join(): with the guard in place run() would never return.
    guard.reset();
    runner.join();

    ASSERT_GE(frames.size(), 2u);
    const auto& first = frames[0];
    EXPECT_TRUE(first.isKeyframe);
    // HEVC has a VPS, an SPS and a PPS (types 32, 33, 34); H.264 has only the SPS and PPS (types 7
    // and 8).
    ASSERT_EQ(first.sampleBuffer->parameterSets.size(), codec == VideoCodec::hevc ? 3u : 2u);
    const auto& ps = first.sampleBuffer->parameterSets;
    if (codec == VideoCodec::hevc) {
        EXPECT_EQ(media::nalType(codec, ps[0]), 32);
        EXPECT_EQ(media::nalType(codec, ps[1]), 33);
        EXPECT_EQ(media::nalType(codec, ps[2]), 34);
        // general_profile_idc: Main (1).
        ASSERT_GE(ps[1].size(), 4u);
        // Bytes 0 and 1 are the NAL header and byte 2 holds the VPS id and sub-layer fields. Byte
        // 3 starts with two bits of profile space and one of tier, which the mask removes.
        EXPECT_EQ(ps[1][3] & 0x1F, 1) << "HEVC Main profile";
    } else {
        EXPECT_EQ(media::nalType(codec, ps[0]), 7);
        EXPECT_EQ(media::nalType(codec, ps[1]), 8);
        // profile_idc: High (100), not Constrained Baseline (66), and the PPS uses a High tool.
        ASSERT_GE(ps[0].size(), 4u);
        EXPECT_EQ(ps[0][1], 100) << "H.264 High profile";
        // The profile number only permits the High tools; this flag shows that one is in use.
        EXPECT_TRUE(h264PpsTools(ps[1]).transform8x8) << "the 8x8 transform is on";
    }
    for (const auto& f : frames) {
        std::vector<int> types;
        ASSERT_TRUE(nalTypes(codec, f.sampleBuffer->data, types)) << "4-byte length-prefixed units";
        ASSERT_FALSE(types.empty());
        for (int t : types) {
            // 35 is the access-unit delimiter in HEVC, 9 in H.264.
            EXPECT_NE(t, codec == VideoCodec::hevc ? 35 : 9) << "no access-unit delimiters";
            EXPECT_FALSE(codec == VideoCodec::hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8))
                << "parameter sets travel separately";
        }
        // The count includes the length prefixes but not the parameter sets, which are kept
        // outside data.
        EXPECT_EQ(f.byteCount, static_cast<std::int64_t>(f.sampleBuffer->data.size()));
        EXPECT_GE(f.encodeDuration.count(), 0);
    }
    // Frame 0 is the opening keyframe and the frame at beforeRequest is the requested one; those
    // between must be predicted.
    for (std::size_t i = 1; i < beforeRequest; ++i) EXPECT_FALSE(frames[i].isKeyframe) << i;

    AVFrame* pic = decodeAll(codec, frames);
    ASSERT_NE(pic, nullptr);
    ASSERT_EQ(pic->width, 256);
    ASSERT_EQ(pic->height, 192);
    double se = 0;
    std::size_t n = 0;
    for (const auto& b : blocks) {
        const Yuv want = expectedYuv(b.r, b.g, b.b);
        // Leaves out an 8-pixel border, where coding smears neighbouring colours into each other.
        // That leaves 48x48 samples per block.
        for (int y = b.y + 8; y < b.y + 56; ++y)
            for (int x = b.x + 8; x < b.x + 56; ++x) {
                const double d = pic->data[0][y * pic->linesize[0] + x] - want.y;
                se += d * d;
                ++n;
            }
        // Chroma planes have half the size: the block at (64, 128) has its centre at (96, 160),
        // which is sample (48, 80).
        const int cx = (b.x + 32) / 2, cy = (b.y + 32) / 2;
        EXPECT_NEAR(pic->data[1][cy * pic->linesize[1] + cx], want.u, 4);
        EXPECT_NEAR(pic->data[2][cy * pic->linesize[2] + cx], want.v, 4);
    }
    // The error is pooled over all blocks. 35 dB allows a mean squared error of about 20.6, some
    // 4.5 luma levels; the lower bound of 1e-9 avoids dividing by zero on a perfect match.
    const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(se / double(n), 1e-9));
    EXPECT_GE(psnr, 35.0);
    av_frame_free(&pic);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RoundTrip, ::testing::Values(VideoCodec::hevc, VideoCodec::h264),
                         [](const auto& info) {
                             // Becomes the suffix of the test's name, where googletest wants
                             // unique names of plain characters.
                             return info.param == VideoCodec::hevc ? "libx265" : "libx264";
                         });

// A freely resized screen of odd size, captured whole: the client gets the whole screen, coded
// one column and one row larger with the last ones repeated.
TEST_P(RoundTrip, OddSizedScreenArrivesWhole) {
    const VideoCodec codec = GetParam();
    XvfbServer xvfb("1281x721x24");
    X11Scene scene(xvfb.display());
    scene.fill(0, 0, 1281, 721, X11Scene::rgb(128, 128, 128));
    scene.fill(1280, 0, 1, 721, X11Scene::rgb(250, 250, 250));
    // Ends one pixel short of the right edge, so the corner (1280, 720) belongs to the light
    // column.
    scene.fill(0, 720, 1280, 1, X11Scene::rgb(10, 10, 10));

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    PipelineBackends backends;
    backends.clock = nimbrel::core::Clock::system();
    backends.capture = std::make_shared<x11::X11CaptureService>(backends.clock, xvfb.display());
    backends.encoderFactory =
        [codec](const CompressionSettings& s) -> std::unique_ptr<CompressionSession> {
        if (s.codec != codec) throw EncodeError(EncodeError::Case::codecUnavailable);
        return media::makeFfmpegCompressionSession(s, nimbrel::core::Clock::system(),
                                                   {"ultrafast", 2});
    };
    auto pipeline = CapturePipeline::make(io.get_executor(),
                                          {30, VideoCodec::hevc, 8'000'000, 5s, false}, backends);
    const auto displays = x11::X11DisplayEnumerator(xvfb.display()).currentDisplays();
    ASSERT_EQ(displays.size(), 1u);
    ASSERT_EQ(displays[0].pixelSize, (Size{1281, 721}));
    auto output = asio::co_spawn(io, pipeline->start(displays[0]), asio::use_future).get();
    auto first = nextWithin(output, 10000ms);
    asio::co_spawn(io, pipeline->stop(), asio::use_future).get();
    guard.reset();
    runner.join();

    ASSERT_TRUE(first);
    auto* frame = std::get_if<EncodedFrame>(&*first);
    ASSERT_NE(frame, nullptr) << "the encoder refused the screen";
    ASSERT_TRUE(frame->isKeyframe);
    AVFrame* pic = decodeAll(codec, {*frame});
    ASSERT_NE(pic, nullptr);
    // 4:2:0 coding needs even sizes, so 1281x721 becomes 1282x722.
    EXPECT_EQ(pic->width, 1282);
    EXPECT_EQ(pic->height, 722);
    // EXPECT_EQ does not stop the test, so this keeps the samples below from being read outside a
    // picture of the wrong size, and the frame is still freed.
    if (pic->width == 1282 && pic->height == 722) {
        auto luma = [&](int x, int y) { return int(pic->data[0][y * pic->linesize[0] + x]); };
        const int light = expectedYuv(250, 250, 250).y, dark = expectedYuv(10, 10, 10).y,
                  grey = expectedYuv(128, 128, 128).y;
        // Stops at row 719, as row 720 is where the dark line meets the column. The tolerance is
        // wider than for the flat grey in the middle because thin lines lose more in coding.
        for (int y : {0, 360, 719}) {
            EXPECT_NEAR(luma(1280, y), light, 12) << "last screen column, row " << y;
            EXPECT_NEAR(luma(1281, y), light, 12) << "repeated column, row " << y;
        }
        for (int x : {0, 640, 1279}) {
            EXPECT_NEAR(luma(x, 720), dark, 12) << "last screen row, column " << x;
            EXPECT_NEAR(luma(x, 721), dark, 12) << "repeated row, column " << x;
        }
        EXPECT_NEAR(luma(640, 360), grey, 6);
    }
    av_frame_free(&pic);
}
