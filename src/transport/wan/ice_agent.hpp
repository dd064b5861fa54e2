#pragma once
// The ICE agent: gathers this side's candidates (host addresses, the server-reflexive address
// the TURN server sees, a TURN-relayed address), checks every candidate pair with STUN Binding
// requests from its one probe socket and builds a datagram path on the first pair that answers,
// falling back to a path through the TURN server.
//
// Checks are repeated within their window, and a Binding request from the peer is answered at
// once and triggers a check of that same pair, so a path opens through two NATs even though each
// side decides alone. Application datagrams that arrive before this side has its path are kept
// (a bounded number) and delivered first once it exists.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_stream.hpp"
#include "core/clock.hpp"
#include "core/once.hpp"
#include "core/task.hpp"
#include "transport/wan/ice_candidate.hpp"
#include "transport/wan/ice_probe_socket.hpp"
#include "transport/wan/ice_relay.hpp"
#include "transport/wan/stun_codec.hpp"

namespace nimbrel::transport::wan {

class ICEAgent : public std::enable_shared_from_this<ICEAgent> {
  public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    using Duration = core::Duration;

    // Server-reflexive query: sent at these offsets, given up after the wait.
    static constexpr std::array<Duration, 3> kServerReflexiveSends{
        Duration{0}, std::chrono::milliseconds(500), std::chrono::milliseconds(1500)};
    static constexpr Duration kServerReflexiveWait = std::chrono::seconds(3);
    // A connectivity check is sent at these offsets and fails when its window ends unanswered.
    static constexpr std::array<Duration, 4> kCheckSends{
        Duration{0}, std::chrono::milliseconds(500), std::chrono::milliseconds(1500),
        std::chrono::milliseconds(3500)};
    static constexpr Duration kCheckWindow = std::chrono::seconds(6);
    // The check through the TURN server uses the same sends and waits this long.
    static constexpr Duration kRelayCheckWait = std::chrono::seconds(12);
    // A TURN allocation that has not come within this time is given up.
    static constexpr Duration kAllocateWait = std::chrono::seconds(10);
    // Application datagrams held until this side's path exists; later ones are dropped (the
    // first ones are kept: they carry the start of the peer's handshake).
    static constexpr std::size_t kEarlyDatagramLimit = 64;
    // Datagrams waiting for the path's reader; a newer one is dropped when it is full.
    static constexpr std::size_t kReceiveQueueLimit = 4096;
    // Checks that the peer's Binding requests may add from addresses it did not announce.
    static constexpr std::size_t kTriggeredCheckLimit = 8;
    static constexpr std::string_view kTurnRealm = "nimbrel-relay";

    struct Config {
        // Makes the TURN client of a gathering (the only way to a relayed candidate).
        ICERelayFactory relayFactory;
        std::shared_ptr<core::Clock> clock;  // required
        // The addresses of the host candidates; the machine's usable IPv4 addresses by default.
        std::function<std::vector<std::string>()> hostAddresses = &ICEAgent::localIPv4Addresses;
    };

    static std::shared_ptr<ICEAgent> create(boost::asio::any_io_executor ex, Config config);
    ~ICEAgent();
    ICEAgent(const ICEAgent&) = delete;
    ICEAgent& operator=(const ICEAgent&) = delete;

    // This side's candidates: every host address, then at most one srflx and one relay
    // candidate. Throws ICEError(gatherFailed) only when no probe socket can be opened. The
    // probe socket answers the peer's Binding requests from here on. Called once.
    boost::asio::awaitable<std::vector<ICECandidate>> gatherCandidates(std::string relayHost,
                                                                       std::int64_t relayPort,
                                                                       TurnCredentials turnCreds);

    // A path to the peer, or ICEError(relayUnavailable / noWorkingPair). Returns as soon as a
    // pair answers. A negotiation that fails or is cancelled closes the agent. Called once, after
    // gatherCandidates.
    boost::asio::awaitable<ICEPath> negotiate(std::vector<ICECandidate> localCandidates,
                                              std::vector<ICECandidate> remoteCandidates);

    // From any thread: ends the checks, the path's stream, the TURN client and the probe socket.
    // Dropping the last reference does the same; a path's transmit holds the agent.
    void close();

    // The probe socket's port (0 before gathering).
    std::uint16_t probePort() const { return probePort_; }

