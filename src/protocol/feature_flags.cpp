/*
 * Settles a session: the host intersects the feature bits, the client takes over the result.
 */
#include "protocol/feature_flags.hpp"

#include "core/constants.hpp"

namespace nimbrel::protocol::SessionNegotiation {

NegotiationResult hostSide(const ClientProfile& hello, FeatureFlags supports) {
    // Announced 0x43 against supported 0x3F leaves 0x03.
    return {core::Nimbrel::protocolVersion, FeatureFlags(hello.featureBits & supports.rawValue),
            hello.protocolVersion == core::Nimbrel::protocolVersion};
}

NegotiationResult clientSide(const HostProfile& welcome) {
    return {core::Nimbrel::protocolVersion, FeatureFlags(welcome.featureBits),
            welcome.protocolVersion == core::Nimbrel::protocolVersion};
}

}  // namespace nimbrel::protocol::SessionNegotiation
