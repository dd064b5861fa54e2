/*
 * Pins the binary form of ControlMessage to bytes written by hand and checks which error each kind
 * of bad input gives. A message is a two-byte item count, a tag byte and then the fields, all
 * big-endian. The golden table encodes a value, compares the bytes and decodes them again, so a
 * layout error made alike in encoder and decoder still shows. The same bytes also go through
 * decodeSkipping, which gives nullopt for a tag or enumeration value it does not know but throws,
 * as decode does, when the bytes are malformed.
 */
#include "protocol/control_message.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/bytes.hpp"
#include "protocol/packet.hpp"
#include "support/hex.hpp"

using namespace nimbrel::protocol;
using nimbrel::core::toHex;
using Bytes = std::vector<std::uint8_t>;
using CM = ControlMessage;
using DE = BinaryDecoderError::Case;

namespace {

using nimbrel::testsupport::hex;

// Hands the decoder's exception back as a value, so that a table can compare kind and detail with
// one EXPECT_EQ.
BinaryDecoderError controlDecodeError(const Bytes& b) {
    try {
        BinaryDecoder::decode<ControlMessage>(b);
    } catch (const BinaryDecoderError& e) {
        return e;
    }
    // ADD_FAILURE is used because FAIL returns without a value and cannot stand in a function that
    // returns one. The invalidRawValue that follows is in no table entry passed through here, so
    // the comparison fails as well.
    ADD_FAILURE() << "decoded " << toHex(b);
    return BinaryDecoderError(DE::invalidRawValue);
}

// On the wire this is 0001, 00000a00 (2560), 000005a0 (1440), 42700000 (60.0f), then the name as
// 0004 and four bytes.
const DisplayDescriptor kDisplay{1, 2560, 1440, 60.0f, "Main"};

}  // namespace

