#pragma once
// The host's side of reaching it from outside the local network: it stays registered with the
// relay (reconnecting 3 s after a connection ends), collects each client's candidates, answers
// with its own from a fresh ICE agent per attempt, and on the negotiated path runs the same knock,
// hello and Noise IK exchange as the LAN listener. A paired client whose Noise key equals its
// knock key gets an unstarted UDP session on the path, handed to the owner. It also serves the
// host side of pairing through the relay.
//
// Bounds: each client exchange waits at most kHandshakeWait for the knock and for Noise message
// 1; a client fingerprint has at most kMaxAttemptsPerPeer exchanges at once (more are refused
// with a failure report), and only fingerprints with an exchange running are counted, so
// refused senders leave nothing behind; all clients together have at most maxExchanges() in flight,
// sized from the process's open-files limit since each holds descriptors and a TURN allocation:
// when that is full, a new one takes the place of the oldest unauthenticated one, a stranger's
// before a paired client's, and a stranger never displaces a paired client's; the candidate table
// is bounded and expires (candidate_table.hpp), so strangers on the relay cannot crowd paired
// clients out of it. Relay pairings waiting for the client's response are at most
// kMaxPendingPairings (a newcomer pushes out the oldest) and each lapses kPendingPairingLifetime
// after its "init", so senders of "init"s, however many, hold little host memory for little time.
// Exchanges run in tasks of their own, so a silent client never holds up another or the relay
// messages; a failed or abandoned exchange closes its ICE agent (and with it the TURN allocation).
// Paired clients are told apart by the fingerprint the relay forwards them under (the relay checks
// every registration's key); the knock and Noise still decide who gets a session.
//
// The relay status: `registered` as soon as the register message is sent, then once more with
// `accepted` when the relay answers the proof with "registered". A relay "error" before that
// is its verdict on the registration: the relay connection ends with the relay's reason and the
// listener tries again after kReconnectPause. So does a relay that gives neither answer within
// kRegistrationAnswerWait.
//
// Sends to the relay: messages to paired clients (and the relay's own) go first; refusals and
// answers to other senders wait behind them in a lane of their own (relay_signaling_client.hpp),
// so a flood of strangers' attempts never holds up a paired client's candidates.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/constants.hpp"
#include "core/once.hpp"
#include "core/task.hpp"
#include "protocol/noise_session.hpp"
#include "protocol/pairing_exchange.hpp"
#include "transport/lan/handshake_datagrams.hpp"
#include "transport/lan/pairing_approval.hpp"
#include "transport/lan/pairing_gate.hpp"
#include "transport/udp_session.hpp"
#include "transport/wan/candidate_table.hpp"
#include "transport/wan/ice_agent.hpp"
#include "transport/wan/relay_signaling_client.hpp"
#include "transport/wan/relay_status.hpp"

namespace nimbrel::transport::wan {

class WANHostListener : public std::enable_shared_from_this<WANHostListener> {
  public:
    static constexpr core::Duration kReconnectPause = std::chrono::seconds(3);
    static constexpr core::Duration kHandshakeWait = std::chrono::seconds(20);
    // How long the relay may take to answer "register" with "registered" (or an "error").
    static constexpr core::Duration kRegistrationAnswerWait = std::chrono::seconds(20);
    static constexpr std::size_t kMaxAttemptsPerPeer = 2;
    static constexpr std::size_t kMaxPendingPairings = 16;
    // As long as the pairing client gives its whole exchange through the relay.
    static constexpr core::Duration kPendingPairingLifetime = std::chrono::seconds(30);
    // Client exchanges in flight: each holds about kDescriptorsPerExchange descriptors and one
    // TURN allocation, so all of them together take at most an eighth of the open-files limit.
    static constexpr std::size_t kDescriptorsPerExchange = 2;
    static constexpr std::size_t kMinExchanges = 8;
    static constexpr std::size_t kMaxExchanges = 256;
    static std::size_t exchangeCapForFileLimit(std::uint64_t openFilesLimit);
    // Exchanges of senders that are not paired clients start at most this often (and this many
    // at once); the excess is refused at once. A stranger's exchange can only ever end in a
    // refusal, so a flood of them must not take the host's time from paired clients.
    static constexpr double kStrangerExchangesPerSecond = 8;

