#pragma once
// Pairing with a host known only by its fingerprint, through the relay: the pairing frames travel
// as base64 text in relay "ice" messages whose sdpMid is "nimbrel:pair". The host's WAN listener
// answers "init" with its offer and a response with its confirm or decline.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "client/pairing_client.hpp"
#include "core/clock.hpp"
#include "protocol/noise_session.hpp"
#include "transport/wan/relay_settings.hpp"

namespace nimbrel::transport::lan {

// Where the relay's signalling service listens. An empty host means no relay is configured.
struct RelayServiceAddress {
    std::string host;
    int port = wan::NimbrelRelaySettings::signalingPort;
};

namespace PairingClient {

// Reaching the relay (TCP, TLS, WebSocket) may take this long.
inline constexpr core::Duration kRelayConnectLimit = std::chrono::seconds(15);
// Registration and the answer to the lookup together may take this long.
inline constexpr core::Duration kRelayLookupLimit = std::chrono::seconds(15);
// The exchange, from the start message to the accepted confirm.
inline constexpr core::Duration kRelayExchangeLimit = std::chrono::seconds(30);

// Pairs through the relay named by the stored relay settings, on the relay's signalling port.
// `hostFingerprint` (64 lowercase hex digits) is the lookup key, the target of every message and
// the only sender whose frames count; the host key in the offer must have that fingerprint.
// `staticKey` is also the key this side registers under, so that the host's replies reach it; the
// lookup goes out once the relay has accepted that registration.
// Throws PairingClientError (relayNotConfigured, hostNotFoundOnRelay, connectionFailed,
// phraseMismatch, authenticationFailed, timeout); the relay connection's own failure as
// boost::system::system_error (a connect that overruns kRelayConnectLimit is `timeout`); an offer
// that fails a check other than the phrase as protocol::PairingError. The relay connection is
// closed on every exit.
boost::asio::awaitable<PairedPeer> pairRelay(std::string hostFingerprint, std::string phrase,
                                             std::string deviceLabel,
                                             protocol::PrivateKey staticKey,
                                             std::shared_ptr<core::Clock> clock);

// The same through the given relay.
boost::asio::awaitable<PairedPeer> pairRelay(RelayServiceAddress relay, std::string hostFingerprint,
                                             std::string phrase, std::string deviceLabel,
                                             protocol::PrivateKey staticKey,
                                             std::shared_ptr<core::Clock> clock);

}  // namespace PairingClient

}  // namespace nimbrel::transport::lan
