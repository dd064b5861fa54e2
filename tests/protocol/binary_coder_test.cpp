/*
 * Pins down the binary wire format by comparing encoded values with literal bytes, decoding them
 * back, and feeding in malformed input. Small record types declare their fields through a macro,
 * while one type writes and reads a counted sequence by hand. Two helpers turn an expected
 * exception into a check, so the error tests read as tables of input and error. The format carries
 * no type tags, so encoder and decoder must agree on the order and type of what they handle.
 */
#include "protocol/binary_coder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace nimbrel::protocol;
using Bytes = std::vector<std::uint8_t>;
using DE = BinaryDecoderError::Case;

namespace {

// The basic record of these tests: a two-byte number, then a string with a two-byte length in
// front of its bytes.
struct Small {
    std::uint16_t a = 0;
    std::string s;
    // The order listed here is the order on the wire, so swapping the names would change the
    // encoded bytes.
    NIMBREL_CODING_FIELDS(a, s)
    bool operator==(const Small&) const = default;
};

// An optional takes one marker byte, 0 for absent or 1 for present, and the value follows only
// when present. The flag behind it shows that decoding resumes at the right place in both cases.
struct WithOptional {
    std::optional<std::uint16_t> maybe;
    bool flag = false;
    NIMBREL_CODING_FIELDS(maybe, flag)
    bool operator==(const WithOptional&) const = default;
};

// Nests a record directly and inside an array, so the round trip covers composition as well as
// single values.
struct Outer {
    std::int64_t big = 0;
    Small inner;
    std::vector<Small> list;
    NIMBREL_CODING_FIELDS(big, inner, list)
    bool operator==(const Outer&) const = default;
};

enum class Color : std::uint8_t { red = 0, green = 1 };
// Tells which raw values name an enumerator. The bound works because the values run from 0 without
// gaps; a new enumerator needs a higher bound, or it would count as unknown.
constexpr bool isKnownCase(Color c) {
    return static_cast<std::uint8_t>(c) <= 1;
}

// A hand-written sequence: 8-bit 5, then a record, then an array of bytes.
struct Mixed {
    // Writes fixed values and ignores the members, which exist to hold what decode finds. This is
    // why a default-constructed object encodes to the full wire sample.
    void encode(BinaryWriter& w) const {
        auto seq = w.beginSequence();
        seq.add(std::uint8_t{5});
        seq.add(Small{7, "ab"});
        seq.add(Bytes{1, 2});
    }
    // Elements must be taken in the order and with the types used by encode, because nothing in
    // the bytes identifies them. The count and end flag are stored so that the test can inspect
    // them afterwards.
    static Mixed decode(BinaryReader& r) {
        auto seq = r.beginSequence();
        Mixed m;
        m.count = seq.count();
        m.first = seq.next<std::uint8_t>();
        m.record = seq.next<Small>();
        m.bytes = seq.next<Bytes>();
        m.atEnd = seq.isAtEnd();
        return m;
    }
    std::uint16_t count = 0;
    std::uint8_t first = 0;
    Small record;
    Bytes bytes;
    bool atEnd = false;
};

// Passes only if decoding throws an error equal to the expected one. A different exception type
// escapes and is reported by the framework.
template <class T>
void expectDecodeError(const Bytes& bytes, BinaryDecoderError expected) {
    try {
        (void)BinaryDecoder::decode<T>(bytes);
        ADD_FAILURE() << "decode succeeded";
    } catch (const BinaryDecoderError& e) {
        EXPECT_EQ(e, expected) << e.what() << " byte " << int(e.byte);
    }
}

// Compares just the kind of the error, unlike the decoding helper, which compares the whole error
// object.
template <class T>
void expectEncodeError(const T& value, BinaryEncoderError::Case expected) {
    try {
        (void)BinaryEncoder::encode(value);
        ADD_FAILURE() << "encode succeeded";
    } catch (const BinaryEncoderError& e) {
        EXPECT_EQ(e.kind, expected);
    }
}

}  // namespace

