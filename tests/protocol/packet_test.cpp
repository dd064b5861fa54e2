/*
 * Pins down the datagram format: a 16-byte header in the clear, the ciphertext, and a 16-byte tag.
 * PacketHeader writes and parses the header, Packet seals and opens with its own buffers, and
 * PacketSealer and PacketOpener do the same work in buffers of the caller. The header is
 * authenticated as associated data and its last field supplies the nonce, so sealing twice with
 * the same key and counter must be avoided. Opening checks length, then header form, then the tag,
 * and the error case tells which of them failed.
 */
#include "protocol/packet.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "core/bytes.hpp"
#include "protocol/binary_coder.hpp"

using namespace nimbrel::protocol;
using nimbrel::core::toHex;
using Bytes = std::vector<std::uint8_t>;
using PE = PacketError::Case;

namespace {

const std::array<std::uint8_t, 32> kKey{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                        12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                        23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Only the first three bytes are given; the remaining 29 are zero. It just has to differ from
// kKey.
const std::array<std::uint8_t, 32> kOtherKey{32, 31, 30};

const PacketHeader kInputHeader{Channel::input, PacketFlags::sequenced, 0x0102, 7, 5};

// Test data of n bytes counting up from 0x40. The byte wraps, so after 0xFF at index 191 it goes
// on with 0x00.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{0x40});
    return b;
}

// Returns the case for which opening is refused. The final value is a filler after the recorded
// failure, picked from the sealing side so that it matches no expected refusal.
PE openError(const Bytes& datagram, nimbrel::core::ByteSpan key) {
    try {
        Packet::open(datagram, key);
    } catch (const PacketError& e) {
        return e.kind;
    }
    ADD_FAILURE() << "datagram opened";
    return PE::plaintextTooLarge;
}

}  // namespace

TEST(PacketHeaderTest, WireFormAndRoundTrip) {
    const auto bytes = kInputHeader.bytes();
    // Big-endian throughout: 13 is version 1 in the high nibble and channel 3 in the low one, then
    // flags 01, the 16-bit field 0102, session 00000007 and the 64-bit counter 5.
    EXPECT_EQ(toHex(bytes), "13010102000000070000000000000005");
    EXPECT_EQ(PacketHeader::parse(bytes), kInputHeader);

    // Widest values, bytes after the 16th ignored.
    const PacketHeader wide{Channel::bulk, PacketFlags{0xFF}, 0xFFFF, 0xFFFFFFFF,
                            0xFFFFFFFFFFFFFFFF};
    const auto wideBytes = wide.bytes();
    Bytes longer(wideBytes.begin(), wideBytes.end());
    longer.push_back(0x99);
    EXPECT_EQ(toHex(wide.bytes()), "14ffffffffffffffffffffffffffffff");
    EXPECT_EQ(PacketHeader::parse(longer), wide);
}

TEST(PacketHeaderTest, ParseRefusesWhatIsNoHeader) {
    const auto headerBytes = kInputHeader.bytes();
    // Replaces only the first byte of a valid header, so version and channel alone decide whether
    // it parses.
    auto with = [&](std::uint8_t first) {
        Bytes b(headerBytes.begin(), headerBytes.end());
        b[0] = first;
        return b;
    };
    Bytes fifteen(headerBytes.begin(), headerBytes.begin() + 15);
    EXPECT_FALSE(PacketHeader::parse(fifteen));
    EXPECT_FALSE(PacketHeader::parse(Bytes{}));
    EXPECT_FALSE(PacketHeader::parse(with(0x23)));  // version 2
    EXPECT_FALSE(PacketHeader::parse(with(0x03)));  // version 0
    EXPECT_FALSE(PacketHeader::parse(with(0x15)));  // channel 5
    EXPECT_FALSE(PacketHeader::parse(with(0x1F)));
    for (std::uint8_t c = 0; c <= 4; ++c)
        EXPECT_EQ(PacketHeader::parse(with(0x10 | c))->channel, static_cast<Channel>(c));

    Bytes allFlags = with(0x10);
    // Flag bits without a name are kept as they came and do not make the header invalid.
    allFlags[1] = 0xFF;
    auto h = PacketHeader::parse(allFlags);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->flags.rawValue, 0xFF);
    EXPECT_TRUE(h->flags.contains(PacketFlags::sequenced | PacketFlags::ack));
}

