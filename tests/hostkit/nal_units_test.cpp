/*
 * Checks conversions between start-code and length-prefixed NAL streams, using small hand-built
 * byte arrays compared byte for byte. Parameter sets are tested on both paths: dropped from
 * converted H.264 access units, pulled out of HEVC extradata, and put back in front on rebuild. A
 * last test checks that merging dirty rectangles stays within a limit without losing area.
 */
#include "hostkit/media/nal_units.hpp"

#include <gtest/gtest.h>

#include "hostkit/media/ffmpeg_compression_session.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::hostkit::media;
using Bytes = std::vector<std::uint8_t>;

TEST(NalUnits, SplitsThreeAndFourByteStartCodes) {
    const Bytes s{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 0};
    auto units = splitAnnexB(s);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1, 2}));
    EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 3}));
    // The zero before a four-byte start code belongs to that code, so unit two ends at 3, but a
    // zero at the end of the input stays in the unit.
    EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 4, 0}))
        << "last unit keeps its bytes";
}

TEST(NalUnits, H264AccessUnitLosesDelimiterInfoSeiAndParameterSets) {
    const Bytes au{0, 0, 0, 1,    0x09, 0xF0,              // AUD
                   0, 0, 0, 1,    0x06, 0x05, 0x10, 0xAA,  // SEI user data unregistered
                   0, 0, 0, 1,    0x06, 0x01, 0x01, 0x80,  // SEI picture timing: kept
                   0, 0, 0, 1,    0x67, 0x42,              // SPS (travels separately)
                   0, 0, 1, 0x65, 0x88, 0x84};             // IDR slice
    const Bytes out = toLengthPrefixed(VideoCodec::h264, au);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 4, 0x06, 0x01, 0x01, 0x80, 0, 0, 0, 3, 0x65, 0x88, 0x84}));
}

TEST(NalUnits, HevcParameterSetsComeOutInVpsSpsPpsOrder) {
    // PPS (34), VPS (32), SPS (33), prefix SEI (39) in a scrambled global header.
    const Bytes extradata{0, 0, 0, 1,    0x44, 0x01, 0xC1, 0, 0, 0, 1,    0x40, 0x01, 0x0C, 0,
                          0, 0, 1, 0x42, 0x01, 0x01, 0,    0, 0, 1, 0x4E, 0x01, 0x05, 0x00};
    auto sets = parameterSetsFromExtradata(VideoCodec::hevc, extradata);
    ASSERT_EQ(sets.size(), 3u);
    // The HEVC type sits in bits 1 to 6 of the first byte: 0x40 >> 1 = 32, the VPS.
    EXPECT_EQ(sets[0][0], 0x40);
    EXPECT_EQ(sets[1][0], 0x42);
    EXPECT_EQ(sets[2][0], 0x44);
}

TEST(NalUnits, AnnexBRebuildPutsParameterSetsFirstAndRejectsOverruns) {
    const Bytes data{0, 0, 0, 2, 0x26, 0x01, 0, 0, 0, 1, 0x02};
    const Bytes rebuilt = toAnnexB({{0x40, 1}, {0x42, 1}}, data);
    EXPECT_EQ(rebuilt, (Bytes{0, 0, 0, 1, 0x40, 1,    0, 0, 0, 1, 0x42, 1,
                              0, 0, 0, 1, 0x26, 0x01, 0, 0, 0, 1, 0x02}));
    // The prefix promises 9 bytes but 1 follows; the next input is shorter than a prefix. Both
    // give an empty result, not a partial stream.
    EXPECT_TRUE(toAnnexB({}, Bytes{0, 0, 0, 9, 1}).empty());
    EXPECT_TRUE(toAnnexB({}, Bytes{0, 0, 1}).empty());
}

TEST(RegionMerge, KeepsAtMostTheLimitAndCoversEveryRect) {
    std::vector<Rect> rects;
    for (int i = 0; i < 40; ++i) rects.push_back({double(i * 20), double((i % 5) * 30), 8, 8});
    rects.push_back({0, 0, 0, 5});  // empty: dropped
    auto merged = mergeRegions(rects, 16);
    EXPECT_LE(merged.size(), 16u);
    for (int i = 0; i < 40; ++i) {
        bool covered = false;
        // A rectangle is covered when clipping it to one merged region leaves it unchanged; being
        // split across two regions does not count.
        for (const auto& m : merged) covered |= m.intersection(rects[i]) == rects[i];
        EXPECT_TRUE(covered) << i;
    }
    EXPECT_EQ(mergeRegions({{1, 1, 2, 2}}, 16).size(), 1u);
    EXPECT_EQ(mergeRegions(std::vector<Rect>(100, Rect{1, 1, 2, 2}), 16).size(), 1u);
}
