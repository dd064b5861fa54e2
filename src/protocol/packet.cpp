/*
 * Turns a header and plaintext into a sealed datagram and back. The header travels in clear but is
 * the associated data of the cipher, and its nonce field supplies the cipher nonce. The Packet
 * functions allocate buffers and delegate to PacketSealer and PacketOpener, which work on buffers
 * the caller provides. Opening checks length, then header form, then the tag, and the failure
 * reason follows that order.
 */
#include "protocol/packet.hpp"

#include <cstring>

namespace nimbrel::protocol {

namespace crypto = platform::crypto;

// Needs room for 16 bytes: one for marker and channel, one for flags, then 2, 4 and 8 bytes in
// big-endian order.
void PacketHeader::writeTo(std::uint8_t* out) const {
    // The high four bits are the fixed value 1 that parse requires, and the low four carry the
    // channel: channel 2 gives 0x12.
    out[0] = static_cast<std::uint8_t>(0x10 | (static_cast<std::uint8_t>(channel) & 0x0F));
    out[1] = flags.rawValue;
    core::storeBE16(out + 2, sequence);
    core::storeBE32(out + 4, sessionID);
    core::storeBE64(out + 8, nonce);
}

std::array<std::uint8_t, kPacketHeaderSize> PacketHeader::bytes() const {
    std::array<std::uint8_t, kPacketHeaderSize> out{};
    writeTo(out.data());
    return out;
}

// Reads only the front of the input, so a whole datagram can be passed. The result is
// unauthenticated until the tag has been checked.
std::optional<PacketHeader> PacketHeader::parse(core::ByteSpan bytes) {
    if (bytes.size() < kPacketHeaderSize) return std::nullopt;
    const std::uint8_t first = bytes[0];
    if ((first >> 4) != 1) return std::nullopt;
    const auto channel = static_cast<Channel>(first & 0x0F);
    if (!isKnownCase(channel)) return std::nullopt;
    PacketHeader h;
    h.channel = channel;
    // Flag bits are taken as they come, including unnamed ones, whereas an unknown channel rejects
    // the header.
    h.flags = PacketFlags{bytes[1]};
    h.sequence = core::loadBE16(bytes.data() + 2);
    h.sessionID = core::loadBE32(bytes.data() + 4);
    h.nonce = core::loadBE64(bytes.data() + 8);
    return h;
}

// Four zero bytes, then the counter big-endian, so nonce 1 sets only the last byte. Sealing takes
// the header's nonce as given, so the caller must not repeat one under the same key.
std::array<std::uint8_t, crypto::kAeadNonceSize> deriveNonce(std::uint64_t nonce) {
    std::array<std::uint8_t, crypto::kAeadNonceSize> n{};
    core::storeBE64(n.data() + 4, nonce);
    return n;
}

const char* PacketError::what() const noexcept {
    switch (kind) {
        case Case::datagramTooShort:
            return "PacketError.datagramTooShort";
        case Case::malformedHeader:
            return "PacketError.malformedHeader";
        case Case::authenticationFailed:
            return "PacketError.authenticationFailed";
        case Case::plaintextTooLarge:
            return "PacketError.plaintextTooLarge";
    }
    return "PacketError";
}

// ---- sealing ----

std::size_t PacketSealer::sealInPlace(const PacketHeader& header, std::size_t plaintextSize,
                                      std::span<std::uint8_t> datagram) {
    // The plaintext must already lie directly behind the space for the header, where the
    // ciphertext replaces it.
    if (plaintextSize > kMaxPacketPlaintext)
        throw PacketError(PacketError::Case::plaintextTooLarge);
    const std::size_t total = plaintextSize + kPacketOverhead;
    if (datagram.size() < total) throw std::length_error("datagram buffer too small");
    std::uint8_t* out = datagram.data();
    // Written before sealing because the cipher reads these bytes as associated data.
    header.writeTo(out);
    const auto nonce = deriveNonce(header.nonce);
    ctx_.seal(nonce, core::ByteSpan(out, kPacketHeaderSize),
              core::ByteSpan(out + kPacketHeaderSize, plaintextSize), out + kPacketHeaderSize);
    return total;
}

std::size_t PacketSealer::seal(const PacketHeader& header, core::ByteSpan plaintext,
                               std::span<std::uint8_t> datagram) {
    if (plaintext.size() > kMaxPacketPlaintext)
        throw PacketError(PacketError::Case::plaintextTooLarge);
    const std::size_t total = plaintext.size() + kPacketOverhead;
    if (datagram.size() < total) throw std::length_error("datagram buffer too small");
    std::uint8_t* out = datagram.data();
    // This overwrites the start of the buffer before the plaintext is read, so the plaintext must
    // not overlap the header space.
    header.writeTo(out);
    const auto nonce = deriveNonce(header.nonce);
    // The cipher reads the plaintext and writes the ciphertext in one pass; when the two overlap
    // at the same place this is in-place sealing, any other overlap would corrupt it.
    ctx_.seal(nonce, core::ByteSpan(out, kPacketHeaderSize), plaintext, out + kPacketHeaderSize);
    return total;
}

std::vector<std::uint8_t> Packet::seal(PacketSealer& sealer) const {
    // Tested before the allocation, so an oversized plaintext does not first cost a buffer of its
    // size.
    if (plaintext.size() > kMaxPacketPlaintext)
        throw PacketError(PacketError::Case::plaintextTooLarge);
    std::vector<std::uint8_t> out(plaintext.size() + kPacketOverhead);
    sealer.seal(header, plaintext, out);
    return out;
}

std::vector<std::uint8_t> Packet::seal(core::ByteSpan key) const {
    if (plaintext.size() > kMaxPacketPlaintext)
        throw PacketError(PacketError::Case::plaintextTooLarge);
    // first<32>() requires a span that is long enough, so the key length must be checked before
    // it.
    if (key.size() != crypto::kAeadKeySize)
        throw crypto::CryptoError(crypto::CryptoError::Code::invalidKey,
                                  "ChaCha20-Poly1305 key must be 32 bytes");
    PacketSealer sealer(key.first<32>());
    return seal(sealer);
}

// ---- opening ----

std::optional<PacketHeader> PacketOpener::tryOpen(core::ByteSpan datagram,
                                                  std::span<std::uint8_t> plaintext,
                                                  PacketError::Case* reason) noexcept {
    // The reason is written only on failure, and callers that do not need it may pass null.
    auto fail = [&](PacketError::Case c) -> std::optional<PacketHeader> {
        if (reason) *reason = c;
        return std::nullopt;
    };
    // A datagram of exactly the overhead size passes and carries an empty plaintext.
    if (datagram.size() < kPacketOverhead) return fail(PacketError::Case::datagramTooShort);
    auto header = PacketHeader::parse(datagram);
    if (!header) return fail(PacketError::Case::malformedHeader);
    const std::size_t n = datagram.size() - kPacketOverhead;
    // An output buffer that is too small is reported with the same reason as a bad tag.
    if (plaintext.size() < n) return fail(PacketError::Case::authenticationFailed);
    const auto nonce = deriveNonce(header->nonce);
    // The header exactly as received is the associated data, never a re-serialised copy.
    if (!ctx_.open(nonce, datagram.first(kPacketHeaderSize), datagram.subspan(kPacketHeaderSize),
                   plaintext.data()))
        return fail(PacketError::Case::authenticationFailed);
    // Returned only after the tag has verified, which covers the header fields as well as the
    // plaintext.
    return header;
}

PacketHeader PacketOpener::open(core::ByteSpan datagram, std::span<std::uint8_t> plaintext) {
    PacketError::Case reason = PacketError::Case::authenticationFailed;
    auto header = tryOpen(datagram, plaintext, &reason);
    if (!header) throw PacketError(reason);
    return *header;
}

Packet Packet::open(core::ByteSpan datagram, PacketOpener& opener) {
    if (datagram.size() < kPacketOverhead) throw PacketError(PacketError::Case::datagramTooShort);
    Packet p;
    // The bytes are opened into a local packet, so when open throws the caller receives no partial
    // plaintext.
    p.plaintext.resize(datagram.size() - kPacketOverhead);
    p.header = opener.open(datagram, p.plaintext);
    return p;
}

Packet Packet::open(core::ByteSpan datagram, core::ByteSpan key) {
    if (datagram.size() < kPacketOverhead) throw PacketError(PacketError::Case::datagramTooShort);
    // Parsed ahead of the key check so that a malformed header is reported as such even with a bad
    // key. Unlike in seal, a wrong key length counts as an authentication failure here.
    if (!PacketHeader::parse(datagram)) throw PacketError(PacketError::Case::malformedHeader);
    if (key.size() != crypto::kAeadKeySize)
        throw PacketError(PacketError::Case::authenticationFailed);
    PacketOpener opener(key.first<32>());
    return open(datagram, opener);
}

}  // namespace nimbrel::protocol