TEST(PacketHeaderTest, ChannelsAndNonce) {
    EXPECT_EQ(channelAllCases,
              (std::array<Channel, 5>{Channel::control, Channel::video, Channel::audio,
                                      Channel::input, Channel::bulk}));
    EXPECT_TRUE(isReliable(Channel::control));
    EXPECT_FALSE(isReliable(Channel::video));
    EXPECT_FALSE(isReliable(Channel::audio));
    EXPECT_TRUE(isReliable(Channel::input));
    EXPECT_TRUE(isReliable(Channel::bulk));
    // Values outside the enum count as unreliable; the function must cope with them because a cast
    // can produce any byte.
    EXPECT_FALSE(isReliable(static_cast<Channel>(5)));
    EXPECT_FALSE(isReliable(static_cast<Channel>(200)));

    // The 12-byte nonce is four zero bytes followed by the counter in big-endian order.
    EXPECT_EQ(toHex(deriveNonce(1)), "000000000000000000000001");
    EXPECT_EQ(toHex(deriveNonce(0x0102030405060708)), "000000000102030405060708");
}

TEST(PacketSealTest, SizesAndPlaintextLimit) {
    // Header and tag add 16 + 16 = 32 bytes, so the largest plaintext of 1168 gives a datagram of
    // exactly 1200.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1168}}) {
        auto d = Packet{kInputHeader, pattern(n)}.seal(kKey);
        EXPECT_EQ(d.size(), n + 32);
        EXPECT_EQ(Packet::open(d, kKey).plaintext, pattern(n));
    }
    try {
        Packet{kInputHeader, pattern(1169)}.seal(kKey);
        FAIL() << "1169 bytes sealed";
    } catch (const PacketError& e) {
        EXPECT_EQ(e.kind, PE::plaintextTooLarge);
    }

    PacketSealer sealer(kKey);
    // The buffer would hold 1169 + 32 = 1201 bytes, so these refusals come from the plaintext
    // limit and not from lack of space. The 41-byte span further down is one short of 10 + 32 =
    // 42.
    std::array<std::uint8_t, 1300> buf{};
    const Bytes big = pattern(1169);
    EXPECT_THROW(sealer.seal(kInputHeader, big, buf), PacketError);
    EXPECT_THROW(sealer.sealInPlace(kInputHeader, 1169, buf), PacketError);
    // Too small a destination is the caller's mistake, never a silent overrun.
    EXPECT_THROW(sealer.seal(kInputHeader, pattern(10), std::span(buf).first(41)),
                 std::length_error);
    // A key that is not 256 bits is the cipher's error.
    const Bytes shortKey(16, 1);
    const Packet empty{kInputHeader, {}};
    EXPECT_THROW(empty.seal(shortKey), nimbrel::platform::crypto::CryptoError);
}

TEST(PacketSealTest, MatchesBareAeadWithHeaderAsAssociatedData) {
    const Bytes pt = pattern(100);
    const auto d = Packet{kInputHeader, pt}.seal(kKey);
    const auto h = kInputHeader.bytes();
    // Seals the same plaintext with the plain cipher, using the header's counter 5 as nonce and
    // its 16 bytes as associated data. Sealing must add nothing beyond putting the header in
    // front.
    const auto expected = nimbrel::platform::crypto::chachaPolySeal(kKey, deriveNonce(5), h, pt);
    ASSERT_EQ(d.size(), 16 + expected.size());
    EXPECT_TRUE(std::equal(h.begin(), h.end(), d.begin()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), d.begin() + 16));
}

TEST(PacketSealTest, SealerAndOpenerWorkInPlace) {
    const Bytes pt = pattern(300);
    const auto reference = Packet{kInputHeader, pt}.seal(kKey);

    PacketSealer sealer(kKey);
    std::array<std::uint8_t, 1200> buf{};
    // sealInPlace expects the plaintext already at offset 16, leaving room for the header before
    // it. Including the tag, 300 bytes of plaintext take up 332 bytes of the buffer.
    std::copy(pt.begin(), pt.end(), buf.begin() + 16);
    const std::size_t len = sealer.sealInPlace(kInputHeader, pt.size(), buf);
    ASSERT_EQ(len, reference.size());
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), buf.begin()));

    std::array<std::uint8_t, 1200> buf2{};
    EXPECT_EQ(sealer.seal(kInputHeader, pt, buf2), len);
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), buf2.begin()));

    PacketOpener opener(kKey);
    auto datagram = std::span(buf).first(len);
    // The output span lies on top of the ciphertext, so the plaintext replaces it in place. After
    // this call `buf` is no longer a sealed datagram.
    auto header = opener.tryOpen(datagram, datagram.subspan(16));
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, kInputHeader);
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin() + 16));

    // An empty payload needs no output space at all.
    const auto emptyDatagram = Packet{kInputHeader, {}}.seal(kKey);
    EXPECT_EQ(opener.tryOpen(emptyDatagram, std::span<std::uint8_t>{}), kInputHeader);

    // Too small an output span is refused without writing.
    std::array<std::uint8_t, 10> tiny{};
    PE reason{};
    // The datagram is genuine, but 300 bytes do not fit into 10. This reports the same case as a
    // bad tag, so the reason alone does not tell the two apart.
    EXPECT_FALSE(opener.tryOpen(reference, tiny, &reason));
    EXPECT_EQ(reason, PE::authenticationFailed);
}

