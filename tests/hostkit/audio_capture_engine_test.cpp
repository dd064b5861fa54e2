// AAC encoding of system audio: packet framing, timestamps, and a sine that survives a decode.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <numbers>

#include "hostkit/audio_capture_engine.hpp"
#include "protocol/audio_packet.hpp"
#include "support/tone_power.hpp"

using namespace nimbrel;
using namespace nimbrel::hostkit;
using namespace std::chrono_literals;

namespace {

// Puts a time point `ms` milliseconds after the clock's epoch, so the expected timestamps follow
// from plain numbers.
core::TimePoint at(std::chrono::milliseconds ms) {
    return core::TimePoint(ms);
}

// `frames` frames of a sine of `hz`, interleaved, starting at sample `offset`.
CapturedAudioBuffer sine(double hz, int frames, std::int64_t offset, core::TimePoint when,
                         int rate = 48000, int channels = 2) {
    auto b = std::make_shared<AudioSampleBuffer>();
    b->sampleRate = rate;
    b->channels = channels;
    b->captureTime = when;
    b->samples.resize(static_cast<std::size_t>(frames * channels));
    for (int i = 0; i < frames; ++i) {
        // The phase comes from the absolute sample position, so chunks whose offsets follow on
        // from each other join into one unbroken sine. A phase jump at each seam would spread
        // power to other frequencies.
        const double v = 0.5 * std::sin(2 * std::numbers::pi * hz * double(offset + i) / rate);
        for (int c = 0; c < channels; ++c)
            b->samples[static_cast<std::size_t>(i * channels + c)] = float(v);
    }
    return {b};
}

// Decodes raw AAC-LC packets (no ADTS) to the first channel's samples.
std::vector<float> decode(const std::vector<protocol::AudioPacket>& packets, int rate,
                          int channels) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // AudioSpecificConfig: object type 2 (LC), sampling index, channel configuration.
    const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                         24000, 22050, 16000, 12000, 11025, 8000};
    // `rate` must be one of the table's entries. 48000 gives index 3 and 44100 gives index 4.
    int index = 0;
    while (rates[index] != rate) ++index;
    // libavcodec wants zeroed padding after the extradata and frees it along with the context, so
    // it has to come from FFmpeg's own allocator.
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    // The four index bits straddle the two bytes. 48000 Hz stereo gives 0x11 0x90, and 44100 Hz
    // mono gives 0x12 0x08.
    ctx->extradata[0] = static_cast<std::uint8_t>((2 << 3) | (index >> 1));
    ctx->extradata[1] = static_cast<std::uint8_t>(((index & 1) << 7) | (channels << 3));
    ctx->extradata_size = 2;
    // The configuration must be in place before opening, because raw packets carry no header that
    // tells the decoder the rate and layout.
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> out;
    for (const auto& p : packets) {
        av_new_packet(pkt, static_cast<int>(p.payload.size()));
        std::copy(p.payload.begin(), p.payload.end(), pkt->data);
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        av_packet_unref(pkt);
        // One packet may yield no frame or several, so this drains the decoder until it asks for
        // more input.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
            // The format is planar, so plane 0 holds the first channel alone and `nb_samples`
            // counts its samples.
            const auto* s = reinterpret_cast<const float*>(frame->extended_data[0]);
            out.insert(out.end(), s, s + frame->nb_samples);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

// Power of `hz` in `x` (Goertzel), normalised by length.
double power(const std::vector<float>& x, std::size_t from, std::size_t n, double hz, int rate) {
    // Dividing by n squared makes the result independent of the window length: a sine of amplitude
    // A gives A squared over 4.
    return nimbrel::testsupport::powerAt(std::span<const float>(x).subspan(from, n), rate, hz) /
           double(n * n);
}

// A packet that does not parse fails the test but is left out, so the others are still checked.
std::vector<protocol::AudioPacket> parseAll(const std::vector<core::Bytes>& raw) {
    std::vector<protocol::AudioPacket> out;
    for (const auto& r : raw) {
        auto p = protocol::AudioPacket::parse(r);
        EXPECT_TRUE(p);
        if (p) out.push_back(*p);
    }
    return out;
}

}  // namespace

