/*
 * Runs both roles of the two-message handshake over one running symmetric state: public values and
 * ciphertexts go into the hash h, and shared secrets go into the chaining key. The initiator calls
 * writeMessage1 then readMessage2, the responder readMessage1 then writeMessage2, and a phase
 * check refuses any other order. Both roles must mix the same values in the same order, because h
 * is the associated data of each sealed field and a difference appears as a failed tag. At the end
 * the chaining key is split into two transport keys, which the roles assign crosswise.
 */
#include "protocol/noise_handshake.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace nimbrel::protocol {

namespace crypto = platform::crypto;
using crypto::SecretKey32;

namespace {

constexpr std::size_t kDhLen = 32;
constexpr std::size_t kTagLen = crypto::kAeadTagSize;
constexpr std::size_t kMessage1Min = kDhLen + kDhLen + kTagLen + kTagLen;  // 96
constexpr std::size_t kMessage2Min = kDhLen + kTagLen;                     // 48

[[noreturn]] void fail(NoiseError::Case c) {
    throw NoiseError(c);
}

// The framework's HKDF with two outputs over HMAC-SHA256.
std::pair<SecretKey32, SecretKey32> noiseHKDF2(const SecretKey32& ck, core::ByteSpan input) {
    // The chaining key is the HMAC key and the input is the message. The first output is then
    // HMAC(temp, 0x01) and the second is HMAC(temp, first output followed by 0x02).
    SecretKey32 temp(crypto::hmacSha256(ck.raw(), input));
    const std::uint8_t one = 0x01;
    SecretKey32 out1(crypto::hmacSha256(temp.raw(), {&one, 1}));
    std::array<std::uint8_t, 33> second{};
    std::memcpy(second.data(), out1.data(), 32);
    second[32] = 0x02;
    SecretKey32 out2(crypto::hmacSha256(temp.raw(), second));
    // This buffer holds a copy of the first output, which becomes a chaining or transport key, so
    // it is wiped before returning.
    crypto::secureWipe(second);
    return {out1, out2};
}

// The two roles reach the same secret from opposite halves: for es the initiator passes (e, rs)
// and the responder (s, re).
SecretKey32 x25519(const SecretKey32& priv, const PublicKey& pub) {
    return crypto::x25519::sharedSecret(priv, pub);
}

// Needs at least 32 bytes and ignores what follows; callers check the length first.
PublicKey readKey(core::ByteSpan bytes) {
    PublicKey k{};
    std::copy_n(bytes.begin(), k.size(), k.begin());
    return k;
}

// The counters keep their defaults, so sending starts at 0 and the first received counter may have
// any value.
NoiseSession makeSession(SecretKey32 send, SecretKey32 receive,
                         const std::array<std::uint8_t, 32>& h) {
    NoiseSession session;
    session.sendKey = send;
    session.receiveKey = receive;
    session.handshakeHash = h;
    return session;
}

}  // namespace

