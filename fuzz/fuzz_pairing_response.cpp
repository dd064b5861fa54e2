// The host's check of a client's pairing response, on arbitrary bytes, with fixed host keys and so
// a fixed phrase. It may refuse (invalidMessage, authenticationFailed, or the X25519 refusal of a
// low-order key) and nothing else; what it accepts must be a well-formed response, and its confirm
// must satisfy the client whose keys the response carries.
#include <cstdlib>

#include "protocol/pairing_exchange.hpp"
#include "protocol/pairing_phrase.hpp"

using namespace nimbrel;
using namespace nimbrel::protocol;
namespace crypto = nimbrel::platform::crypto;

namespace {

PrivateKey fixedKey(std::uint8_t fill) {
    crypto::Key32 raw;
    raw.fill(fill);
    return PrivateKey(raw);
}

const PrivateKey kHostStatic = fixedKey(0x11);
const PrivateKey kHostEphemeral = fixedKey(0x22);
// The keys of the client that made the seed responses.
const PrivateKey kClientStatic = fixedKey(0x33);
const PrivateKey kClientEphemeral = fixedKey(0x44);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const HostPairingState host(kHostStatic, [] { return kHostEphemeral; });
    const core::ByteSpan frame(data, size);

    HostPairingState::ProcessResult result;
    try {
        result = host.processResponse(frame);
    } catch (const PairingError& e) {
        if (e.kind != PairingError::Case::invalidMessage &&
            e.kind != PairingError::Case::authenticationFailed)
            std::abort();
        return 0;
    } catch (const crypto::CryptoError& e) {
        if (e.code != crypto::CryptoError::Code::allZeroSharedSecret) std::abort();
        return 0;
    }

    if (size < 99 || data[0] != 2) std::abort();
    const std::size_t labelLen = core::loadBE16(data + 97);
    if (size < 99 + labelLen) std::abort();
    if (!std::equal(result.clientPublicKey.begin(), result.clientPublicKey.end(), data + 33))
        std::abort();
    const core::ByteSpan labelBytes(data + 99, labelLen);
    const std::string want = core::isValidUTF8(labelBytes)
                                 ? std::string(labelBytes.begin(), labelBytes.end())
                                 : std::string("Unknown");
    if (result.label != want) std::abort();
    if (result.confirmFrame.size() != 34 || result.confirmFrame[0] != 3 ||
        result.confirmFrame[1] != 0)
        std::abort();

    const auto clientEphemeralPub = crypto::x25519::publicKey(kClientEphemeral);
    const auto clientStaticPub = crypto::x25519::publicKey(kClientStatic);
    if (std::equal(clientEphemeralPub.begin(), clientEphemeralPub.end(), data + 1) &&
        std::equal(clientStaticPub.begin(), clientStaticPub.end(), data + 33)) {
        const ClientPairingState client(
            kClientStatic, PairingPhrase::derive(crypto::x25519::publicKey(kHostStatic)), "",
            [] { return kClientEphemeral; });
        client.verifyConfirm(result.confirmFrame, host.offerFrame());  // throws: a crash
    }
    return 0;
}
