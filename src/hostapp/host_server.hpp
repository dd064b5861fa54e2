#pragma once
// The host's network front door: the advertised session listener and the pairing service; every
// new connection on the listener runs the LAN handshake and then its own session.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "hostapp/session_loop.hpp"
#include "hostapp/session_registry.hpp"
#include "hostkit/display_descriptor.hpp"
#include "protocol/noise_session.hpp"
#include "transport/lan/dns_sd.hpp"
#include "transport/lan/handshake_datagrams.hpp"
#include "transport/lan/lan_advertiser.hpp"
#include "transport/lan/pairing_server.hpp"

namespace nimbrel::hostapp {

class HostServer : public std::enable_shared_from_this<HostServer> {
public:
    using OnSessionCount = std::function<void(int)>;
    using OnPairingComplete = std::function<void(protocol::PublicKey, std::string)>;

    struct Options {
        std::shared_ptr<core::Clock> clock = core::Clock::system();
        std::filesystem::path keyFolder;  // empty: the product folder
        SessionServices services = SessionServices::linuxDefault();
        std::shared_ptr<transport::lan::DnsSd> dnsSd = transport::lan::DnsSd::system();
        // Replaces the session loop (tests of the front door alone).
        std::function<boost::asio::awaitable<void>(std::shared_ptr<transport::UDPSession>,
                                                   std::vector<hostkit::DisplayDescriptor>, OnCount)>
            sessionRunner;
    };

    static std::shared_ptr<HostServer> create(boost::asio::any_io_executor ex,
                                              protocol::PrivateKey staticKey, Options options);
    ~HostServer();

    const std::string& fingerprint() const { return fingerprint_; }
    static std::string makeFingerprint(const protocol::PublicKey& key);

    // Starts the session listener and the pairing service; throws the error of the first that
    // cannot start, after stopping whatever had started.
    void start(const std::string& machineName, std::vector<hostkit::DisplayDescriptor> allDisplays,
               OnSessionCount onSessionCount, OnPairingComplete onPairingComplete);
    // Stops the listeners and ends every running session (goodbye, then close); their loops
    // then tear down on their own strands. See waitForSessions.
    void stop();
    // Blocks until every session has torn down, or the time is up; true when none runs. Call it
    // from a thread that is not needed to run the sessions' teardown.
    bool waitForSessions(std::chrono::milliseconds timeout) const;
    std::size_t sessionCount() const { return sessions_->count(); }

    // The user's explicit go-ahead for one pairing, for at most ten minutes (the pairing window,
    // or the headless host started to pair). Without it every pairing is declined. Call after
    // start.
    void armPairing(core::Duration window = transport::lan::PairingServer::kArmingLimit);
    // Withdraws the go-ahead (the pairing window closed).
    void disarmPairing();

    // false: ends every running session with a goodbye and refuses new clients (their knocks go
    // unanswered) until set true again.
    void setAccepting(bool accepting);
    bool isAccepting() const { return accepting_->load(); }
    // Ends the running sessions that the client with this key fingerprint opened (access revoked).
    void endSessionsOf(const std::string& clientFingerprint);

    std::optional<std::uint16_t> sessionPort() const;
    std::optional<std::uint16_t> pairingPort() const;

private:
    HostServer(boost::asio::any_io_executor ex, protocol::PrivateKey staticKey, Options options);
    void onNewConnection(std::shared_ptr<transport::DatagramConnection> connection);
    static boost::asio::awaitable<void> runClientSession(
        std::shared_ptr<HostServer> self, std::shared_ptr<transport::DatagramConnection> connection);

    boost::asio::any_io_executor ex_;
    protocol::PrivateKey staticKey_;
    std::string fingerprint_;
    Options options_;
    std::shared_ptr<transport::lan::LANAdvertiser> advertiser_;
    std::shared_ptr<transport::lan::PairingServer> pairingServer_;
    std::vector<hostkit::DisplayDescriptor> allDisplays_;
    OnSessionCount sessionCountCallback_;
    // Outlives the server: a session that ends after the server is gone still gives its slot back.
    std::shared_ptr<SessionRegistry> sessions_ = std::make_shared<SessionRegistry>();
    std::shared_ptr<std::atomic<bool>> accepting_ = std::make_shared<std::atomic<bool>>(true);
    // Noise message 1s already answered: a replayed copy gets no second reply.
    std::shared_ptr<transport::lan::Noise1ReplayGuard> replayGuard_ =
        std::make_shared<transport::lan::Noise1ReplayGuard>();
};

}  // namespace nimbrel::hostapp
