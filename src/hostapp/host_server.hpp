#pragma once
// The host's network front door: the advertised session listener and the pairing service; every
// new connection on the listener runs the LAN handshake and then its own session. With WAN
// settings it also runs a WAN host listener, which keeps the host registered with the relay named
// by the relay setting and hands each client it admits to the same session loop, under the same
// session limits; pairing over the relay needs the same go-ahead as pairing on the LAN, and the
// same approval of the device by the user.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/task.hpp"
#include "hostapp/lan_handshake.hpp"
#include "hostapp/session_loop.hpp"
#include "hostapp/session_registry.hpp"
#include "hostkit/display_descriptor.hpp"
#include "protocol/noise_session.hpp"
#include "transport/lan/dns_sd.hpp"
#include "transport/lan/handshake_datagrams.hpp"
#include "transport/lan/lan_advertiser.hpp"
#include "transport/lan/pairing_server.hpp"
#include "transport/wan/wan_host_listener.hpp"

namespace nimbrel::hostapp {

class HostServer : public std::enable_shared_from_this<HostServer> {
  public:
    using OnSessionCount = std::function<void(int)>;
    using OnPairingComplete = std::function<void(protocol::PublicKey, std::string)>;
    using RelayStatusHandler = std::function<void(const transport::wan::RelayRegistrationStatus&)>;

    struct Options {
        std::shared_ptr<core::Clock> clock;  // required
        std::filesystem::path keyFolder;     // empty: the product folder
        // What sessions are made of, and where the services are advertised: the program's
        // composition root gives the real ones, tests their own (required: no default).
        SessionServices services;
        std::shared_ptr<transport::lan::DnsSd> dnsSd;
        // Replaces the session loop (tests of the front door alone).
        std::function<boost::asio::awaitable<void>(std::shared_ptr<transport::UDPSession>,
                                                   std::vector<hostkit::DisplayDescriptor>,
                                                   OnCount)>
            sessionRunner;
        // The WAN host listener's settings (relay host source, ports, clock, ICE); unset: the host
        // is reached on the local network only and its relay status stays notConfigured.
        std::optional<transport::wan::WANHostListener::Config> wan;
    };

    static std::shared_ptr<HostServer> create(boost::asio::any_io_executor ex,
                                              protocol::PrivateKey staticKey, Options options);
    ~HostServer();

    const std::string& fingerprint() const { return fingerprint_; }
    static std::string makeFingerprint(const protocol::PublicKey& key);

    // Starts the session listener and the pairing service, then the WAN listener when there are
    // WAN settings; throws the error of the first LAN listener that cannot start, after stopping
    // whatever had started.
    void start(const std::string& machineName, std::vector<hostkit::DisplayDescriptor> allDisplays,
               OnSessionCount onSessionCount, OnPairingComplete onPairingComplete);
    // Stops the listeners (the WAN one too) and ends every running session (goodbye, then close);
    // their loops then tear down on their own strands. See waitForSessions.
    void stop();
    // Blocks until every session and the WAN listener's work have ended, or the time is up; true
    // when nothing runs. Call it from a thread that is not needed to run their teardown.
    bool waitForSessions(std::chrono::milliseconds timeout) const;
    std::size_t sessionCount() const { return sessions_->count(); }

    // The user's explicit go-ahead for one pairing, for at most ten minutes (the pairing window,
    // or the headless host started to pair). Without it every pairing is declined. Call after
    // start.
    void armPairing(core::Duration window = transport::lan::PairingServer::kArmingLimit);
    // Withdraws the go-ahead (the pairing window closed).
    void disarmPairing();
    // Who approves each pairing before it is confirmed, on the LAN and over the relay alike;
    // without one, the go-ahead alone lets the first device pair. Set before start.
    void setPairingApprover(transport::lan::PairingApprover approver);

