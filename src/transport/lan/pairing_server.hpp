#pragma once
// The host side of pairing on the local network: a TCP port chosen by the system, advertised as
// "_nimbrel-pair._tcp" under the machine's name, running one pairing exchange per connection.
//
// Pairing must be armed by an explicit act of the user (arm()): the phrase derives from the
// public key that every connection receives in the offer, so knowing it proves nothing. One
// arming lets one pairing through and lapses after at most ten minutes; while not armed, a valid
// response is answered with the decline frame and nothing is stored. With an approver, a valid
// response while armed is put to the user first (pairing_approval.hpp); a denied or unanswered
// one is declined and leaves the arming for the next device. Every completed pairing is logged
// with its label, the start of the client's fingerprint and the path.
//
// A connection that has had its offer and sends nothing holds a place among the waiting
// exchanges, bounded in total and per source address; a newcomer pushes out the oldest waiter
// rather than being turned away, so idle connections cannot lock honest clients out. Connections
// from one address beyond the gate's request limit are closed at once, before any key agreement,
// and the gate keeps one address from holding the user's question back to back
// (pairing_gate.hpp).
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/task.hpp"
#include "protocol/noise_session.hpp"
#include "transport/lan/dns_sd.hpp"
#include "transport/lan/pairing_approval.hpp"
#include "transport/lan/pairing_gate.hpp"
#include "transport/lan/waiting_room.hpp"

namespace nimbrel::transport::lan {

class PairingServer : public std::enable_shared_from_this<PairingServer> {
  public:
    // Awaited after every completed pairing with the client's public key and device label.
    using CompletionHandler = std::function<boost::asio::awaitable<void>(
        protocol::PublicKey clientKey, std::string label)>;

    // Exchanges waiting for the client's response, in total and from one source address.
    static constexpr std::size_t kMaxWaitingExchanges = 16;
    static constexpr std::size_t kMaxWaitingPerAddress = 2;
    static constexpr core::Duration kResponseTimeout = std::chrono::seconds(10);
    static constexpr core::Duration kAcknowledgementTimeout = std::chrono::seconds(3);
    // The longest one arming lasts.
    static constexpr core::Duration kArmingLimit = std::chrono::minutes(10);

    PairingServer(boost::asio::any_io_executor ex, protocol::PrivateKey staticKey,
                  std::string fingerprint, std::string machineName, std::shared_ptr<DnsSd> dnsSd,
                  std::shared_ptr<core::Clock> clock);
    ~PairingServer();

    // Who is asked before a pairing is confirmed; without one, an armed pairing completes
    // unasked (the user's go-ahead alone). Set before start.
    void setApprover(PairingApprover approver) { approver_ = std::move(approver); }
    // The limits per source and the log budget; pairing over the relay shares them.
    const std::shared_ptr<PairingGate>& gate() const { return gate_; }

    // Opens and advertises the listener; a running one is closed first. Throws
    // boost::system::system_error when no listening socket can be made.
    void start(CompletionHandler onPairingComplete);
    // Closes the listener; exchanges already running go on to their end.
    void stop();
    std::optional<std::uint16_t> port() const;
    int runningExchanges() const { return active_->load(); }
    std::size_t waitingExchanges() const { return waiting_->size(); }

    // Lets the next pairing through, for `window` (at most kArmingLimit) from now. Arming again
    // replaces the earlier arming; it does not add a second pairing.
    void arm(core::Duration window = kArmingLimit);
    void disarm();
    bool isArmed() const;
    // Uses the arming up for a pairing that checked out elsewhere (over the relay): true when
    // it was armed.
    bool takeArming();

    // A client's label as a log line may show it: controls and format characters become '?'
    // (core/visible_text.hpp), cut to 64 bytes at a character boundary.
    static std::string printableLabel(const std::string& label);

    struct Arming;

  private:
    // One exchange on an accepted connection (host side). Any failure ends it silently.
    static boost::asio::awaitable<void> handleConnection(
        boost::asio::ip::tcp::socket socket, protocol::PrivateKey staticKey,
        std::shared_ptr<Arming> arming, CompletionHandler onComplete,
        std::shared_ptr<core::Clock> clock, std::shared_ptr<WaitingRoom> waiting,
        PairingApprover approver, std::shared_ptr<PairingGate> gate);
    static boost::asio::awaitable<void> acceptLoop(
        std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, protocol::PrivateKey staticKey,
        std::shared_ptr<Arming> arming, CompletionHandler onComplete,
        std::shared_ptr<core::Clock> clock, std::shared_ptr<std::atomic<int>> active,
        std::shared_ptr<WaitingRoom> waiting, PairingApprover approver,
        std::shared_ptr<PairingGate> gate);

    boost::asio::any_io_executor ex_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const protocol::PrivateKey staticKey_;
    const std::string fingerprint_;
    const std::string machineName_;
    std::shared_ptr<DnsSd> dnsSd_;
    std::shared_ptr<core::Clock> clock_;
    std::shared_ptr<Arming> arming_;
    PairingApprover approver_;
    std::shared_ptr<PairingGate> gate_;
    std::shared_ptr<std::atomic<int>> active_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<WaitingRoom> waiting_ =
        std::make_shared<WaitingRoom>(kMaxWaitingExchanges, kMaxWaitingPerAddress);

    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<DnsSdPublication> publication_;
    core::Task acceptTask_;
};

}  // namespace nimbrel::transport::lan
