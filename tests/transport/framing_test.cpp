/*
 * Checks the byte layouts and the refusal rules of video envelopes, audio packets and video
 * slices, then the path of a frame through slicing and back. Expected bytes are written out by
 * hand, so a change that encoder and parser share still fails. Refused parses yield an empty
 * result, oversized fields throw std::length_error, and reassembly reports its failures as
 * ReassemblyError. The slicer tests build frames from one deterministic pattern, then drop,
 * reorder, repeat or edit slices before reassembling them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "client/video_reassembly.hpp"
#include "transport/audio_packet.hpp"
#include "transport/video_frame_envelope.hpp"
#include "transport/video_slicer.hpp"

using namespace nimbrel::transport;
using nimbrel::core::Bytes;

namespace {
// The i / 251 term shifts the sequence, since i * 7 alone repeats every 256 bytes and could hide a
// block copied to the wrong offset.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}
std::vector<VideoSlice> slice(std::size_t n, int parity) {
    return VideoSlicer::encode(pattern(n), 42, 3, true, 123456789, 900, parity);
}
ReassemblyError reassemblyError(const std::vector<VideoSlice>& slices) {
    try {
        VideoSlicer::reassemble(slices);
    } catch (const ReassemblyError& e) {
        return e;
    }
    // Without a throw the test is marked failed but continues, and the caller gets an emptyInput
    // error to compare.
    ADD_FAILURE() << "reassembly did not fail";
    return ReassemblyError(ReassemblyError::Case::emptyInput);
}
}  // namespace

TEST(VideoFrameEnvelope, WireLayout) {
    VideoFrameEnvelope e{true, VideoFrameEnvelope::Codec::hevc, 4, {}, {0xAA, 0xBB, 0xCC}};
    // Keyframe flag, codec, NAL length size, a two-byte count of parameter sets (0 here), then a
    // four-byte big-endian payload length of 3.
    EXPECT_EQ(e.encode(), (Bytes{1, 2, 4, 0, 0, 0, 0, 0, 3, 0xAA, 0xBB, 0xCC}));
    // Out-of-range sizes are clamped to one byte, not wrapped: a cast would turn 300 into 44 and
    // -1 into 255.
    e.nalLengthSize = 300;
    EXPECT_EQ(e.encode()[2], 255);
    e.nalLengthSize = -1;
    EXPECT_EQ(e.encode()[2], 0);
}

TEST(VideoFrameEnvelope, RoundTripAndRefusals) {
    VideoFrameEnvelope e{
        false, VideoFrameEnvelope::Codec::h264, 4, {{1, 2}, {}, {3}}, pattern(500)};
    Bytes wire = e.encode();
    EXPECT_EQ(wire.size(), e.encodedSize());
    EXPECT_EQ(VideoFrameEnvelope::parse(wire), e);
    Bytes extra = wire;
    extra.push_back(9);
    EXPECT_EQ(VideoFrameEnvelope::parse(extra), e);

    EXPECT_FALSE(VideoFrameEnvelope::parse(Bytes(wire.begin(), wire.begin() + 4)));
    for (std::uint8_t codec : {0, 3}) {
        Bytes bad = wire;
        bad[1] = codec;
        EXPECT_FALSE(VideoFrameEnvelope::parse(bad));
    }
    Bytes longSet = wire;
    // A 255-byte set still fits in this 524-byte wire, but the next length is then read from
    // payload bytes beginning 0x90, far more than remains.
    longSet[8] = 0xFF;  // first set's length low byte
    EXPECT_FALSE(VideoFrameEnvelope::parse(longSet));
    // Every truncation is refused without reading past the end.
    for (std::size_t n = 0; n < wire.size(); ++n)
        EXPECT_FALSE(VideoFrameEnvelope::parse(Bytes(wire.begin(), wire.begin() + n))) << n;

    // One set more than the two-byte count can hold; wrapping would write a count of 0.
    VideoFrameEnvelope many{
        true, VideoFrameEnvelope::Codec::hevc, 4, std::vector<Bytes>(65536), {}};
    EXPECT_THROW(many.encode(), std::length_error);
}

TEST(AudioPacket, WireLayoutAndParsing) {
    AudioPacket p{1000, 48000, 2, AudioPacket::Codec::aac, {7, 8, 9}};
    const Bytes wire = p.encode();
    EXPECT_EQ(wire, (Bytes{0, 0, 3, 0xE8, 0, 0, 0xBB, 0x80, 2, 0, 0, 3, 7, 8, 9}));
    EXPECT_EQ(AudioPacket::parse(wire), p);

    AudioPacket empty{5, 44100, 1, AudioPacket::Codec::aac, {}};
    EXPECT_EQ(empty.encode().size(), 12u);
    EXPECT_EQ(AudioPacket::parse(empty.encode()), empty);

    Bytes extra = wire;
    extra.push_back(1);
    EXPECT_EQ(AudioPacket::parse(extra), p);
    // The fixed header takes 12 bytes, so 11 cannot be parsed; the next case has a whole header
    // but lacks the last payload byte.
    EXPECT_FALSE(AudioPacket::parse(Bytes(wire.begin(), wire.begin() + 11)));
    EXPECT_FALSE(AudioPacket::parse(Bytes(wire.begin(), wire.end() - 1)));
    Bytes codec1 = wire;
    codec1[9] = 1;
    EXPECT_FALSE(AudioPacket::parse(codec1));

    AudioPacket big{0, 48000, 2, AudioPacket::Codec::aac, Bytes(65536)};
    EXPECT_THROW(big.encode(), std::length_error);
    big.payload.resize(65535);
    EXPECT_EQ(big.encode().size(), 65535u + 12);
}

TEST(VideoSlicer, SliceCountsAndSizes) {
    struct Case {
        std::size_t n;
        int parity;
        std::size_t k, m, sliceLen;
    };
    // k is n / 1134 rounded up and sliceLen is n / k rounded up: 1135 bytes give 2 slices of 568.
    // Parity is cut so that k + m stays within 255, hence 5 of the 10 requested at k = 250 and
    // none at 255 or above. A negative request counts as 0.
    const Case cases[] = {
        {1, 0, 1, 0, 1},        {1134, 0, 1, 0, 1134},          {1135, 0, 2, 0, 568},
        {2000, 3, 2, 3, 1000},  {289170, 10, 255, 0, 1134},     {289171, 10, 256, 0, 1130},
        {5000, -2, 5, 0, 1000}, {1134 * 250, 10, 250, 5, 1134},
    };
    for (const auto& c : cases) {
        auto slices = slice(c.n, c.parity);
        ASSERT_EQ(slices.size(), c.k + c.m) << c.n;
        for (std::size_t i = 0; i < slices.size(); ++i) {
            const auto& v = slices[i];
            EXPECT_EQ(v.frameHeader.dataSliceCount, c.k);
            EXPECT_EQ(v.frameHeader.paritySliceCount, c.m);
            EXPECT_EQ(v.frameHeader.frameDataLength, c.n);
            EXPECT_EQ(v.sliceHeader.sliceIndex, i);
            EXPECT_EQ(v.sliceHeader.isParity, i >= c.k);
            EXPECT_EQ(v.payload.size(), c.sliceLen);
            // 34 header bytes plus at most 1134 of payload make 1168.
            EXPECT_LE(v.wireBytes().size(), 1168u);
        }
    }
    // Two slices of 568 hold 1136 bytes, one more than the frame, so the last byte is filler;
    // frameDataLength lets reassembly drop it.
    auto two = slice(1135, 0);
    EXPECT_EQ(two[1].payload.back(), 0) << "padding";
    EXPECT_TRUE(slice(0, 3).empty());
}

TEST(VideoSlicer, WireFormParsing) {
    // 2000 bytes make two data slices, so index 2 is the parity slice.
    auto v = slice(2000, 1)[2];
    EXPECT_EQ(VideoSlice::parse(v.wireBytes()), v);
    Bytes wire = v.wireBytes();
    // The two headers fill 34 bytes, and a slice without payload is refused; 35 is the shortest
    // accepted.
    EXPECT_FALSE(VideoSlice::parse(Bytes(wire.begin(), wire.begin() + 34)));
    auto one = VideoSlice::parse(Bytes(wire.begin(), wire.begin() + 35));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->payload.size(), 1u);
    Bytes fh = v.frameHeader.encode();
    // Byte 10 is the keyframe flag, and a non-zero value other than 1 also reads as true.
    fh[10] = 7;
    EXPECT_TRUE(FrameHeader::parse(fh)->isKeyframe);
    EXPECT_FALSE(FrameHeader::parse(Bytes(26)));
    EXPECT_FALSE(SliceHeader::parse(Bytes(6)));
}

TEST(VideoSlicer, ReassemblesInAnyOrderAndThroughParity) {
    const Bytes frame = pattern(20000);
    auto slices = VideoSlicer::encode(frame, 1, 0, false, 0, 0, 4);
    ASSERT_EQ(slices.size(), 18u + 4);
    std::vector<VideoSlice> data(slices.begin(), slices.begin() + 18);
    std::reverse(data.begin(), data.end());
    EXPECT_EQ(VideoSlicer::reassemble(data), frame);

    // Up to four data slices lost, whichever, with parity arriving first.
    std::mt19937 rng(3);
    for (int lost = 1; lost <= 4; ++lost) {
        std::vector<VideoSlice> got(slices.begin() + 18, slices.end());
        std::vector<int> idx(18);
        for (int i = 0; i < 18; ++i) idx[i] = i;
        std::shuffle(idx.begin(), idx.end(), rng);
        // With four lost, 14 data and 4 parity slices remain, exactly the 18 needed.
        for (int i = lost; i < 18; ++i) got.push_back(slices[idx[i]]);
        EXPECT_EQ(VideoSlicer::reassemble(got), frame) << lost;
    }
    // Repeated slices at the front do not crowd out the distinct ones.
    std::vector<VideoSlice> repeats{slices[18], slices[18], slices[18]};
    // Twenty slices arrive but only 18 are distinct. Taking the first 18 without removing
    // duplicates would leave 16 usable ones.
    for (int i = 1; i < 18; ++i) repeats.push_back(slices[i]);
    EXPECT_EQ(VideoSlicer::reassemble(repeats), frame);
}

TEST(VideoSlicer, ReassemblyErrors) {
    // No input is an empty result, not an exception, unlike the incomplete sets below.
    EXPECT_EQ(VideoSlicer::reassemble({}), std::nullopt);

    auto a = slice(3000, 0);
    auto other = VideoSlicer::encode(pattern(3000), 43, 3, true, 0, 0, 0);
    EXPECT_EQ(reassemblyError({a[0], other[1], a[2]}).kind, ReassemblyError::Case::frameIDMismatch);

    auto e = reassemblyError({a[0], a[1]});
    EXPECT_EQ(e.kind, ReassemblyError::Case::insufficientSlices);
    EXPECT_EQ(e.have, 2);
    EXPECT_EQ(e.need, 3);

    // A data slice claiming index k is no part of the frame.
    auto fake = a[2];
    fake.sliceHeader.sliceIndex = 3;
    e = reassemblyError({a[0], a[1], fake});
    EXPECT_EQ(e.kind, ReassemblyError::Case::insufficientSlices);
    EXPECT_EQ(e.have, 2);

    // Headers that cannot be right fail cleanly when parity would be needed.
    auto p = slice(3000, 2);
    auto badHeader = [&](int k, int m) {
        // One data and two parity slices reach the required count of three, but two data slices
        // are missing, so decoding is needed and the edited header values matter. With k = 3, m =
        // 253 makes 256 rows, one over the limit of 255.
        std::vector<VideoSlice> s{p[0], p[3], p[4]};
        for (auto& v : s) {
            v.frameHeader.dataSliceCount = static_cast<std::uint16_t>(k);
            v.frameHeader.paritySliceCount = static_cast<std::uint16_t>(m);
        }
        return reassemblyError(s);
    };
    EXPECT_EQ(badHeader(3, 253).kind, ReassemblyError::Case::decodeFailed);
    EXPECT_EQ(badHeader(0, 2).kind, ReassemblyError::Case::decodeFailed) << "k 0 with parity";

    // A parity slice whose index lies beyond the frame's rows is ignored, not looked up.
    auto far = p[3];
    far.sliceHeader.sliceIndex = 300;
    e = reassemblyError({p[0], p[1], far});
    EXPECT_EQ(e.kind, ReassemblyError::Case::insufficientSlices);

    // Slices of unequal length reach the decoder and fail there.
    auto shortParity = p[3];
    shortParity.payload.pop_back();
    // Three distinct slices pass the count check, so the 999-byte parity beside 1000-byte data is
    // caught by the decoder, whose own error is kept in underlying.
    e = reassemblyError({p[0], p[1], shortParity});
    EXPECT_EQ(e.kind, ReassemblyError::Case::decodeFailed);
    ASSERT_TRUE(e.underlying);
    EXPECT_EQ(e.underlying->kind, RSError::Case::sliceSizeMismatch);
}
