#pragma once
// Noise_IK_25519_ChaChaPoly_SHA256 (Noise revision 34), both roles. Message 1 (initiator ->
// responder) carries e, es, s, ss and a payload; message 2 carries e, ee, se and a payload.
// The responder admits only initiator static keys from its authorised set.
//
// A step that fails after it has begun to change the handshake state leaves the object failed:
// every later message operation gives `unexpectedMessage`. Ephemeral keys and the chaining key
// are wiped as soon as the handshake ends, successfully or not.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "protocol/noise_session.hpp"

namespace nimbrel::protocol {

inline constexpr char kProtocolName[] = "Noise_IK_25519_ChaChaPoly_SHA256";

namespace detail {
// The symmetric state of the Noise framework (h, ck, k, n).
class SymState {
  public:
    SymState();
    ~SymState();
    SymState(const SymState&) = delete;
    SymState& operator=(const SymState&) = delete;

    void mixHash(core::ByteSpan data);
    void mixKey(core::ByteSpan inputKeyMaterial);
    core::Bytes encryptAndHash(core::ByteSpan plaintext);
    core::Bytes decryptAndHash(core::ByteSpan ciphertext);
    // (k1, k2) from the chaining key; afterwards the chaining material is wiped.
    std::pair<platform::crypto::SecretKey32, platform::crypto::SecretKey32> split();
    void wipe();

    const std::array<std::uint8_t, 32>& h() const { return h_; }

  private:
    std::array<std::uint8_t, 32> h_{};
    platform::crypto::SecretKey32 ck_;
    std::optional<platform::crypto::SecretKey32> k_;
    std::uint64_t n_ = 0;
};
}  // namespace detail

class NoiseInitiator {
  public:
    enum class Phase : std::uint8_t { initial, awaitingMessage2, done, failed };

    NoiseInitiator(const PrivateKey& staticKey, const PublicKey& remoteStaticKey,
                   core::ByteSpan prologue = {});
    // Test-only: ephemeral keys come from `source` instead of the random source.
    NoiseInitiator(const PrivateKey& staticKey, const PublicKey& remoteStaticKey,
                   core::ByteSpan prologue, detail::EphemeralKeySource source);
    ~NoiseInitiator();
    NoiseInitiator(const NoiseInitiator&) = delete;
    NoiseInitiator& operator=(const NoiseInitiator&) = delete;

    core::Bytes writeMessage1(core::ByteSpan payload = {});

    struct Message2Result {
        core::Bytes payload;
        NoiseSession session;
    };
    Message2Result readMessage2(core::ByteSpan message);

    Phase phase() const { return phase_; }

  private:
    detail::SymState state_;
    PrivateKey s_;
    PublicKey rs_;
    std::optional<PrivateKey> e_;
    Phase phase_ = Phase::initial;
    detail::EphemeralKeySource ephemeralSource_;
};

class NoiseResponder {
  public:
    enum class Phase : std::uint8_t { initial, awaitingWriteMessage2, done, failed };

    NoiseResponder(const PrivateKey& staticKey, std::span<const PublicKey> authorizedKeys,
                   core::ByteSpan prologue = {});
    // Test-only: ephemeral keys come from `source` instead of the random source.
    NoiseResponder(const PrivateKey& staticKey, std::span<const PublicKey> authorizedKeys,
                   core::ByteSpan prologue, detail::EphemeralKeySource source);
    ~NoiseResponder();
    NoiseResponder(const NoiseResponder&) = delete;
    NoiseResponder& operator=(const NoiseResponder&) = delete;

    // Returns the initiator's payload. On success the initiator's static key is known.
    core::Bytes readMessage1(core::ByteSpan message);

    struct Message2Result {
        core::Bytes message;
        NoiseSession session;
    };
    Message2Result writeMessage2(core::ByteSpan payload = {});

    // The initiator static key that message 1 authenticated and the authorised set admitted;
    // empty before a successful readMessage1. Callers compare it with the key that knocked.
    const std::optional<PublicKey>& remoteStaticKey() const { return rsI_; }
    Phase phase() const { return phase_; }

  private:
    detail::SymState state_;
    PrivateKey s_;
    std::vector<PublicKey> authorizedKeys_;
    std::optional<PublicKey> re_;
    std::optional<PublicKey> rsI_;
    Phase phase_ = Phase::initial;
    detail::EphemeralKeySource ephemeralSource_;
};

}  // namespace nimbrel::protocol