namespace detail {

// The 32 characters of the name fill h exactly, and the chaining key starts from the same bytes.
// sizeof also counts the terminating zero, hence the minus 1.
SymState::SymState() {
    static_assert(sizeof(kProtocolName) - 1 == 32, "protocol name is used unhashed");
    std::memcpy(h_.data(), kProtocolName, 32);
    std::memcpy(ck_.raw().data(), kProtocolName, 32);
}

SymState::~SymState() {
    wipe();
}

// Leaves h_ alone, since the session is built from it after split has wiped the rest. With k_
// empty, encryptAndHash passes plaintext through, so callers must also leave the active phase when
// they wipe.
void SymState::wipe() {
    crypto::secureWipe(ck_.raw());
    k_.reset();  // SecretKey32 wipes itself
    n_ = 0;
}

// h becomes SHA-256(h followed by data). Even empty data changes h, so both sides must mix an
// empty prologue too.
void SymState::mixHash(core::ByteSpan data) {
    crypto::Sha256 sha;
    sha.update(h_);
    sha.update(data);
    h_ = sha.finalize();
}

// Each secret replaces both keys, and the counter restarts because the cipher key is new. In
// message 1 the static key is sealed with n = 0 under the es key, and the payload again with n = 0
// under the ss key.
void SymState::mixKey(core::ByteSpan inputKeyMaterial) {
    auto [ck, temp] = noiseHKDF2(ck_, inputKeyMaterial);
    ck_ = ck;
    k_ = temp;
    n_ = 0;
}

core::Bytes SymState::encryptAndHash(core::ByteSpan plaintext) {
    core::Bytes out;
    if (!k_) {
        out.assign(plaintext.begin(), plaintext.end());
    } else {
        // The highest counter value is refused before use, so n_ cannot wrap round and repeat a
        // nonce.
        if (n_ == std::numeric_limits<std::uint64_t>::max()) fail(NoiseError::Case::nonceExhausted);
        out = crypto::chachaPolySeal(k_->raw(), noiseCipherNonce(n_), h_, plaintext);
        ++n_;
    }
    // Must follow the seal: the associated data is h as it was before this ciphertext, which is
    // also what the receiver has when it opens the field.
    mixHash(out);
    return out;
}

core::Bytes SymState::decryptAndHash(core::ByteSpan ciphertext) {
    core::Bytes out;
    if (!k_) {
        out.assign(ciphertext.begin(), ciphertext.end());
    } else {
        // A bare tag of 16 bytes is valid and opens to an empty plaintext.
        if (ciphertext.size() < kTagLen) fail(NoiseError::Case::invalidMessage);
        if (n_ == std::numeric_limits<std::uint64_t>::max()) fail(NoiseError::Case::nonceExhausted);
        auto opened = crypto::chachaPolyOpen(k_->raw(), noiseCipherNonce(n_), h_, ciphertext);
        if (!opened) fail(NoiseError::Case::authenticationFailed);  // h and n stay as they were
        out = std::move(*opened);
        ++n_;
    }
    // Mixes the ciphertext, not the plaintext, to match what encryptAndHash mixed on the other
    // side.
    mixHash(ciphertext);
    return out;
}

std::pair<SecretKey32, SecretKey32> SymState::split() {
    auto keys = noiseHKDF2(ck_, {});
    wipe();
    return keys;
}

}  // namespace detail

// --- initiator -------------------------------------------------------------------------------

NoiseInitiator::NoiseInitiator(const PrivateKey& staticKey, const PublicKey& remoteStaticKey,
                               core::ByteSpan prologue)
    : NoiseInitiator(staticKey, remoteStaticKey, prologue, nullptr) {}

// The responder's static key is mixed in before any message, so a wrong remoteStaticKey or a
// different prologue makes message 1 fail to open at the responder.
NoiseInitiator::NoiseInitiator(const PrivateKey& staticKey, const PublicKey& remoteStaticKey,
                               core::ByteSpan prologue, detail::EphemeralKeySource source)
    : s_(staticKey), rs_(remoteStaticKey), ephemeralSource_(std::move(source)) {
    state_.mixHash(prologue);
    state_.mixHash(rs_);
}

NoiseInitiator::~NoiseInitiator() = default;

core::Bytes NoiseInitiator::writeMessage1(core::ByteSpan payload) {
    // Checked outside the try block, so a call out of turn does not disturb a handshake that is
    // under way.
    if (phase_ != Phase::initial) fail(NoiseError::Case::unexpectedMessage);
    try {
        // Kept as a member because readMessage2 needs the same ephemeral key for ee.
        e_ = detail::drawEphemeral(ephemeralSource_);
        const PublicKey ePub = crypto::x25519::publicKey(*e_);
        core::Bytes message;
        // A 10-byte payload gives 106 bytes: 32 for e, 48 for the sealed static key and 26 for the
        // sealed payload.
        message.reserve(kMessage1Min + payload.size());
        // e
        message.insert(message.end(), ePub.begin(), ePub.end());
        state_.mixHash(ePub);
        // es
        state_.mixKey(x25519(*e_, rs_).raw());
        // s
        const PublicKey sPub = crypto::x25519::publicKey(s_);
        const core::Bytes sealedStatic = state_.encryptAndHash(sPub);
        message.insert(message.end(), sealedStatic.begin(), sealedStatic.end());
        // ss
        state_.mixKey(x25519(s_, rs_).raw());
        const core::Bytes sealedPayload = state_.encryptAndHash(payload);
        message.insert(message.end(), sealedPayload.begin(), sealedPayload.end());
        phase_ = Phase::awaitingMessage2;
        return message;
    } catch (...) {
        phase_ = Phase::failed;
        e_.reset();
        state_.wipe();
        throw;
    }
}

