#pragma once
// The four-frame pairing exchange: offer (host), response (client), confirm or decline (host),
// acknowledgement (client). Both sides prove they hold the key K derived from a fresh X25519
// agreement of two ephemeral keys and the pairing phrase; both static keys are bound into the
// proofs. Pure computations on byte strings: the carriers (TCP, relay) live elsewhere.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "protocol/noise_session.hpp"

namespace nimbrel::protocol {

enum class PairingFrameType : std::uint8_t { offer = 1, response = 2, confirm = 3, ack = 4 };

class PairingError : public std::exception {
  public:
    enum class Case : std::uint8_t {
        phraseMismatch,
        authenticationFailed,
        invalidMessage,
        declined
    };
    explicit PairingError(Case c) : kind(c) {}
    const char* what() const noexcept override;
    bool operator==(const PairingError& o) const { return kind == o.kind; }
    Case kind;
};

class HostPairingState {
  public:
    struct ProcessResult {
        PublicKey clientPublicKey{};
        std::string label;  // "Unknown" when the client's label is not UTF-8
        core::Bytes confirmFrame;
    };

    explicit HostPairingState(const PrivateKey& staticKey);
    HostPairingState(const PrivateKey& staticKey, detail::EphemeralKeySource source);

    // The same 65 bytes every time: type, host ephemeral public key, host static public key.
    const core::Bytes& offerFrame() const { return offerFrame_; }
    ProcessResult processResponse(core::ByteSpan frame) const;
    static core::Bytes declineFrame() { return {3, 1}; }

  private:
    PrivateKey staticKey_;
    PrivateKey ephemeralKey_;
    core::Bytes offerFrame_;
};

class ClientPairingState {
  public:
    struct ProcessOfferResult {
        core::Bytes responseFrame;
        PublicKey hostStaticKey{};
        core::Bytes savedOffer;  // the offer exactly as received, for verifyConfirm
    };

    // Device labels longer than the 16-bit length field are cut at a character boundary.
    static constexpr std::size_t kMaxLabelBytes = 65535;

    ClientPairingState(const PrivateKey& staticKey, std::string_view phrase,
                       std::string deviceLabel);
    ClientPairingState(const PrivateKey& staticKey, std::string_view phrase,
                       std::string deviceLabel, detail::EphemeralKeySource source);

    ProcessOfferResult processOffer(core::ByteSpan frame) const;
    void verifyConfirm(core::ByteSpan frame, core::ByteSpan savedOffer) const;
    static core::Bytes ackFrame() { return {4, 0}; }

  private:
    PrivateKey staticKey_;
    PrivateKey ephemeralKey_;
    std::optional<std::string> phrase_;  // normalised; empty when the typed text was not UTF-8
    std::string deviceLabel_;
};

}  // namespace nimbrel::protocol
