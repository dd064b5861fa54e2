/*
 * Pins the wire form of FileTransferMessage, which is a tag byte and a four-byte transfer id
 * followed by the fields, with no item count in front. Messages are encoded, compared with
 * hand-written bytes and decoded again; separate tables then check the FTError kind for values
 * that cannot be encoded and bytes that cannot be decoded. The last test covers the tag range that
 * marks a byte as file transfer traffic.
 */
#include "protocol/file_transfer_message.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "protocol/packet.hpp"
#include "support/hex.hpp"

using namespace nimbrel::protocol;
using nimbrel::core::toHex;
using Bytes = std::vector<std::uint8_t>;
using FT = FileTransferMessage;
using FE = FTError::Case;

namespace {

using nimbrel::testsupport::hex;

// Bytes a0 to bf, no two alike, so a digest that is shifted or cut cannot compare equal by chance.
const Bytes kDigest = [] {
    Bytes d(32);
    for (int i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(0xA0 + i);
    return d;
}();

// The value returned after a failure, unknownTag, is one that no encode test expects, so the
// caller's comparison fails too.
FE encodeError(const FileTransferMessage& m) {
    try {
        m.encode();
    } catch (const FTError& e) {
        return e.kind;
    }
    ADD_FAILURE() << "encoded";
    return FE::unknownTag;
}

// Returns badSHA256 if nothing was thrown; the decode table does not contain that kind, so such a
// case cannot pass.
FE ftDecodeError(const Bytes& b) {
    try {
        FT::decode(b);
    } catch (const FTError& e) {
        return e.kind;
    }
    ADD_FAILURE() << "decoded " << toHex(b);
    return FE::badSHA256;
}

}  // namespace

// A chunk has no length field: its data is whatever follows the offset. That is why an empty chunk
// is valid, and why extra bytes after a chunk would become part of its data.
TEST(FileTransferMessageTest, WireForms) {
    struct Case {
        FileTransferMessage message;
        std::string hex;
    } cases[] = {
        {FT::accept{1, 0}, "11 00000001 0000000000000000"},
        {FT::reject{2}, "12 00000002"},
        {FT::complete{3}, "14 00000003"},
        {FT::abort{4}, "16 00000004"},
        {FT::progress{5, 0x0102030405060708}, "15 00000005 0102030405060708"},
        {FT::chunk{6, 32768, {}}, "13 00000006 0000000000008000"},
        {FT::chunk{6, 0, {1, 2, 3}}, "13 00000006 0000000000000000 010203"},
        // Digest and size come before the name on the wire.
        {FT::offer{7, "a.txt", 10, kDigest},
         "10 00000007" + toHex(kDigest) + "000000000000000a 0005 612e747874"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes encoded = c.message.encode();
        EXPECT_EQ(toHex(encoded), toHex(hex(c.hex)));
        EXPECT_EQ(FT::decode(encoded), c.message);
        EXPECT_EQ(static_cast<std::uint8_t>(c.message.tag()), encoded[0]);
        EXPECT_TRUE(FT::isFileTransferBulk(encoded[0]));
    }
    const Bytes offer = FileTransferMessage(FT::offer{7, "a.txt", 10, kDigest}).encode();
    // 1 tag + 4 id + 32 digest + 8 size + 2 name length + 5 name = 52. The name length therefore
    // starts at offset 45, high byte first.
    EXPECT_EQ(offer.size(), 52u);
    EXPECT_EQ(offer[45], 0x00);
    EXPECT_EQ(offer[46], 0x05);

    // Tag, id and offset take 13 bytes, which leaves 1155 for data in a full packet.
    const FileTransferMessage fullChunk = FT::chunk{1, 0, Bytes(1155, 0x5A)};
    EXPECT_EQ(fullChunk.encode().size(), kMaxPacketPlaintext);
    EXPECT_EQ(kFileTransferChunkSize, 32768u);  // more than one datagram holds; see the header
}

// The order of the checks matters to callers: an offer with both a short digest and a name that is
// too long reports the digest. The name is tested for length (at most 65535 bytes) and for valid
// UTF-8.
TEST(FileTransferMessageTest, EncodeErrors) {
    EXPECT_EQ(encodeError(FT::offer{1, "x", 0, Bytes(31)}), FE::badSHA256);
    EXPECT_EQ(encodeError(FT::offer{1, "x", 0, Bytes(33)}), FE::badSHA256);
    EXPECT_EQ(encodeError(FT::offer{1, std::string(65536, 'n'), 0, Bytes(31)}), FE::badSHA256);
    EXPECT_EQ(encodeError(FT::offer{1, std::string(65536, 'n'), 0, kDigest}), FE::nameTooLong);
    EXPECT_EQ(encodeError(FT::offer{1, "\xFF", 0, kDigest}), FE::invalidName);
}

// Empty input counts as an unknown tag, not as truncated. 17 and 1f lie in the bulk range but have
// no message, so they are unknown as well. The substr keeps 62 hex digits, 31 of the 32 digest
// bytes.
TEST(FileTransferMessageTest, DecodeTable) {
    struct Case {
        std::string hex;
        FE error;
    } errors[] = {
        {"", FE::unknownTag},
        {"17 00000001", FE::unknownTag},
        {"1f", FE::unknownTag},
        {"0f", FE::unknownTag},
        {"01 00000001", FE::unknownTag},
        {"12 000000", FE::truncated},
        {"11 00000001 00000000000000", FE::truncated},
        {"13 00000001 00000000", FE::truncated},
        {"10 00000001" + toHex(kDigest).substr(0, 62), FE::truncated},
        {"10 00000001" + toHex(kDigest) + "0000000000000001 0003 6162", FE::truncated},
        {"10 00000001" + toHex(kDigest) + "0000000000000001 0002 fffe", FE::invalidName},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(ftDecodeError(hex(c.hex)), c.error);
    }

    // Bytes after the last field of a fixed-size message are ignored.
    EXPECT_EQ(FT::decode(hex("14 00000007 ffff")), FileTransferMessage(FT::complete{7}));
    EXPECT_EQ(FT::decode(hex("11 00000001 0000000000000002 99")),
              FileTransferMessage(FT::accept{1, 2}));

    // Names are passed on as sent (UTF-8 checked only); making them safe is the receiver's job.
    for (const std::string& name :
         {std::string(""), std::string("."), std::string(".."), std::string("../x"),
          std::string("a\0b", 3), std::string("\x01\n")}) {
        // One name holds a NUL byte, built with an explicit length of 3, and must come back whole.
        // A receiver has to be ready for "../x", an empty name and control characters.
        const FileTransferMessage m = FT::offer{9, name, 1, kDigest};
        auto back = FT::decode(m.encode());
        ASSERT_TRUE(back.as<FT::offer>());
        EXPECT_EQ(back.as<FT::offer>()->name, name);
    }
}

TEST(FileTransferMessageTest, BulkClassification) {
    // The counter is an int because a byte would wrap at 255 and never end the loop. The range
    // takes in tags not yet assigned, 17 to 1f.
    for (int b = 0; b < 256; ++b) {
        const bool expected = b >= 0x10 && b <= 0x1F;
        EXPECT_EQ(FT::isFileTransferBulk(static_cast<std::uint8_t>(b)), expected) << b;
    }
    EXPECT_EQ(FileTransferMessage(FT::progress{42, 0}).transferID(), 42u);
}