TEST(PacketOpenTest, RefusalTable) {
    const auto good = Packet{kInputHeader, pattern(8)}.seal(kKey);
    // Starts with a valid version and channel byte, so nothing but the length can be refused; 32
    // bytes is the minimum.
    Bytes thirtyOne(31, 0x13);
    Bytes badVersion(32, 0);
    badVersion[0] = 0x20;
    // Altering the first byte also breaks the tag, yet malformedHeader is expected: the header is
    // judged before any decryption.
    Bytes badChannel = good;
    badChannel[0] = 0x15;
    struct Case {
        const char* name;
        Bytes datagram;
        Bytes key;
        PE expected;
    } cases[] = {
        {"31 bytes", thirtyOne, Bytes(kKey.begin(), kKey.end()), PE::datagramTooShort},
        {"empty", {}, Bytes(kKey.begin(), kKey.end()), PE::datagramTooShort},
        {"version 2", badVersion, Bytes(kKey.begin(), kKey.end()), PE::malformedHeader},
        {"channel 5", badChannel, Bytes(kKey.begin(), kKey.end()), PE::malformedHeader},
        {"other key", good, Bytes(kOtherKey.begin(), kOtherKey.end()), PE::authenticationFailed},
        {"short key", good, Bytes(16, 1), PE::authenticationFailed},
        {"tag only, garbage", Bytes{0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,
                                    1,    2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         Bytes(kKey.begin(), kKey.end()), PE::authenticationFailed},
    };
    // A short key is reported as authenticationFailed when opening, whereas sealing with one
    // throws CryptoError.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openError(c.datagram, c.key), c.expected);
    }
}

TEST(PacketOpenTest, EverySingleBitFlipIsRefused) {
    // Header, ciphertext and tag all covered; a header flip that still parses must fail the tag.
    const auto good = Packet{kInputHeader, pattern(40)}.seal(kKey);
    PacketOpener opener(kKey);
    std::array<std::uint8_t, 1200> out{};
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        Bytes d = good;
        d[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        // Channel 3 becomes 2 or 1 when bit 0 or 1 flips; both parse, so the tag has to catch
        // them. Bits 2 and 3 give channels 7 and 11, and bits 4 to 7 change the version, so those
        // six are malformed.
        const PE expected = PacketHeader::parse(d) ? PE::authenticationFailed : PE::malformedHeader;
        PE reason{};
        ASSERT_FALSE(opener.tryOpen(d, out, &reason)) << "bit " << bit;
        ASSERT_EQ(reason, expected) << "bit " << bit;
    }
    // Version nibble flips are malformed, not merely unauthenticated.
    Bytes v = good;
    v[0] ^= 0x20;
    EXPECT_EQ(openError(v, kKey), PE::malformedHeader);
}

TEST(PacketOpenTest, OpenChecksOnlyFormAndTag) {
    const PacketHeader h{Channel::video, PacketFlags{0x80}, 9, 7, 42};
    const auto d = Packet{h, pattern(5)}.seal(kKey);
    PacketOpener opener(kKey);
    // Opening keeps no record of the counters it has seen, unlike a session that refuses replays,
    // so the same opener accepts the datagram twice.
    for (int i = 0; i < 2; ++i) {  // a duplicate opens again
        auto p = Packet::open(d, opener);
        EXPECT_EQ(p.header, h);
        EXPECT_EQ(p.header.sessionID, 7u);
        EXPECT_EQ(p.plaintext, pattern(5));
    }
    auto empty = Packet::open(Packet{h, {}}.seal(kKey), kKey);
    EXPECT_TRUE(empty.plaintext.empty());
}

TEST(PacketHeaderTest, ChannelTravelsAsOneByte) {
    EXPECT_EQ(BinaryEncoder::encode(Channel::bulk), Bytes{4});
    EXPECT_EQ(BinaryDecoder::decode<Channel>(Bytes{3}), Channel::input);
    // 5 is the first value past the last channel; the decoder must throw and not pass on an enum
    // value without a name.
    EXPECT_THROW(BinaryDecoder::decode<Channel>(Bytes{5}), BinaryDecoderError);
}
