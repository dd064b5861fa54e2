/*
 * Searches the paired keys for a client's key, telling an empty list apart from a key that is not
 * in it.
 */
#include "protocol/peer_authorization.hpp"

#include <algorithm>

namespace nimbrel::protocol::PeerAuthorization {

Decision decide(core::ByteSpan clientKeyBytes, std::span<const PublicKey> authorized) {
    if (authorized.empty()) return Decision::noPairedDevices;
    for (const PublicKey& key : authorized) {
        // Length first: std::equal reads key.size() bytes from the client span.
        if (clientKeyBytes.size() == key.size() &&
            std::equal(key.begin(), key.end(), clientKeyBytes.begin()))
            return Decision::authorized;
    }
    return Decision::unpairedKey;
}

}  // namespace nimbrel::protocol::PeerAuthorization
