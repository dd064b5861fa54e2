/*
 * Pins down the byte helpers that the wire code builds on: big-endian writing and reading, hex
 * text, strict UTF-8 checking, and the protocol constants with the path type names. Expected bytes
 * and strings are spelled out by hand, so a change in the format fails here even when writer and
 * reader still agree with each other.
 */
#include "core/bytes.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/constants.hpp"

using namespace nimbrel::core;

TEST(Bytes, BigEndianRoundTripAndBoundsChecks) {
    ByteWriter w;
    w.u8(0x01);
    w.u16(0x0203);
    w.u32(0x04050607);
    w.u64(0x08090A0B0C0D0E0Full);
    // The four values take 1 + 2 + 4 + 8 = 15 bytes and count upwards, so a swapped, missing or
    // repeated byte shows up at its place.
    const Bytes expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(w.data(), expected);

    ByteReader r(w.data());
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u16(), 0x0203);
    EXPECT_EQ(r.u32(), 0x04050607u);
    EXPECT_EQ(r.u64(), 0x08090A0B0C0D0E0Full);
    EXPECT_TRUE(r.atEnd());
    EXPECT_THROW(r.u8(), ByteUnderflow);

    const Bytes three{1, 2, 3};
    ByteReader shortReader(three);
    EXPECT_THROW(shortReader.u32(), ByteUnderflow);
    EXPECT_EQ(shortReader.offset(), 0u) << "a failed read consumes nothing";
    EXPECT_THROW(shortReader.bytes(4), ByteUnderflow);
}

TEST(Bytes, HexRoundTrip) {
    const Bytes b{0x00, 0xAB, 0xff};
    EXPECT_EQ(toHex(b), "00abff");
    Bytes out;
    ASSERT_TRUE(fromHex("00ABff", out));
    EXPECT_EQ(out, b);
    // An odd number of digits leaves half a byte, and is refused just as a character outside the
    // hex digits is.
    EXPECT_FALSE(fromHex("abc", out));
    EXPECT_FALSE(fromHex("zz", out));
}

TEST(Utf8, StrictValidation) {
    struct Case {
        Bytes bytes;
        bool valid;
        const char* what;
    };
    // Boundary pairs matter most: F4 8F BF BF decodes to U+10FFFF and passes, while F4 90 80 80
    // would be U+110000 and fails.
    const Case cases[] = {
        {{}, true, "empty"},
        {{'a', 0x00, 'b'}, true, "embedded NUL"},
        {{0xC3, 0xA9}, true, "two-byte e-acute"},
        {{0xE2, 0x82, 0xAC}, true, "euro sign"},
        {{0xF0, 0x9F, 0x98, 0x80}, true, "emoji"},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true, "U+10FFFF"},
        {{0xC0, 0x80}, false, "overlong NUL"},
        {{0xE0, 0x80, 0xAF}, false, "overlong three-byte"},
        {{0xED, 0xA0, 0x80}, false, "surrogate"},
        {{0xF4, 0x90, 0x80, 0x80}, false, "above U+10FFFF"},
        {{0xC3}, false, "truncated two-byte"},
        {{0xE2, 0x82}, false, "truncated three-byte"},
        {{0xC3, 0x28}, false, "bad continuation"},
        {{0x80}, false, "lone continuation"},
        {{0xFF}, false, "invalid byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << c.what;
}

TEST(CoreConstants, ValuesAndPathType) {
    EXPECT_EQ(Nimbrel::protocolVersion, 1);
    // Holds only while the largest datagram is 1200 bytes.
    EXPECT_EQ(Nimbrel::maxDatagramSize - 32, 1168);
    EXPECT_TRUE(NimbrelBuildVariant::isLANOnly);
    EXPECT_EQ(pathTypeFromRaw("directNAT"), PathType::directNAT);
    EXPECT_EQ(pathTypeFromRaw("direct"), PathType::direct);
    EXPECT_EQ(pathTypeFromRaw("relay"), PathType::relay);
    // Names match exactly: case, prefixes and trailing spaces all count.
    for (const char* bad : {"DirectNAT", "nat", "", "Relay", "relay "})
        EXPECT_FALSE(pathTypeFromRaw(bad).has_value()) << bad;
    ASSERT_EQ(pathTypeAllCases.size(), 3u);
    EXPECT_EQ(rawValue(pathTypeAllCases[0]), "direct");
    EXPECT_EQ(rawValue(pathTypeAllCases[1]), "directNAT");
    EXPECT_EQ(rawValue(pathTypeAllCases[2]), "relay");
}