TEST(AudioCaptureEngine, SineKeepsItsFrequencyThroughEncodeAndDecode) {
    for (const auto& [rate, channels] : {std::pair{48000, 2}, std::pair{44100, 1}}) {
        SCOPED_TRACE(rate);
        AudioCaptureEngine engine;
        std::vector<protocol::AudioPacket> packets;
        // Ten milliseconds is 480 or 441 samples, which does not divide 1024, so AAC frames end in
        // the middle of buffers.
        const int chunk = rate / 100;
        for (int i = 0; i < 100; ++i) {
            auto raw = engine.encode(
                sine(1000, chunk, std::int64_t(i) * chunk, at(10s + i * 10ms), rate, channels),
                10'000);
            for (auto& p : parseAll(raw)) {
                EXPECT_EQ(p.sampleRate, std::uint32_t(rate));
                EXPECT_EQ(p.channels, channels);
                EXPECT_EQ(p.timestampMs, std::uint32_t(i * 10)) << "the completing buffer's time";
                EXPECT_LE(p.payload.size(), 1536u);
                ASSERT_GE(p.payload.size(), 2u);
                // An ADTS header starts with twelve one bits, spread over the first byte and the
                // upper half of the second.
                EXPECT_NE((p.payload[0] << 4) | (p.payload[1] >> 4), 0xFFF) << "no ADTS header";
                packets.push_back(std::move(p));
            }
        }
        // One second of input completes all but the last partial 1024-sample frame.
        EXPECT_GE(packets.size(), std::size_t(rate / 1024 - 2));
        // 48000 / 1024 allows at most 46 packets and 44100 / 1024 at most 43; the lower bound
        // leaves room for two held back by the encoder.
        EXPECT_LE(packets.size(), std::size_t(rate / 1024));
        const auto pcm = decode(packets, rate, channels);
        ASSERT_GT(pcm.size(), std::size_t(rate / 2));
        // The window is taken from the middle, away from the codec's start-up. The length check
        // above keeps `from` from wrapping below zero.
        const std::size_t from = pcm.size() / 2 - 4096, n = 8192;
        const double at1k = power(pcm, from, n, 1000, rate);
        EXPECT_GT(at1k, 0.04) << "a 0.5-amplitude sine has power 1/16";
        for (double other : {500.0, 1500.0, 3000.0})
            EXPECT_LT(power(pcm, from, n, other, rate), at1k / 1000);
    }
}

TEST(AudioCaptureEngine, PacketsFollowTheFrameFifo) {
    AudioCaptureEngine engine;
    EXPECT_TRUE(engine.encode(sine(440, 1000, 0, at(20s)), 0).empty()) << "less than one AAC frame";
    EXPECT_EQ(engine.sampleRate(), 48000);
    // The encoder holds a frame of look-ahead, so packets lag the frames handed in.
    std::size_t total = 0;
    // The 1000 samples already waiting plus 20 * 1024 make 21480, which is 20 whole frames with
    // 1000 samples left over.
    for (int i = 1; i <= 20; ++i)
        total += engine.encode(sine(440, 1024, 1000 + (i - 1) * 1024, at(20s)), 0).size();
    EXPECT_GE(total, 18u);
    EXPECT_LE(total, 21u);
    // With those 1000 left over, 49000 samples complete 47 frames in a single call.
    const auto many = engine.encode(sine(440, 48000, 0, at(21s)), 0);
    EXPECT_GE(many.size(), 46u) << "a large buffer yields every packet it completes";
}

TEST(AudioCaptureEngine, UnusableBuffersYieldNothingAndMakeNoEncoder) {
    AudioCaptureEngine engine;
    EXPECT_TRUE(engine.encode(CapturedAudioBuffer{}, 0).empty());
    auto empty = std::make_shared<AudioSampleBuffer>();
    EXPECT_TRUE(engine.encode({empty}, 0).empty());
    auto zeroChannels =
        std::make_shared<AudioSampleBuffer>(*sine(440, 100, 0, at(1s)).sampleBuffer);
    zeroChannels->channels = 0;
    EXPECT_TRUE(engine.encode({zeroChannels}, 0).empty());
    // 100 samples would give no packet even if accepted, so the rate of 0 is what shows that the
    // buffers were refused.
    EXPECT_EQ(engine.sampleRate(), 0) << "no encoder yet";
    // 4096 samples would fill four frames, so an empty result comes from the rate and not from too
    // little input.
    auto badRate = std::make_shared<AudioSampleBuffer>(*sine(440, 4096, 0, at(1s)).sampleBuffer);
    badRate->sampleRate = 12345;  // no AAC sampling index: the encoder refuses it
    EXPECT_TRUE(engine.encode({badRate}, 0).empty());
    EXPECT_EQ(engine.sampleRate(), 0);
    engine.encode(sine(440, 4096, 0, at(1s)), 0);
    EXPECT_EQ(engine.sampleRate(), 48000) << "the next usable buffer tries again";
    EXPECT_EQ(engine.channels(), 2);
    EXPECT_TRUE(engine.encode(sine(440, 4096, 0, at(1s), 48000, 1), 0).empty())
        << "a buffer of another layout is dropped, not read with the wrong stride";
}

// The start is in milliseconds. A capture before it gives 0, part milliseconds are cut off
// (2999.999 ms less 1000 gives 1999), and the result wraps at 32 bits: 2^32 + 5000 less 1000 gives
// 4000.
TEST(AudioCaptureEngine, TimestampsCountMillisecondsSinceTheSessionStart) {
    struct Case {
        core::TimePoint t;
        std::uint64_t start;
        std::uint32_t want;
    } cases[] = {
        {at(12'500ms), 10'000, 2500},
        {at(9'000ms), 10'000, 0},
        {at(10'000ms), 10'000, 0},
        {core::TimePoint{}, 0, 0},
        {core::TimePoint(std::chrono::microseconds(2'999'999)), 1000, 1999},
        {at(std::chrono::milliseconds((1ull << 32) + 5'000)), 1000, 4000},
    };
    for (const auto& c : cases) EXPECT_EQ(AudioCaptureEngine::timestampFor(c.t, c.start), c.want);
}
