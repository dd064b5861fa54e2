#pragma once
// The client's way to a host outside the local network: register with the relay, look the host
// up, swap candidates with it through the relay, negotiate an ICE path, then knock, check the
// host's hello against the expected fingerprint and run Noise IK as the initiator. The result is
// an unstarted UDP session on the path.
//
// The relay is read for the whole attempt, so a host that fails after negotiation ("nimbrel:fail")
// ends the attempt at once; the hello and Noise message 2 are each awaited at most
// kHandshakeWait. Every datagram of the handshake is sent once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/constants.hpp"
#include "protocol/noise_session.hpp"
#include "transport/udp_session.hpp"
#include "transport/wan/ice_agent.hpp"

namespace nimbrel::transport::wan {

struct WANConnection {
    std::shared_ptr<UDPSession> session;  // not started; the caller starts and owns it
    core::PathType pathType = core::PathType::direct;
};

class WANError : public std::exception {
  public:
    enum class Case : std::uint8_t {
        hostNotFound,
        relayUnreachable,
        hostReported,
        relayNotConfigured,
        allocationFailed,
        noICECandidate,
        handshakeFailed,
        fingerprintMismatch,
        // The relay kept the connection but never answered (detail: which answer, how long).
        relayTimedOut,
    };
    WANError(Case c, std::string text = {})
        : kind(c), detail(std::move(text)), description_(describe()) {}
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& errorDescription() const { return description_; }

    Case kind;
    std::string
        detail;  // the machine name, the host's reason for hostReported, the wait for relayTimedOut

  private:
    std::string describe() const;
    std::string description_;
};

class WANConnector {
  public:
    static constexpr core::Duration kCandidateWait = std::chrono::seconds(20);
    static constexpr core::Duration kHandshakeWait = std::chrono::seconds(10);

    struct Config {
        // The relay host; by default the stored relay setting.
        std::function<std::string()> relayHost;
        int signalingPort = 8443;
        std::shared_ptr<core::Clock> clock;  // required
        // The ICE agent of each attempt (its relay factory must be set).
        ICEAgent::Config ice;
    };

    WANConnector(boost::asio::any_io_executor ex, Config config);

    // Throws WANError, or the Noise initiator's error when message 1 or 2 fails.
    boost::asio::awaitable<WANConnection> connect(std::string hostFingerprint,
                                                  std::string machineName,
                                                  protocol::PrivateKey staticKey) const;

  private:
    boost::asio::any_io_executor ex_;
    Config config_;
};

}  // namespace nimbrel::transport::wan