NoiseInitiator::Message2Result NoiseInitiator::readMessage2(core::ByteSpan message) {
    if (phase_ != Phase::awaitingMessage2 || !e_) fail(NoiseError::Case::unexpectedMessage);
    // A short message is refused before the state changes, so the initiator can still read a
    // proper message 2 afterwards.
    if (message.size() < kMessage2Min) fail(NoiseError::Case::invalidMessage);
    try {
        // e
        const PublicKey re = readKey(message.first(kDhLen));
        state_.mixHash(re);
        // ee
        state_.mixKey(x25519(*e_, re).raw());
        // se
        state_.mixKey(x25519(s_, re).raw());
        // This is the first tag check of message 2; it fails unless both ee and se agree on the
        // two sides.
        core::Bytes payload = state_.decryptAndHash(message.subspan(kDhLen));
        auto [k1, k2] = state_.split();
        e_.reset();
        phase_ = Phase::done;
        // The initiator sends with k1 and receives with k2. h() is still valid here because split
        // does not clear it.
        return {std::move(payload), makeSession(k1, k2, state_.h())};
    } catch (...) {
        phase_ = Phase::failed;
        e_.reset();
        state_.wipe();
        throw;
    }
}

// --- responder -------------------------------------------------------------------------------

NoiseResponder::NoiseResponder(const PrivateKey& staticKey,
                               std::span<const PublicKey> authorizedKeys, core::ByteSpan prologue)
    : NoiseResponder(staticKey, authorizedKeys, prologue, nullptr) {}

// The authorised keys are copied, so later changes to the caller's list do not affect this
// handshake. An empty list admits nobody.
NoiseResponder::NoiseResponder(const PrivateKey& staticKey,
                               std::span<const PublicKey> authorizedKeys, core::ByteSpan prologue,
                               detail::EphemeralKeySource source)
    : s_(staticKey),
      authorizedKeys_(authorizedKeys.begin(), authorizedKeys.end()),
      ephemeralSource_(std::move(source)) {
    state_.mixHash(prologue);
    state_.mixHash(crypto::x25519::publicKey(s_));
}

NoiseResponder::~NoiseResponder() = default;

core::Bytes NoiseResponder::readMessage1(core::ByteSpan message) {
    if (phase_ != Phase::initial) fail(NoiseError::Case::unexpectedMessage);
    if (message.size() < kMessage1Min) fail(NoiseError::Case::invalidMessage);
    try {
        // e
        const PublicKey re = readKey(message.first(kDhLen));
        state_.mixHash(re);
        // es
        state_.mixKey(x25519(s_, re).raw());
        // s
        const core::Bytes rs = state_.decryptAndHash(message.subspan(kDhLen, kDhLen + kTagLen));
        if (rs.size() != kDhLen) fail(NoiseError::Case::invalidMessage);
        const PublicKey rsKey = readKey(rs);
        // The initiator's key is readable only after decryption, so the lookup comes here. A key
        // that is not listed ends the handshake before ss is computed.
        if (std::find(authorizedKeys_.begin(), authorizedKeys_.end(), rsKey) ==
            authorizedKeys_.end())
            fail(NoiseError::Case::unknownStaticKey);
        // ss
        state_.mixKey(x25519(s_, rsKey).raw());
        core::Bytes payload = state_.decryptAndHash(message.subspan(kDhLen + kDhLen + kTagLen));
        // Stored only once the payload has opened under the ss key, which shows that the sender
        // holds the private half of rsKey. Until then remoteStaticKey() stays empty.
        re_ = re;
        rsI_ = rsKey;
        phase_ = Phase::awaitingWriteMessage2;
        return payload;
    } catch (...) {
        phase_ = Phase::failed;
        state_.wipe();
        throw;
    }
}

NoiseResponder::Message2Result NoiseResponder::writeMessage2(core::ByteSpan payload) {
    if (phase_ != Phase::awaitingWriteMessage2 || !re_ || !rsI_)
        fail(NoiseError::Case::unexpectedMessage);
    try {
        // A local is enough, since ee and se are both computed within this call.
        const PrivateKey e = detail::drawEphemeral(ephemeralSource_);
        const PublicKey ePub = crypto::x25519::publicKey(e);
        core::Bytes message;
        message.reserve(kMessage2Min + payload.size());
        // e
        message.insert(message.end(), ePub.begin(), ePub.end());
        state_.mixHash(ePub);
        // ee
        state_.mixKey(x25519(e, *re_).raw());
        // se
        state_.mixKey(x25519(e, *rsI_).raw());
        const core::Bytes sealed = state_.encryptAndHash(payload);
        message.insert(message.end(), sealed.begin(), sealed.end());
        auto [k1, k2] = state_.split();
        phase_ = Phase::done;
        // The key order is the reverse of the initiator's: what one side sends with, the other
        // receives with.
        return {std::move(message), makeSession(k2, k1, state_.h())};
    } catch (...) {
        phase_ = Phase::failed;
        state_.wipe();
        throw;
    }
}

}  // namespace nimbrel::protocol
