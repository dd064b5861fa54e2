#pragma once
// The sides of a WAN test: a party with a fresh static key and the fingerprint the relay knows it
// by, and the ICE settings every WAN suite gathers with (relay candidates from the TURN server the
// relay names).
#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/noise_session.hpp"
#include "transport/wan/ice_agent.hpp"
#include "transport/wan/ice_relay.hpp"

namespace nimbrel::testsupport {

// A host or a client: its key pair and its fingerprint (hex of the public key's SHA-256), worked
// out here rather than by the code under test.
struct Party {
    protocol::PrivateKey key = platform::crypto::x25519::generatePrivateKey();
    protocol::PublicKey pub = platform::crypto::x25519::publicKey(key);
    std::string fingerprint = core::toHex(platform::crypto::sha256(core::ByteSpan(pub)));
};

// Where a party's host candidates come from.
enum class IceHosts {
    loopback,    // 127.0.0.1 only: parties on one machine
    interfaces,  // the addresses of this network namespace's interfaces
};

// ICE settings whose relay candidates come from the TURN server the relay hands out.
inline transport::wan::ICEAgent::Config iceConfig(boost::asio::any_io_executor ex,
                                                  IceHosts hosts = IceHosts::loopback) {
    transport::wan::ICEAgent::Config c;
    c.clock = core::Clock::system();
    c.relayFactory = transport::wan::turnRelayFactory(std::move(ex), c.clock);
    if (hosts == IceHosts::loopback)
        c.hostAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    return c;
}

}  // namespace nimbrel::testsupport
