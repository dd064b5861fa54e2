#pragma once
// The result of a Noise IK handshake: one transport key per direction and the handshake hash,
// plus a simple transport framing (8-byte little-endian counter, ciphertext, tag).
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "core/bytes.hpp"
#include "platform/crypto/crypto.hpp"

namespace nimbrel::protocol {

// Curve25519 key-agreement keys in their 32-byte raw forms.
using PrivateKey = platform::crypto::SecretKey32;
using PublicKey = platform::crypto::Key32;

class NoiseError : public std::exception {
  public:
    enum class Case : std::uint8_t {
        unknownStaticKey,
        authenticationFailed,
        invalidMessage,
        unexpectedMessage,
        nonceExhausted,
    };
    explicit NoiseError(Case c) : kind(c) {}
    const char* what() const noexcept override;
    bool operator==(const NoiseError& o) const { return kind == o.kind; }
    Case kind;
};

struct NoiseSession {
    platform::crypto::SecretKey32 sendKey;
    platform::crypto::SecretKey32 receiveKey;
    std::array<std::uint8_t, 32> handshakeHash{};
    std::uint64_t sendNonce = 0;
    std::optional<std::uint64_t> lastReceiveNonce;

    // Counter (8 bytes LE) + ciphertext + tag: plaintext size + 24 bytes.
    core::Bytes encrypt(core::ByteSpan plaintext);
    // Counters must rise strictly; there is no window for reordering.
    core::Bytes decrypt(core::ByteSpan message);
};

namespace detail {
// The nonce of the Noise ChaChaPoly cipher: four zero bytes, then the counter little-endian.
std::array<std::uint8_t, 12> noiseCipherNonce(std::uint64_t n);

// Supplies ephemeral private keys. Production code never passes one: the handshake and the
// pairing exchange then draw fresh keys from the secure random source. Tests use it to replay
// published vectors.
using EphemeralKeySource = std::function<PrivateKey()>;
PrivateKey drawEphemeral(const EphemeralKeySource& source);
}  // namespace detail

}  // namespace nimbrel::protocol