// The leading count is the tag plus the message's own fields, where a nested structure counts as
// one. So ping{9, t} starts with 0003, while hello, with its five values inside one profile,
// starts with 0002.
TEST(ControlMessageTest, GoldenEncodings) {
    // The spaces in the hex only mark fields. In hello the version byte 01 comes before the
    // feature bits 0000003f, the reverse of welcome.
    struct Case {
        ControlMessage message;
        const char* hex;
    } cases[] = {
        {CM::requestKeyframe{1}, "0002040001"},
        {CM::hello{{1920, 1080, 2.0f, 1, 0x3F}}, "00020007800438400000000100 00003f"},
        {CM::cursorPosition{0.5f, 0.25f, 2}, "0004083f0000003e8000000002"},
        {CM::audioMute{true}, "00021001"},
        {CM::clipboardOffer{{}, 7}, "00030a000000000007"},
        {CM::clipboardOffer{{"ab", "c"}, 1}, "00030a0002 0002 6162 0001 63 00000001"},
        {CM::clipboardRequest{"ab", 0x01020304}, "00030b0002616201020304"},
        {CM::goodbye{DisconnectReason::permissionDenied}, "00020304"},
        {CM::setPriorityMode{PriorityMode::clarity}, "00020602"},
        {CM::setTargetBitrate{0x00989680}, "00020500989680"},
        {CM::selectDisplay{3, {1280, 720, 1.5f}}, "0003020003050002d03fc00000"},
        {CM::cursorVisibility{false}, "00020900"},
        {CM::cursorImage{{16, 24, 1, 2, {0x89, 0x50}}}, "000207001000180001000200028950"},
        // The host profile writes its feature bits before its version.
        {CM::welcome{{{kDisplay}, "0.5", 0x21, 1}},
         "000201 0001 0001 00000a00 000005a0 42700000 0004 4d61696e 0003 302e35 00000021 01"},
        {CM::displaysChanged{{kDisplay}},
         "00020c 0001 0001 00000a00 000005a0 42700000 0004 4d61696e"},
        {CM::statsReport{{20, 1000, 3, 60}}, "00020d 00000014 000003e8 0003 003c"},
        {CM::ping{9, 0x0102030405060708}, "00030e 00000009 0102030405060708"},
        {CM::pong{9, 0x0102030405060708, 5}, "00040f 00000009 0102030405060708 0000000000000005"},
        {CM::wakeHost{"aa:bb"}, "000211 0005 61613a6262"},
        {CM::hostMACInfo{""}, "000212 0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes expected = hex(c.hex);
        const Bytes encoded = BinaryEncoder::encode(c.message);
        // Comparing hex text rather than byte vectors makes a failure readable.
        EXPECT_EQ(toHex(encoded), toHex(expected));
        EXPECT_EQ(BinaryDecoder::decode<ControlMessage>(encoded), c.message);
        EXPECT_EQ(ControlMessage::decodeSkipping(encoded), c.message);
    }
}

// A reader must not rely on the item count: 0, 9 and ffff decode to the same keyframe request as
// the correct 2. The first string has the right count but an extra ff at the end, which is
// ignored.
TEST(ControlMessageTest, ItemCountIsWrittenButNeverCompared) {
    const ControlMessage keyframe = CM::requestKeyframe{1};
    for (const char* h : {"000204000 1ff", "0000040001", "0009040001", "ffff040001"}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(BinaryDecoder::decode<ControlMessage>(hex(h)), keyframe);
    }
    // The display array of displaysChanged is read by its own count, not the message's.
    const Bytes twoDisplays =
        hex("00010c 0002 0001 00000001 00000001 00000000 0000"
            "           0002 00000002 00000002 00000000 0000");
    auto m = BinaryDecoder::decode<ControlMessage>(twoDisplays);
    // ASSERT stops the test here, since the next line dereferences the result of as().
    ASSERT_TRUE(m.as<CM::displaysChanged>());
    EXPECT_EQ(m.as<CM::displaysChanged>()->displays.size(), 2u);
}

// Tag 0x13 is 19, one past hostMACInfo at 18, and so the first unknown one. Decoding 00020305
// reads tag 3 (goodbye) with reason 5, one past permissionDenied at 4, and reports 3 rather than
// 5. A bad bool is different: it reports the byte itself, and decodeSkipping does not swallow it.
TEST(ControlMessageTest, DecodeErrorsAndSkipping) {
    struct Case {
        const char* hex;
        BinaryDecoderError expected;
        bool skipped;  // decodeSkipping gives nothing instead of throwing
    } cases[] = {
        {"000213", BinaryDecoderError::unknownDiscriminant(19), true},
        {"0002ff", BinaryDecoderError::unknownDiscriminant(255), true},
        // Out-of-range enumeration bytes report the message's own tag.
        {"00020305", BinaryDecoderError::unknownDiscriminant(3), true},
        {"000203ff", BinaryDecoderError::unknownDiscriminant(3), true},
        {"00020603", BinaryDecoderError::unknownDiscriminant(6), true},
        {"00020902", BinaryDecoderError(DE::invalidBoolByte, 2), false},
        {"00021007", BinaryDecoderError(DE::invalidBoolByte, 7), false},
        {"", BinaryDecoderError(DE::prematureEnd), false},
        {"00", BinaryDecoderError(DE::prematureEnd), false},
        {"0002", BinaryDecoderError(DE::prematureEnd), false},
        {"00020400", BinaryDecoderError(DE::prematureEnd), false},
        {"000203", BinaryDecoderError(DE::prematureEnd), false},
        {"00030b0003ff6162 00000001", BinaryDecoderError(DE::invalidUTF8), false},
        // A string count running past the end.
        {"0002110010 6161", BinaryDecoderError(DE::prematureEnd), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes b = hex(c.hex);
        EXPECT_EQ(controlDecodeError(b), c.expected);
        if (c.skipped) {
            EXPECT_EQ(ControlMessage::decodeSkipping(b), std::nullopt);
        } else {
            // Truncation, bad UTF-8 and bad bools mean the bytes are malformed, not merely newer,
            // so they must still reach the caller as an exception.
            EXPECT_THROW(ControlMessage::decodeSkipping(b), BinaryDecoderError);
        }
    }
}

TEST(ControlMessageTest, EncodingLimits) {
    // The largest cursor image that still fits one datagram.
    const ControlMessage cursor = CM::cursorImage{{32, 32, 0, 0, Bytes(1155, 0xAB)}};
    EXPECT_EQ(BinaryEncoder::encode(cursor).size(), kMaxPacketPlaintext);

    // String lengths are written in two bytes, so 65535 is the largest and 65536 the first that
    // must be refused instead of wrapping to 0. The name sits inside a display inside the message,
    // which shows that the error gets out of nested structures.
    const std::string longName(65536, 'n');
    DisplayDescriptor d = kDisplay;
    d.name = longName;
    for (const ControlMessage& m : {ControlMessage(CM::welcome{{{d}, "v", 0, 1}}),
                                    ControlMessage(CM::displaysChanged{{d}})}) {
        try {
            BinaryEncoder::encode(m);
            ADD_FAILURE() << "encoded";
        } catch (const BinaryEncoderError& e) {
            EXPECT_EQ(e.kind, BinaryEncoderError::Case::stringTooLong);
        }
    }
    // Array counts have the same two-byte limit but their own error kind. The strings are empty,
    // so it is the number of elements that is too large.
    const ControlMessage manyTypes = CM::clipboardOffer{std::vector<std::string>(65536, ""), 1};
    try {
        BinaryEncoder::encode(manyTypes);
        ADD_FAILURE() << "encoded";
    } catch (const BinaryEncoderError& e) {
        EXPECT_EQ(e.kind, BinaryEncoderError::Case::arrayTooLong);
    }
}

TEST(ControlMessageTest, EqualityAndTags) {
    const ControlMessage a = CM::cursorPosition{NAN, 0, 1};
    // NAN differs from itself, so a message holding one is unequal even to its own copy. Code that
    // looks for changes by comparing messages would see one each time.
    EXPECT_NE(a, a);  // floats compare as numbers
    const ControlMessage ping = CM::ping{1, 99};
    EXPECT_EQ(ping.tag(), 14);
    EXPECT_EQ(ControlMessage(CM::hostMACInfo{}).tag(), 18);
    // Both carry the same string, so only the tag tells them apart.
    EXPECT_NE(ControlMessage(CM::wakeHost{"x"}), ControlMessage(CM::hostMACInfo{"x"}));
}

// Decoded alone, an enumeration byte out of range gives invalidRawValue; the same byte inside a
// message becomes unknownDiscriminant with the message's tag.
TEST(ControlMessageTest, EnumerationsStandAlone) {
    // Bytes{3} is one byte with the value 3, not three bytes.
    EXPECT_EQ(BinaryEncoder::encode(DisconnectReason::protocolError), Bytes{3});
    EXPECT_EQ(BinaryDecoder::decode<PriorityMode>(Bytes{2}), PriorityMode::clarity);
    EXPECT_EQ(controlDecodeError(Bytes{}), BinaryDecoderError(DE::prematureEnd));
    try {
        BinaryDecoder::decode<DisconnectReason>(Bytes{5});
        FAIL() << "decoded";
    } catch (const BinaryDecoderError& e) {
        EXPECT_EQ(e.kind, DE::invalidRawValue);
    }
    EXPECT_THROW(BinaryDecoder::decode<PriorityMode>(Bytes{3}), BinaryDecoderError);
}
