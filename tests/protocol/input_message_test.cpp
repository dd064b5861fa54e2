/*
 * Pins the wire form of InputMessage, which has the same frame as control messages: a two-byte
 * item count, a tag byte, then the fields. A table of hand-written bytes is checked in both
 * directions, and further tests show what the reader tolerates, what it rejects and with which
 * error. The last test covers the button and modifier masks that the messages carry.
 */
#include "protocol/input_message.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "core/bytes.hpp"
#include "protocol/packet.hpp"
#include "support/hex.hpp"

using namespace nimbrel::protocol;
using nimbrel::core::toHex;
using Bytes = std::vector<std::uint8_t>;
using IM = InputMessage;
using DE = BinaryDecoderError::Case;

namespace {

using nimbrel::testsupport::hex;

// invalidRawValue is not expected by any entry of the error table, so input that decodes by
// mistake fails the comparison as well as the ADD_FAILURE.
BinaryDecoderError inputDecodeError(const Bytes& b) {
    try {
        BinaryDecoder::decode<InputMessage>(b);
    } catch (const BinaryDecoderError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded " << toHex(b);
    return BinaryDecoderError(DE::invalidRawValue);
}

}  // namespace

// Button masks take one byte and modifier masks two: key{0x24, true, command} is 0004 04 0024 01
// 0008. resetModifiers has no fields, so its count is 1 for the tag alone. The text length counts
// UTF-8 bytes, which makes it 3 for two characters.
TEST(InputMessageTest, GoldenEncodings) {
    struct Case {
        InputMessage message;
        const char* hex;
    } cases[] = {
        {IM::resetModifiers{}, "000107"},
        {IM::key{0x24, true, ModifierMask::command}, "0004040024010008"},
        {IM::pointerButton{PointerButton::right, false, {}}, "00040201000000"},
        {IM::pointerAbsolute{0.5f, 0.5f, 0, ButtonMask::left}, "0005003f0000003f000000000001"},
        {IM::pointerRelative{120, 90, {}}, "000401 42f00000 42b40000 00"},
        {IM::scroll{-1, 2, ScrollPhase::mayBegin, true}, "000503 bf800000 40000000 04 01"},
        {IM::text{"hé"}, "000205 0003 68c3a9"},
        {IM::pencil{1, 0, 0.5f, 0, 0}, "000606 3f800000 00000000 3f000000 00000000 00000000"},
        // Unnamed mask bits travel unchanged.
        {IM::pointerRelative{0, 0, ButtonMask(0xFF)}, "000401 00000000 00000000 ff"},
        {IM::key{1, false, ModifierMask(0xFFC0)}, "000404 0001 00 ffc0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes encoded = BinaryEncoder::encode(c.message);
        EXPECT_EQ(toHex(encoded), toHex(hex(c.hex)));
        EXPECT_EQ(BinaryDecoder::decode<InputMessage>(encoded), c.message);
    }
    const InputMessage pencil = IM::pencil{};
    // 3 bytes of count and tag plus five 4-byte floats.
    EXPECT_EQ(BinaryEncoder::encode(pencil).size(), 23u);
    // The longest text that fits one datagram.
    const InputMessage longest = IM::text{std::string(1163, 'a')};
    EXPECT_EQ(BinaryEncoder::encode(longest).size(), kMaxPacketPlaintext);
}

// Neither a wrong item count nor bytes after the last field make decoding fail.
TEST(InputMessageTest, LenientReading) {
    const InputMessage reset = IM::resetModifiers{};
    for (const char* h : {"000107ff", "000007", "ffff07"}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(BinaryDecoder::decode<InputMessage>(hex(h)), reset);
    }
    // The count says 1 where the encoder writes 5, and 99 is left over. The mask ff must arrive
    // unmasked.
    auto m = BinaryDecoder::decode<InputMessage>(hex("000100 3f000000 3f000000 0000 ff 99"));
    ASSERT_TRUE(m.as<IM::pointerAbsolute>());
    EXPECT_EQ(m.as<IM::pointerAbsolute>()->buttons.rawValue, 0xFF);
}

// Tag 7 is the highest known, so 8 is the first rejected. Button 3 and scroll phase 5 are each one
// past the last value and report tags 2 and 3, while a bad bool reports its own byte. In c328 the
// byte c3 needs a continuation byte, which 28 is not.
TEST(InputMessageTest, DecodeErrors) {
    struct Case {
        const char* hex;
        BinaryDecoderError expected;
    } cases[] = {
        {"000108", BinaryDecoderError::unknownDiscriminant(8)},
        {"0001ff", BinaryDecoderError::unknownDiscriminant(255)},
        // Enumeration bytes out of range report the message's own tag.
        {"00040203010000", BinaryDecoderError::unknownDiscriminant(2)},
        {"000503 00000000 00000000 05 00", BinaryDecoderError::unknownDiscriminant(3)},
        {"0004040024020008", BinaryDecoderError(DE::invalidBoolByte, 2)},
        {"000503 00000000 00000000 01 02", BinaryDecoderError(DE::invalidBoolByte, 2)},
        {"000205 0002 c328", BinaryDecoderError(DE::invalidUTF8)},
        {"0005003f0000", BinaryDecoderError(DE::prematureEnd)},
        {"", BinaryDecoderError(DE::prematureEnd)},
        {"0001", BinaryDecoderError(DE::prematureEnd)},
        {"000404002401 00", BinaryDecoderError(DE::prematureEnd)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(inputDecodeError(hex(c.hex)), c.expected);
    }
}

TEST(InputMessageTest, MaskSetOperations) {
    ButtonMask held{ButtonMask::left, ButtonMask::middle};
    EXPECT_EQ(held.rawValue, 0x05);
    EXPECT_TRUE(held.contains(ButtonMask::left));
    EXPECT_FALSE(held.contains(ButtonMask::right));
    EXPECT_TRUE(ButtonMask(ButtonMask::left).isSubset(held));
    held.remove(ButtonMask::left);
    EXPECT_EQ(held, ButtonMask::middle);
    EXPECT_EQ((ModifierMask::shift | ModifierMask::capsLock).rawValue, 0x21);
    // fn is 0x10, so the named and the numeric mask must hash and compare as one.
    EXPECT_EQ((std::unordered_set<ModifierMask>{ModifierMask::fn, ModifierMask(0x10)}).size(), 1u);

    // One byte more than a two-byte length can express, so encode has to throw rather than write a
    // length of 0.
    std::string big(65536, 'x');
    const InputMessage tooLong = IM::text{big};
    EXPECT_THROW(BinaryEncoder::encode(tooLong), BinaryEncoderError);
}
