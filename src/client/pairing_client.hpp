#pragma once
// The client half of pairing: learns the host's long-term public key over the host's pairing
// service, after the user has typed the phrase the host shows, and hands the host its own key.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "client/discovered_host.hpp"
#include "core/clock.hpp"
#include "protocol/noise_session.hpp"

namespace nimbrel::transport::lan {

struct PairedPeer {
    protocol::PublicKey hostStaticKey{};
    std::string fingerprint;  // lowercase hex SHA-256 of hostStaticKey, computed here
};

class PairingClientError : public std::exception {
  public:
    enum class Case : std::uint8_t {
        connectionFailed,
        phraseMismatch,
        authenticationFailed,
        relayNotConfigured,
        hostNotFoundOnRelay,
        timeout,
    };
    explicit PairingClientError(Case c) : kind(c) {}
    // The fixed user message of the case.
    const char* what() const noexcept override;
    bool operator==(const PairingClientError& o) const { return kind == o.kind; }
    Case kind;
};

namespace PairingClient {

// Connecting may take this long; a refused connection is retried about every second meanwhile.
inline constexpr core::Duration kConnectDeadline = std::chrono::seconds(12);
inline constexpr core::Duration kConnectRetryInterval = std::chrono::seconds(1);
// The exchange may take this long from the moment the connection is up.
inline constexpr core::Duration kExchangeLimit = std::chrono::seconds(20);

// Pairs with a discovered pairing service (only its resolved address and port are used).
// Throws PairingClientError only.
boost::asio::awaitable<PairedPeer> pairLAN(DiscoveredPairingHost host, std::string phrase,
                                           std::string deviceLabel, protocol::PrivateKey staticKey,
                                           std::shared_ptr<core::Clock> clock);

// The same against a known address and port.
boost::asio::awaitable<PairedPeer> pairLAN(boost::asio::ip::tcp::endpoint endpoint,
                                           std::string phrase, std::string deviceLabel,
                                           protocol::PrivateKey staticKey,
                                           std::shared_ptr<core::Clock> clock);

}  // namespace PairingClient

}  // namespace nimbrel::transport::lan