    // IPv4 addresses of the machine's interfaces that make host candidates, in interface order.
    static std::vector<std::string> localIPv4Addresses();
    // Four decimal octets, not loopback (127/8), not link-local (169.254/16).
    static bool isUsableHostCandidate(std::string_view address);
    // The socket address of a dotted-quad host and a port in 0...65535, or none.
    static std::optional<Endpoint> makeEndpoint(std::string_view host, std::int64_t port);

  private:
    struct Outcome {
        bool answered = false;
        std::optional<HostPort> mapped;  // XOR-MAPPED-ADDRESS of the answer
    };
    struct Transaction {
        Endpoint to;
        core::Bytes request;
        std::function<void(const Outcome&)> onDone;
        core::Task timer;
    };
    struct Race;
    struct RelayCheck;

    ICEAgent(boost::asio::any_io_executor ex, Config config);

    boost::asio::awaitable<std::vector<ICECandidate>> gatherOnStrand(std::string relayHost,
                                                                     std::int64_t relayPort,
                                                                     TurnCredentials creds);
    boost::asio::awaitable<ICEPath> negotiateOnStrand(std::vector<ICECandidate> local,
                                                      std::vector<ICECandidate> remote);
    boost::asio::awaitable<std::optional<ICEPath>> raceDirectPairs(
        std::vector<CandidatePair> pairs);
    boost::asio::awaitable<ICEPath> checkRelayPair(std::shared_ptr<ICERelayClient> relay,
                                                   std::string peerHost, std::int64_t peerPort);

    // Starts a Binding transaction from the probe socket; onDone runs once, on the strand.
    std::string startTransaction(const Endpoint& to, std::span<const Duration> sends,
                                 Duration window, std::function<void(const Outcome&)> onDone);
    void finishTransaction(const std::string& key, const Outcome& outcome);
    void startCheck(const Endpoint& to, core::PathType pathType);
    void onCheckDone(const Endpoint& to, core::PathType pathType, const Outcome& outcome);
    void onBindingRequest(const STUNCodec::TxID& txID, const Endpoint& from);
    void dispatch(core::ByteSpan data, const Endpoint& from);
    ICEPath buildDirectPath(core::PathType pathType, const Endpoint& to);
    void stopChecks();
    void deliver(core::Bytes datagram);
    void closeOnStrand();
    void spawn(const char* what, boost::asio::awaitable<void> body, core::Task* handle = nullptr);

    static boost::asio::awaitable<void> transactionTimer(std::weak_ptr<ICEAgent> weak,
                                                         std::string key,
                                                         std::vector<Duration> resends,
                                                         Duration window,
                                                         std::shared_ptr<core::Clock> clock);
    static boost::asio::awaitable<void> relayPump(std::shared_ptr<RelayCheck> check,
                                                  std::shared_ptr<ICERelayClient> relay,
                                                  core::AsyncStream<ICERelayClient::Datagram> data,
                                                  std::string peerHost, std::int64_t peerPort);
    static boost::asio::awaitable<void> relayCheckTimer(std::shared_ptr<RelayCheck> check,
                                                        std::shared_ptr<ICERelayClient> relay,
                                                        std::string peerHost, std::int64_t peerPort,
                                                        std::shared_ptr<core::Clock> clock);
    static boost::asio::awaitable<void> allocationLimit(std::shared_ptr<ICERelayClient> relay,
                                                        std::shared_ptr<core::Clock> clock);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Config config_;
    std::uint16_t probePort_ = 0;
    // Everything below is touched on the strand only.
    std::shared_ptr<ICEProbeSocket> probe_;
    std::shared_ptr<ICERelayClient> turnClient_;
    std::map<std::string, std::shared_ptr<Transaction>> pending_;  // by transaction id
    std::shared_ptr<Race> race_;
    std::vector<Endpoint> earlyRequestSources_;  // Binding requests seen before negotiating
    std::optional<core::AsyncStream<core::Bytes>> appStream_;
    std::deque<core::Bytes> early_;
    std::size_t earlyDropped_ = 0;
    core::Task relayPump_;
    core::Task relayTimer_;
    bool directBuilt_ = false;
    bool closed_ = false;
};

}  // namespace nimbrel::transport::wan
