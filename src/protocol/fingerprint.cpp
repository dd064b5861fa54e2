/*
 * Hashes the key bytes with SHA-256, then hex-encodes the digest.
 */
#include "protocol/fingerprint.hpp"

#include "platform/crypto/crypto.hpp"

namespace nimbrel::protocol {

std::string makeFingerprint(core::ByteSpan publicKey) {
    return core::toHex(platform::crypto::sha256(publicKey));
}

}  // namespace nimbrel::protocol
