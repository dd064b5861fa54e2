#pragma once
// Session datagrams: a 16-byte clear header followed by the ChaCha20-Poly1305 sealed payload, the
// header bytes as they stand on the wire serving as associated data.
//
// Hot path: keep one PacketSealer per send key and one PacketOpener per receive key; both work
// straight on caller buffers and allocate nothing. Packet::seal / Packet::open are the one-shot
// forms for everything else.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "core/constants.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/option_set.hpp"

namespace nimbrel::protocol {

enum class Channel : std::uint8_t { control = 0, video = 1, audio = 2, input = 3, bulk = 4 };

inline constexpr std::array<Channel, 5> channelAllCases{
    Channel::control, Channel::video, Channel::audio, Channel::input, Channel::bulk};

constexpr bool isKnownCase(Channel c) {
    return static_cast<std::uint8_t>(c) <= 4;
}

// Reliable channels are acknowledged and retransmitted; their bits in 0x19 are control, input,
// bulk.
constexpr bool isReliable(Channel c) {
    const auto raw = static_cast<std::uint8_t>(c);
    return raw < 8 && ((0x19u >> raw) & 1u) != 0;
}

// All eight bits travel and are authenticated; only two have a meaning.
struct PacketFlags : OptionSet<PacketFlags, std::uint8_t> {
    using OptionSet::OptionSet;
    static const PacketFlags sequenced;  // every data datagram
    static const PacketFlags ack;        // alone, on acknowledgements of reliable channels
};
inline constexpr PacketFlags PacketFlags::sequenced(0x01);
inline constexpr PacketFlags PacketFlags::ack(0x02);

inline constexpr std::size_t kPacketHeaderSize = 16;
inline constexpr std::size_t kPacketTagSize = platform::crypto::kAeadTagSize;
inline constexpr std::size_t kPacketOverhead = kPacketHeaderSize + kPacketTagSize;
inline constexpr std::size_t kMaxPacketPlaintext =
    static_cast<std::size_t>(core::Nimbrel::maxDatagramSize) - kPacketOverhead;  // 1168

struct PacketHeader {
    static constexpr std::size_t size = kPacketHeaderSize;

    Channel channel = Channel::control;
    PacketFlags flags;
    std::uint16_t sequence = 0;
    std::uint32_t sessionID = 0;
    std::uint64_t nonce = 0;

    std::array<std::uint8_t, kPacketHeaderSize> bytes() const;
    void writeTo(std::uint8_t* out) const;  // exactly 16 bytes
    // Looks at the first 16 bytes only; nothing for a short input, another version or no channel.
    static std::optional<PacketHeader> parse(core::ByteSpan bytes);

    bool operator==(const PacketHeader&) const = default;
};

// The AEAD nonce: four zero bytes, then the header's counter big-endian.
std::array<std::uint8_t, platform::crypto::kAeadNonceSize> deriveNonce(std::uint64_t nonce);

class PacketError : public std::exception {
  public:
    enum class Case : std::uint8_t {
        datagramTooShort,
        malformedHeader,
        authenticationFailed,
        plaintextTooLarge,
    };
    explicit PacketError(Case c) : kind(c) {}
    const char* what() const noexcept override;
    bool operator==(const PacketError& o) const { return kind == o.kind; }
    Case kind;
};

// Seals with one key, context set up once. Not safe for concurrent use: one per sending side.
class PacketSealer {
  public:
    explicit PacketSealer(std::span<const std::uint8_t, 32> key) : ctx_(key) {}

    // Writes header, ciphertext and tag into `datagram` and returns the datagram's length
    // (plaintext + 32). `datagram` must hold that many bytes; throws plaintextTooLarge past 1168.
    std::size_t seal(const PacketHeader& header, core::ByteSpan plaintext,
                     std::span<std::uint8_t> datagram);
    // The plaintext already stands at datagram[16, 16 + plaintextSize): encrypts it where it is.
    std::size_t sealInPlace(const PacketHeader& header, std::size_t plaintextSize,
                            std::span<std::uint8_t> datagram);

  private:
    platform::crypto::ChaChaPolyContext ctx_;
};

// Opens with one key, context set up once. Not safe for concurrent use: one per receiving side.
class PacketOpener {
  public:
    explicit PacketOpener(std::span<const std::uint8_t, 32> key) : ctx_(key) {}

    // Verifies and decrypts into `plaintext` (at least datagram.size() - 32 bytes; it may be
    // datagram.data() + 16 for in-place opening). Nothing is thrown: a refused datagram gives
    // nothing and, when asked, the reason.
    std::optional<PacketHeader> tryOpen(core::ByteSpan datagram, std::span<std::uint8_t> plaintext,
                                        PacketError::Case* reason = nullptr) noexcept;
    // As tryOpen, throwing PacketError.
    PacketHeader open(core::ByteSpan datagram, std::span<std::uint8_t> plaintext);

  private:
    platform::crypto::ChaChaPolyContext ctx_;
};

struct Packet {
    PacketHeader header;
    std::vector<std::uint8_t> plaintext;

    // The datagram bytes. A key that is not 32 bytes fails with the crypto layer's invalidKey.
    std::vector<std::uint8_t> seal(core::ByteSpan key) const;
    std::vector<std::uint8_t> seal(PacketSealer& sealer) const;
    // Any failure to verify, a wrong-sized key included, is authenticationFailed.
    static Packet open(core::ByteSpan datagram, core::ByteSpan key);
    static Packet open(core::ByteSpan datagram, PacketOpener& opener);

    bool operator==(const Packet&) const = default;
};

}  // namespace nimbrel::protocol

NIMBREL_OPTION_SET_HASH(nimbrel::protocol::PacketFlags)
