/*
 * Seals and opens transport messages with the keys a handshake produced, and supplies the nonce
 * layout and ephemeral key draw that the handshake uses. encrypt puts its counter in front of the
 * ciphertext and decrypt builds the nonce from it, so lost messages do not break the session. Both
 * advance their counter only after the cipher call has succeeded.
 */
#include "protocol/noise_session.hpp"

#include <limits>

namespace nimbrel::protocol {

namespace crypto = platform::crypto;

const char* NoiseError::what() const noexcept {
    switch (kind) {
        case Case::unknownStaticKey:
            return "NoiseError.unknownStaticKey";
        case Case::authenticationFailed:
            return "NoiseError.authenticationFailed";
        case Case::invalidMessage:
            return "NoiseError.invalidMessage";
        case Case::unexpectedMessage:
            return "NoiseError.unexpectedMessage";
        case Case::nonceExhausted:
            return "NoiseError.nonceExhausted";
    }
    return "NoiseError";
}

namespace detail {
// Little-endian, unlike deriveNonce for packets, so the two are not interchangeable.
std::array<std::uint8_t, 12> noiseCipherNonce(std::uint64_t n) {
    std::array<std::uint8_t, 12> nonce{};
    core::storeLE64(nonce.data() + 4, n);
    return nonce;
}

PrivateKey drawEphemeral(const EphemeralKeySource& source) {
    return source ? source() : crypto::x25519::generatePrivateKey();
}
}  // namespace detail

core::Bytes NoiseSession::encrypt(core::ByteSpan plaintext) {
    // Stopping at the highest value keeps the increment below from wrapping to 0 and reusing a
    // nonce.
    if (sendNonce == std::numeric_limits<std::uint64_t>::max())
        throw NoiseError(NoiseError::Case::nonceExhausted);
    const auto nonce = detail::noiseCipherNonce(sendNonce);
    core::Bytes out(8 + plaintext.size() + crypto::kAeadTagSize);
    core::storeLE64(out.data(), sendNonce);
    crypto::ChaChaPolyContext ctx(sendKey.raw());
    ctx.seal(nonce, {}, plaintext, out.data() + 8);
    ++sendNonce;
    return out;
}

core::Bytes NoiseSession::decrypt(core::ByteSpan message) {
    if (message.size() < 8 + crypto::kAeadTagSize)
        throw NoiseError(NoiseError::Case::invalidMessage);
    const std::uint64_t counter = core::loadLE64(message.data());
    // After counter 5, counter 7 is accepted and a late 6 is then refused.
    if (lastReceiveNonce && counter <= *lastReceiveNonce)
        throw NoiseError(NoiseError::Case::authenticationFailed);
    const auto nonce = detail::noiseCipherNonce(counter);
    const core::ByteSpan sealed = message.subspan(8);
    const std::size_t size = sealed.size() - crypto::kAeadTagSize;
    core::Bytes out(size + 1);  // never a null output pointer, even for an empty plaintext
    crypto::ChaChaPolyContext ctx(receiveKey.raw());
    if (!ctx.open(nonce, {}, sealed, out.data()))
        throw NoiseError(NoiseError::Case::authenticationFailed);
    out.resize(size);
    // Recorded only after the tag has verified, so a forged high counter cannot block later
    // genuine messages.
    lastReceiveNonce = counter;
    return out;
}

}  // namespace nimbrel::protocol
