/*
 * Computes both sides of the pairing and the frames they send. The host's constructor builds the
 * offer; processOffer checks it against the typed phrase and answers with the client's keys and
 * proof; processResponse checks that proof and returns the host's own in the confirm frame, which
 * verifyConfirm checks. Each side derives the same key K from the ephemeral keys, the phrase and a
 * shared transcript. Ephemeral keys are drawn once, in the constructors, so verifyConfirm has to
 * run on the object that made the response, with the offer it saved.
 */
#include "protocol/pairing_exchange.hpp"

#include <algorithm>
#include <array>

#include "protocol/pairing_labels.hpp"
#include "protocol/pairing_phrase.hpp"

namespace nimbrel::protocol {

namespace crypto = platform::crypto;
using crypto::SecretKey32;

const char* PairingError::what() const noexcept {
    switch (kind) {
        case Case::phraseMismatch:
            return "PairingError.phraseMismatch";
        case Case::authenticationFailed:
            return "PairingError.authenticationFailed";
        case Case::invalidMessage:
            return "PairingError.invalidMessage";
        case Case::declined:
            return "PairingError.declined";
    }
    return "PairingError";
}

namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kMacLen = 32;
// The two body sizes leave out the leading type byte, so an offer frame is 65 bytes and a response
// at least 99; kConfirmLen counts both the type byte and the status byte.
constexpr std::size_t kOfferBody = 2 * kKeyLen;          // 64
constexpr std::size_t kResponseFixed = 3 * kKeyLen + 2;  // 98
constexpr std::size_t kConfirmLen = 2 + kMacLen;         // 34
constexpr std::size_t kTranscriptLen = 3 * kKeyLen;      // 96

[[noreturn]] void fail(PairingError::Case c) {
    throw PairingError(c);
}

// The caller must have checked that 32 bytes stand at offset.
PublicKey keyAt(core::ByteSpan bytes, std::size_t offset) {
    PublicKey k{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), kKeyLen, k.begin());
    return k;
}

// Both sides must fill this in the same order, whichever of them computes it; a swap on one side
// would give different keys and the proofs would fail. The client's static key is not part of it
// and enters through pairingHMAC.
struct Transcript {
    std::array<std::uint8_t, kTranscriptLen> bytes{};
    Transcript(const PublicKey& hostEphemeral, const PublicKey& clientEphemeral,
               const PublicKey& hostStatic) {
        std::copy(hostEphemeral.begin(), hostEphemeral.end(), bytes.begin());
        std::copy(clientEphemeral.begin(), clientEphemeral.end(), bytes.begin() + kKeyLen);
        std::copy(hostStatic.begin(), hostStatic.end(), bytes.begin() + 2 * kKeyLen);
    }
};

// salt = HMAC(salt label, phrase)
SecretKey32 phraseKey(std::string_view phrase) {
    return SecretKey32(
        crypto::hmacSha256(crypto::asBytes(pairing_labels::kSaltLabel), crypto::asBytes(phrase)));
}

SecretKey32 pairingDH(const PrivateKey& own, const PublicKey& other) {
    return crypto::x25519::sharedSecret(own, other);
}

// RFC 5869 HKDF-SHA256 with one 32-byte block of output.
SecretKey32 pairingHKDF(const SecretKey32& salt, const SecretKey32& shared,
                        const Transcript& transcript) {
    const SecretKey32 prk(crypto::hmacSha256(salt.raw(), shared.raw()));
    core::Bytes info;
    info.reserve(kTranscriptLen + pairing_labels::kInfoLabel.size() + 1);
    info.insert(info.end(), transcript.bytes.begin(), transcript.bytes.end());
    info.insert(info.end(), pairing_labels::kInfoLabel.begin(), pairing_labels::kInfoLabel.end());
    // The counter of HKDF's first block has to come last; there is no earlier block to put in
    // front.
    info.push_back(0x01);
    return SecretKey32(crypto::hmacSha256(prk.raw(), info));
}

// The input is 1 + 96 + 32 = 129 bytes. The label byte is all that differs between the client's
// proof and the host's, so the two label constants must stay distinct, or a side could be sent its
// own proof back.
crypto::Digest32 pairingHMAC(const SecretKey32& k, std::uint8_t label, const Transcript& t,
                             const PublicKey& clientStatic) {
    std::array<std::uint8_t, 1 + kTranscriptLen + kKeyLen> input{};
    input[0] = label;
    std::copy(t.bytes.begin(), t.bytes.end(), input.begin() + 1);
    std::copy(clientStatic.begin(), clientStatic.end(), input.begin() + 1 + kTranscriptLen);
    return crypto::hmacSha256(k.raw(), input);
}