TEST(BinaryCoder, RecordIsFieldsInOrderAndTrailingBytesAreIgnored) {
    // Read as a = 1 (00 01), string length 2 (00 02), then "ab" (61 62). The record has no count
    // or length of its own.
    const Bytes wire{0x00, 0x01, 0x00, 0x02, 0x61, 0x62};
    EXPECT_EQ(BinaryEncoder::encode(Small{1, "ab"}), wire);
    EXPECT_EQ(BinaryDecoder::decode<Small>(wire), (Small{1, "ab"}));
    Bytes longer = wire;
    longer.insert(longer.end(), {0xDE, 0xAD});
    EXPECT_EQ(BinaryDecoder::decode<Small>(longer), (Small{1, "ab"}));
}

TEST(BinaryCoder, SequenceCountsElementsWithRecordsInline) {
    // Count 3, then 05, then the record 00 07 00 02 61 62, then the byte array 00 02 01 02. The
    // record counts as one element and sits inline, while the array brings its own count.
    const Bytes wire{0x00, 0x03, 0x05, 0x00, 0x07, 0x00, 0x02, 0x61, 0x62, 0x00, 0x02, 0x01, 0x02};
    EXPECT_EQ(BinaryEncoder::encode(Mixed{}), wire);
    Mixed m = BinaryDecoder::decode<Mixed>(wire);
    EXPECT_EQ(m.count, 3);
    EXPECT_EQ(m.first, 5);
    EXPECT_EQ(m.record, (Small{7, "ab"}));
    EXPECT_EQ(m.bytes, (Bytes{1, 2}));
    EXPECT_TRUE(m.atEnd);
}