    struct Config {
        // The relay host; by default the stored relay setting, read once per start.
        std::function<std::string()> relayHost;
        int signalingPort = 8443;
        std::shared_ptr<core::Clock> clock;  // required
        // The ICE agent of each client exchange (its relay factory must be set).
        ICEAgent::Config ice;
        // Where the paired clients' keys are read from; empty: the product folder.
        std::filesystem::path keyFolder;
        // Asked once a client's pairing response has checked out: true lets the pairing
        // complete (and uses up the user's go-ahead); false or unset answers with the decline,
        // since the phrase derives from the public key every offer carries and proves nothing.
        std::function<bool()> pairingAllowed;
        // Whether the user's go-ahead is there now, without using it up; while it is not,
        // pairing messages are dropped unanswered. Unset: armed whenever pairingAllowed is set.
        std::function<bool()> pairingArmed;
        // Noise message 1s already answered, shared with the LAN listener so that a message 1
        // answered on one path is not answered again on the other; unset: one of its own.
        std::shared_ptr<lan::Noise1ReplayGuard> replayGuard;
        // Client exchanges in flight at most; 0: from the open-files limit (RLIMIT_NOFILE).
        std::size_t maxExchanges = 0;
        // Asked about each pairing that checked out while armed, before the confirm; a denied
        // or unanswered question declines it. Unset: the go-ahead alone decides.
        lan::PairingApprover pairingApprover;
        // The limits per source and the log budget of pairing, shared with the LAN pairing
        // service so that one question slot has one set of limits; unset: one of its own.
        std::shared_ptr<lan::PairingGate> pairingGate;
    };

    // Called once per client whose exchange completes; the session is unstarted and the callee
    // owns it. The exchange waits for it.
    using SessionHandler = std::function<boost::asio::awaitable<void>(
        std::shared_ptr<UDPSession>, protocol::PublicKey, core::PathType)>;
    using PairingHandler =
        std::function<boost::asio::awaitable<void>(protocol::PublicKey, std::string)>;
    // Runs on the listener's strand: hand the value on, nothing more.
    using StatusHandler = std::function<void(const RelayRegistrationStatus&)>;

    static std::shared_ptr<WANHostListener> create(boost::asio::any_io_executor ex,
                                                   protocol::PrivateKey staticKey,
                                                   std::string fingerprint, Config config);
    ~WANHostListener();

    // Returns when the listener is stopped, at once without a relay host or after stop().
    boost::asio::awaitable<void> start(SessionHandler onSession, PairingHandler onPairingComplete,
                                       StatusHandler onStatus);
    // Any thread: stops for good, closes the relay connection and ends every running exchange.
    void stop();

    // Client exchanges running now (tests and diagnostics).
    std::size_t activeExchanges() const { return activeCount_.load(); }
    // Client candidates held in the current relay connection's table (tests and diagnostics).
    std::size_t tableCandidates() const { return tableCandidates_.load(); }
    // Client fingerprints with an exchange running (tests and diagnostics).
    std::size_t peersWithAttempts() const { return peersWithAttempts_.load(); }
    // Relay pairings waiting for the client's response (tests and diagnostics).
    std::size_t pendingPairings() const { return pendingCount_.load(); }
    // The most client exchanges this listener runs at once.
    std::size_t maxExchanges() const { return config_.maxExchanges; }

  private:
    WANHostListener(boost::asio::any_io_executor ex, protocol::PrivateKey staticKey,
                    std::string fingerprint, Config config);