// The phrase has to be in the form PairingPhrase::derive gives, because its bytes go into the HMAC
// as they are.
SecretKey32 deriveK(std::string_view phrase, const PrivateKey& ownEphemeral,
                    const PublicKey& otherEphemeral, const Transcript& transcript) {
    return pairingHKDF(phraseKey(phrase), pairingDH(ownEphemeral, otherEphemeral), transcript);
}

// Lengths first, then every byte pair without early exit.
bool macsMatch(core::ByteSpan a, core::ByteSpan b) {
    return crypto::constantTimeEqual(a, b);
}

std::string cutLabel(std::string label) {
    if (label.size() <= ClientPairingState::kMaxLabelBytes) return label;
    // label[end] is the first byte to go. With a three-byte character at 65533 to 65535, end steps
    // from 65535 back to the lead byte at 65533, and the whole character is dropped.
    std::size_t end = ClientPairingState::kMaxLabelBytes;
    // step back over continuation bytes so no character is split
    while (end > 0 && (static_cast<unsigned char>(label[end]) & 0xC0) == 0x80) --end;
    label.resize(end);
    return label;
}

}  // namespace

// --- host ------------------------------------------------------------------------------------

HostPairingState::HostPairingState(const PrivateKey& staticKey)
    : HostPairingState(staticKey, nullptr) {}

HostPairingState::HostPairingState(const PrivateKey& staticKey, detail::EphemeralKeySource source)
    : staticKey_(staticKey), ephemeralKey_(detail::drawEphemeral(source)) {
    const PublicKey ePub = crypto::x25519::publicKey(ephemeralKey_);
    const PublicKey sPub = crypto::x25519::publicKey(staticKey_);
    offerFrame_.reserve(1 + kOfferBody);
    offerFrame_.push_back(static_cast<std::uint8_t>(PairingFrameType::offer));
    offerFrame_.insert(offerFrame_.end(), ePub.begin(), ePub.end());
    offerFrame_.insert(offerFrame_.end(), sPub.begin(), sPub.end());
}

// Body offsets: client ephemeral key 0, client static key 32, proof 64, label length 96, label 98.
HostPairingState::ProcessResult HostPairingState::processResponse(core::ByteSpan frame) const {
    if (frame.empty() || frame[0] != static_cast<std::uint8_t>(PairingFrameType::response))
        fail(PairingError::Case::invalidMessage);
    const core::ByteSpan body = frame.subspan(1);
    if (body.size() < kResponseFixed) fail(PairingError::Case::invalidMessage);
    const PublicKey clientEphemeral = keyAt(body, 0);
    const PublicKey clientStatic = keyAt(body, kKeyLen);
    const core::ByteSpan receivedMac = body.subspan(2 * kKeyLen, kMacLen);
    const std::size_t labelLen = core::loadBE16(body.data() + 3 * kKeyLen);
    // The length comes from the frame, so it is checked before subspan relies on it: a label of 5
    // bytes needs a body of at least 103. Bytes after the label are ignored.
    if (body.size() < kResponseFixed + labelLen) fail(PairingError::Case::invalidMessage);
    const core::ByteSpan labelBytes = body.subspan(kResponseFixed, labelLen);

    const PublicKey hostStatic = crypto::x25519::publicKey(staticKey_);
    const PublicKey hostEphemeral = crypto::x25519::publicKey(ephemeralKey_);
    const Transcript transcript(hostEphemeral, clientEphemeral, hostStatic);
    const SecretKey32 k =
        deriveK(PairingPhrase::derive(hostStatic), ephemeralKey_, clientEphemeral, transcript);
    const auto clientMac =
        pairingHMAC(k, pairing_labels::kClientMacLabel, transcript, clientStatic);
    // Checked before the host's proof is computed, so a client without K gets no confirm frame.
    if (!macsMatch(receivedMac, clientMac)) fail(PairingError::Case::authenticationFailed);
    const auto hostMac = pairingHMAC(k, pairing_labels::kHostMacLabel, transcript, clientStatic);

    ProcessResult result;
    result.clientPublicKey = clientStatic;
    // Bad text does not stop the pairing, but it is replaced, since PairedDeviceStore::encode
    // would refuse a list that contains it.
    result.label = core::isValidUTF8(labelBytes) ? std::string(labelBytes.begin(), labelBytes.end())
                                                 : std::string("Unknown");
    result.confirmFrame.reserve(kConfirmLen);
    result.confirmFrame.push_back(static_cast<std::uint8_t>(PairingFrameType::confirm));
    result.confirmFrame.push_back(0);
    result.confirmFrame.insert(result.confirmFrame.end(), hostMac.begin(), hostMac.end());
    return result;
}

// --- client ----------------------------------------------------------------------------------