TEST(BinaryCoder, PrimitiveGoldenBytes) {
    struct Case {
        Bytes actual;
        Bytes expected;
        const char* what;
    };
    // Numbers are big-endian: 0x01020304 becomes 1, 2, 3, 4, and float 1.0 has the IEEE bits
    // 0x3F800000. A long is expected to take eight bytes like a 64-bit integer. The path type
    // travels as its name, length 5 and then "relay", whereas Color travels as its raw byte.
    const Case cases[] = {
        {BinaryEncoder::encode(std::string()), {0, 0}, "empty string"},
        {BinaryEncoder::encode(std::vector<std::uint16_t>{}), {0, 0}, "empty array"},
        {BinaryEncoder::encode(std::int64_t{-1}), Bytes(8, 0xFF), "int64 -1"},
        {BinaryEncoder::encode(long{-1}), Bytes(8, 0xFF), "platform word -1"},
        {BinaryEncoder::encode(1.0f), {0x3F, 0x80, 0, 0}, "float 1.0"},
        {BinaryEncoder::encode(1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, "double 1.0"},
        {BinaryEncoder::encode(std::int8_t{-2}), {0xFE}, "int8 -2"},
        {BinaryEncoder::encode(std::uint32_t{0x01020304}), {1, 2, 3, 4}, "uint32"},
        {BinaryEncoder::encode(true), {1}, "true"},
        {BinaryEncoder::encode(WithOptional{std::nullopt, true}), {0x00, 0x01}, "absent optional"},
        {BinaryEncoder::encode(WithOptional{0x0102, false}),
         {0x01, 0x01, 0x02, 0x00},
         "present optional"},
        {BinaryEncoder::encode(Color::green), {0x01}, "raw-valued enumeration"},
        {BinaryEncoder::encode(nimbrel::core::PathType::relay),
         {0x00, 0x05, 0x72, 0x65, 0x6C, 0x61, 0x79},
         "path type"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(BinaryCoder, RoundTripsKeepBitPatterns) {
    const float nanWithPayload = std::bit_cast<float>(0x7FC01234u);
    const float back = BinaryDecoder::decode<float>(BinaryEncoder::encode(nanWithPayload));
    // A NaN never equals itself, so the bits are compared. This also shows that the payload 0x1234
    // survives.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back), 0x7FC01234u);
    const double negZero = BinaryDecoder::decode<double>(BinaryEncoder::encode(-0.0));
    // Negative zero compares equal to zero, so only the sign bit reveals whether it was kept.
    EXPECT_TRUE(std::signbit(negZero));
    EXPECT_EQ(negZero, 0.0);

    Outer o{std::numeric_limits<std::int64_t>::min(), {9, "h\xC3\xA9"}, {{1, ""}, {2, "x"}}};
    EXPECT_EQ(BinaryDecoder::decode<Outer>(BinaryEncoder::encode(o)), o);
    // The explicit length 3 is needed; without it the constructor would stop at the zero byte and
    // produce just "a".
    const std::string withNul("a\0b", 3);
    EXPECT_EQ(BinaryDecoder::decode<std::string>(BinaryEncoder::encode(withNul)), withNul);
    EXPECT_EQ(BinaryDecoder::decode<nimbrel::core::PathType>(
                  BinaryEncoder::encode(nimbrel::core::PathType::directNAT)),
              nimbrel::core::PathType::directNAT);
}

TEST(BinaryCoder, LengthLimits) {
    // The largest count that fits the two-byte prefix. The encoded size is 2 + 65535 = 65537, and
    // one more element must be refused rather than wrapping the count to 0.
    const std::string max(65535, 'x');
    Bytes wire = BinaryEncoder::encode(max);
    ASSERT_EQ(wire.size(), 65537u);
    EXPECT_EQ(wire[0], 0xFF);
    EXPECT_EQ(wire[1], 0xFF);
    EXPECT_EQ(BinaryDecoder::decode<std::string>(wire), max);
    expectEncodeError(std::string(65536, 'x'), BinaryEncoderError::Case::stringTooLong);

    Bytes maxArray(65535, 0x5A);
    wire = BinaryEncoder::encode(maxArray);
    EXPECT_EQ(wire[0], 0xFF);
    EXPECT_EQ(wire[1], 0xFF);
    EXPECT_EQ(wire.size(), 65537u);
    expectEncodeError(Bytes(65536, 0), BinaryEncoderError::Case::arrayTooLong);
    // Element-wise sequences hit the same limit.
    EXPECT_EQ(BinaryEncoder::encode(std::vector<bool>(65535, true)).size(), 65537u);
    expectEncodeError(std::vector<std::uint16_t>(65536, 1), BinaryEncoderError::Case::arrayTooLong);
}

TEST(BinaryCoder, MalformedInputGivesTheRightError) {
    expectDecodeError<WithOptional>({0x02}, BinaryDecoderError(DE::invalidOptionalMarker, 2));
    expectDecodeError<bool>({0x02}, BinaryDecoderError(DE::invalidBoolByte, 2));
    // The prefix announces ten bytes but three follow.
    expectDecodeError<std::string>({0x00, 0x0A, 1, 2, 3}, BinaryDecoderError(DE::prematureEnd));
    // C3 opens a two-byte character, but 28 is not a continuation byte. The next three inputs are
    // an overlong zero (C0 80), the surrogate U+D800 (ED A0 80) and U+110000 (F4 90 80 80), which
    // lies past the Unicode limit of U+10FFFF.
    expectDecodeError<std::string>({0x00, 0x02, 0xC3, 0x28}, BinaryDecoderError(DE::invalidUTF8));
    expectDecodeError<std::string>({0x00, 0x02, 0xC0, 0x80}, BinaryDecoderError(DE::invalidUTF8));
    expectDecodeError<std::string>({0x00, 0x03, 0xED, 0xA0, 0x80},
                                   BinaryDecoderError(DE::invalidUTF8));
    expectDecodeError<std::string>({0x00, 0x04, 0xF4, 0x90, 0x80, 0x80},
                                   BinaryDecoderError(DE::invalidUTF8));
    expectDecodeError<Small>({}, BinaryDecoderError(DE::prematureEnd));
    expectDecodeError<std::uint64_t>({1, 2, 3, 4, 5, 6, 7}, BinaryDecoderError(DE::prematureEnd));
    // Byte 7 fails isKnownCase, and the error reports the offending byte.
    expectDecodeError<Color>({0x07}, BinaryDecoderError(DE::invalidRawValue, 7));
    expectDecodeError<nimbrel::core::PathType>({0x00, 0x03, 'n', 'a', 't'},
                                               BinaryDecoderError(DE::invalidRawValue));
    // An array count larger than the bytes present.
    expectDecodeError<Bytes>({0xFF, 0xFF, 1, 2}, BinaryDecoderError(DE::prematureEnd));
    // The count is 2, but the bytes hold one complete record (a = 1, empty string), so reading the
    // second one runs out.
    expectDecodeError<std::vector<Small>>({0x00, 0x02, 0x00, 0x01, 0x00, 0x00},
                                          BinaryDecoderError(DE::prematureEnd));
}

TEST(BinaryCoder, InvalidUtf8IsNotEncodable) {
    // The encoder checks UTF-8 too, so it does not emit a string that the decoder would reject.
    expectEncodeError(std::string("\xC3\x28"), BinaryEncoderError::Case::valueNotEncodable);
}