    static boost::asio::awaitable<void> startEntry(std::shared_ptr<WANHostListener> self,
                                                   SessionHandler onSession,
                                                   PairingHandler onPairingComplete,
                                                   StatusHandler onStatus);
    boost::asio::awaitable<void> startOnStrand(SessionHandler onSession);
    boost::asio::awaitable<void> runListenCycle(std::string relayHost, SessionHandler onSession);
    boost::asio::awaitable<void> handlePairingMessage(std::string clientFP, std::string candidate);
    // Confirms (or declines) a relay pairing whose response checked out, after the user's answer.
    boost::asio::awaitable<void> finishPairing(std::shared_ptr<RelaySignalingClient> client,
                                               std::string clientFP,
                                               protocol::HostPairingState::ProcessResult result);
    boost::asio::awaitable<void> handleICE(std::string clientFP,
                                           std::vector<ICECandidate> clientCandidates,
                                           TurnCredentials creds,
                                           std::shared_ptr<RelaySignalingClient> signaling,
                                           SessionHandler onSession, std::uint64_t exchangeID);
    // Queued, not awaited: the relay messages are never held up by a send.
    void reportFailure(const std::shared_ptr<RelaySignalingClient>& signaling,
                       const std::string& clientFP, const std::string& reason);
    bool pairingArmed() const;
    // Normal for paired clients, low for everyone else.
    RelaySignalingClient::Priority priorityFor(const std::string& clientFP);
    void startExchange(std::string clientFP, std::vector<ICECandidate> candidates,
                       std::shared_ptr<RelaySignalingClient> signaling, SessionHandler onSession);
    // Makes room for one more exchange of `clientFP` when all places are taken; false when none
    // can be freed for it.
    bool makeRoomForExchange(const std::string& clientFP, bool paired);
    std::size_t attemptsOf(const std::string& clientFP) const;
    // Whether the fingerprint is a paired client's (the key folder, re-read at most once a second).
    bool isPaired(const std::string& fingerprint);
    void report(const RelayRegistrationStatus& status);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const protocol::PrivateKey staticKey_;
    const std::string hostFingerprint_;
    Config config_;
    std::atomic<bool> stopped_{false};
    // Everything below is touched on the strand only.
    std::shared_ptr<RelaySignalingClient> signaling_;
    std::optional<TurnCredentials> turnCreds_;
    struct PendingRelayPairing {
        protocol::HostPairingState state;
        core::TimePoint since;
        std::uint64_t arrival;  // orders "init"s that share a clock reading
    };
    // Drops the pairings whose lifetime is over; refreshes pendingCount_.
    void dropLapsedPairings();
    std::map<std::string, PendingRelayPairing> pendingPairings_;
    std::uint64_t nextPairingArrival_ = 1;
    PairingHandler pairingHandler_;
    StatusHandler statusHandler_;
    std::optional<core::Once<bool>> sleepWake_;
    struct Exchange {
        core::Task task;
        std::string clientFP;
        bool paired = false;
        bool authenticated = false;  // its client passed the knock and Noise
    };
    std::map<std::uint64_t, Exchange> exchanges_;  // by start order
    // Erases a running exchange (cancelling it, unless it has ended) and counts it out.
    void forgetExchange(std::map<std::uint64_t, Exchange>::iterator it);
    bool exchangeCapLogged_ = false;
    // Whether a stranger's exchange may start now (a token bucket on the listener's clock).
    bool strangerExchangeAllowed();
    double strangerTokens_ = kStrangerExchangesPerSecond;
    std::optional<core::TimePoint> strangerRefillAt_;
    bool strangerFloodLogged_ = false;
    std::set<std::string> pairedFingerprints_;
    std::optional<core::TimePoint> pairedReadAt_;
    // Exchanges running per client fingerprint; a fingerprint without one has no entry.
    std::map<std::string, std::size_t> attemptsPerPeer_;
    std::uint64_t nextExchange_ = 1;
    std::atomic<std::size_t> activeCount_{0};
    std::atomic<std::size_t> peersWithAttempts_{0};
    std::atomic<std::size_t> tableCandidates_{0};
    std::atomic<std::size_t> pendingCount_{0};
    std::shared_ptr<lan::Noise1ReplayGuard> replayGuard_ =
        std::make_shared<lan::Noise1ReplayGuard>();
};

}  // namespace nimbrel::transport::wan