ClientPairingState::ClientPairingState(const PrivateKey& staticKey, std::string_view phrase,
                                       std::string deviceLabel)
    : ClientPairingState(staticKey, phrase, std::move(deviceLabel), nullptr) {}

// A phrase that cannot be normalised does not fail here; processOffer reports it as
// phraseMismatch.
ClientPairingState::ClientPairingState(const PrivateKey& staticKey, std::string_view phrase,
                                       std::string deviceLabel, detail::EphemeralKeySource source)
    : staticKey_(staticKey),
      ephemeralKey_(detail::drawEphemeral(source)),
      phrase_(PairingPhrase::normalize(phrase)),
      deviceLabel_(cutLabel(std::move(deviceLabel))) {}

ClientPairingState::ProcessOfferResult ClientPairingState::processOffer(
    core::ByteSpan frame) const {
    if (frame.empty() || frame[0] != static_cast<std::uint8_t>(PairingFrameType::offer))
        fail(PairingError::Case::invalidMessage);
    const core::ByteSpan body = frame.subspan(1);
    if (body.size() < kOfferBody) fail(PairingError::Case::invalidMessage);
    const PublicKey hostEphemeral = keyAt(body, 0);
    const PublicKey hostStatic = keyAt(body, kKeyLen);
    // The phrase follows from the host's static key, so an offer whose key gives another phrase is
    // refused before anything is answered. The empty case must be tested first, as reading an
    // empty optional is undefined.
    if (!phrase_ || *phrase_ != PairingPhrase::derive(hostStatic))
        fail(PairingError::Case::phraseMismatch);

    const PublicKey clientEphemeral = crypto::x25519::publicKey(ephemeralKey_);
    const PublicKey clientStatic = crypto::x25519::publicKey(staticKey_);
    const Transcript transcript(hostEphemeral, clientEphemeral, hostStatic);
    const SecretKey32 k = deriveK(*phrase_, ephemeralKey_, hostEphemeral, transcript);
    const auto clientMac =
        pairingHMAC(k, pairing_labels::kClientMacLabel, transcript, clientStatic);

    core::ByteWriter w;
    w.reserve(1 + kResponseFixed + deviceLabel_.size());
    w.u8(static_cast<std::uint8_t>(PairingFrameType::response));
    w.bytes(clientEphemeral);
    w.bytes(clientStatic);
    w.bytes(clientMac);
    // cutLabel has kept the size within 65535, so the cast loses nothing.
    w.u16(static_cast<std::uint16_t>(deviceLabel_.size()));
    w.bytes(std::string_view(deviceLabel_));
    // The host key has only been matched to the phrase so far; that the host holds K is shown
    // later, by verifyConfirm. The offer is copied because frame does not own its bytes.
    return {w.take(), hostStatic, core::Bytes(frame.begin(), frame.end())};
}

void ClientPairingState::verifyConfirm(core::ByteSpan frame, core::ByteSpan savedOffer) const {
    if (frame.size() < 2 || frame[0] != static_cast<std::uint8_t>(PairingFrameType::confirm))
        fail(PairingError::Case::invalidMessage);
    // The status is read before the full length is required, because a decline is just two bytes,
    // {3, 1}, and would otherwise be reported as invalidMessage.
    if (frame[1] != 0) fail(PairingError::Case::declined);
    if (frame.size() < kConfirmLen) fail(PairingError::Case::invalidMessage);
    const core::ByteSpan receivedMac = frame.subspan(2, kMacLen);
    // The empty case comes first: size() - 1 would wrap to a huge value for it and pass the length
    // test.
    if (savedOffer.empty() || savedOffer.size() - 1 < kOfferBody)
        fail(PairingError::Case::invalidMessage);
    const core::ByteSpan offer = savedOffer.subspan(1);
    const PublicKey hostEphemeral = keyAt(offer, 0);
    const PublicKey hostStatic = keyAt(offer, kKeyLen);
    // The saved offer passed processOffer; a phrase that does not fit it cannot derive K.
    if (!phrase_) fail(PairingError::Case::authenticationFailed);

    const PublicKey clientEphemeral = crypto::x25519::publicKey(ephemeralKey_);
    const PublicKey clientStatic = crypto::x25519::publicKey(staticKey_);
    const Transcript transcript(hostEphemeral, clientEphemeral, hostStatic);
    // processOffer does not keep K; the same keys, phrase and saved offer give it again.
    const SecretKey32 k = deriveK(*phrase_, ephemeralKey_, hostEphemeral, transcript);
    const auto hostMac = pairingHMAC(k, pairing_labels::kHostMacLabel, transcript, clientStatic);
    if (!macsMatch(receivedMac, hostMac)) fail(PairingError::Case::authenticationFailed);
}

}  // namespace nimbrel::protocol