    // false: ends every running session with a goodbye and refuses new clients (their knocks go
    // unanswered) until set true again.
    void setAccepting(bool accepting);
    bool isAccepting() const { return accepting_->load(); }
    // Ends the running sessions that the client with this key fingerprint opened (access revoked).
    void endSessionsOf(const std::string& clientFingerprint);

    // The observer of the relay registration (the WAN listener's reports, and notConfigured when
    // there is none); it is called on any thread and must only hand the value on. Register it
    // before start to see every report.
    void observeRelayStatus(RelayStatusHandler handler);
    // Restarts the WAN listener so that it reads the relay setting afresh (after the user changed
    // it); without WAN settings it only reports notConfigured. Does nothing before start or
    // after stop.
    void refreshWANListener();

    std::optional<std::uint16_t> sessionPort() const;
    std::optional<std::uint16_t> pairingPort() const;

  private:
    HostServer(boost::asio::any_io_executor ex, protocol::PrivateKey staticKey, Options options);
    void onNewConnection(std::shared_ptr<transport::DatagramConnection> connection);
    static boost::asio::awaitable<void> runClientSession(
        std::shared_ptr<HostServer> self,
        std::shared_ptr<transport::DatagramConnection> connection);
    // Admits a client that completed its handshake (LAN or WAN) under the session limits and
    // runs its session to the end.
    static boost::asio::awaitable<void> runAdmittedSession(
        std::shared_ptr<HostServer> self, std::shared_ptr<transport::UDPSession> session,
        protocol::PublicKey clientKey);
    // Called with wanMutex_ held.
    void startWANListenerLocked();
    // Hands a report on when it comes from the current listener (generation).
    void reportRelayStatus(std::uint64_t generation,
                           const transport::wan::RelayRegistrationStatus& status);

    boost::asio::any_io_executor ex_;
    protocol::PrivateKey staticKey_;
    std::string fingerprint_;
    Options options_;
    std::shared_ptr<transport::lan::LANAdvertiser> advertiser_;
    std::shared_ptr<transport::lan::PairingServer> pairingServer_;
    transport::lan::PairingApprover pairingApprover_;
    std::vector<hostkit::DisplayDescriptor> allDisplays_;
    OnSessionCount sessionCountCallback_;
    // Outlives the server: a session that ends after the server is gone still gives its slot back.
    std::shared_ptr<SessionRegistry> sessions_ = std::make_shared<SessionRegistry>();
    std::shared_ptr<std::atomic<bool>> accepting_ = std::make_shared<std::atomic<bool>>(true);
    // Set by stop(): a handshake that completes afterwards gets no session.
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);

    // The WAN side. The handlers are set by start; the listener is replaced by
    // refreshWANListener and stopped by stop.
    using WANSessionHandler = std::function<void(std::shared_ptr<transport::UDPSession>,
                                                 protocol::PublicKey, core::PathType)>;
    mutable std::mutex wanMutex_;
    std::shared_ptr<transport::wan::WANHostListener> wanListener_;
    core::Task wanListenerTask_;
    WANSessionHandler wanSessionHandler_;
    OnPairingComplete wanPairingHandler_;
    RelayStatusHandler wanStatusHandler_;
    std::uint64_t wanGeneration_ = 0;
    // Listener start loops not yet ended, for waitForSessions.
    std::shared_ptr<std::atomic<int>> wanRunning_ = std::make_shared<std::atomic<int>>(0);
    // Every listener this server started (their exchanges may outlive their start loop).
    std::vector<std::weak_ptr<transport::wan::WANHostListener>> wanListenersStarted_;
    // Noise message 1s already answered, on the LAN or over the relay, kept in the product
    // folder across restarts: a replayed copy gets no second reply.
    std::shared_ptr<transport::lan::Noise1ReplayGuard> replayGuard_;
    // "refusing session" lines of both the listener's front door and the handshakes.
    std::shared_ptr<HandshakeRefusalLog> refusals_;
    // The paired clients' keys in memory, shared by the front door and the handshakes.
    std::shared_ptr<PairedKeyCache> pairedKeys_;
};

}  // namespace nimbrel::hostapp
