#pragma once
// One relayed transport address on a TURN server over UDP, with the relay-issued long-term
// credentials: allocation, permissions towards peers, Send indications out and Data indications
// in. Requests follow the standard long-term-credential exchange (the server's REALM and NONCE,
// a fresh nonce on 438), are retransmitted (RTO 0.5 s, doubling) and given up after about 8 s;
// the allocation and the permissions are refreshed before they lapse.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/async_stream.hpp"
#include "core/clock.hpp"
#include "core/once.hpp"
#include "core/task.hpp"
#include "transport/wan/stun_codec.hpp"

namespace nimbrel::transport {
class UdpSocketConnection;
}

namespace nimbrel::transport::wan {

class TURNError : public std::exception {
  public:
    enum class Case : std::uint8_t { connectionFailed, allocationFailed, notAllocated, timeout };
    explicit TURNError(Case c) : kind(c) {}
    const char* what() const noexcept override;
    bool operator==(const TURNError& o) const { return kind == o.kind; }
    Case kind;
};

// The client's timers; tests shorten them to match a server started with short lifetimes.
struct TURNTiming {
    core::Duration initialRTO = std::chrono::milliseconds(500);
    // A request unanswered this long fails (allocation: TURNError::timeout).
    core::Duration transactionLimit = std::chrono::seconds(8);
    // createPermission returns after this long at the latest.
    core::Duration permissionWait = std::chrono::milliseconds(1500);
    // Permissions last 300 s on the server.
    core::Duration permissionRefresh = std::chrono::seconds(240);
};

class TURNClient : public std::enable_shared_from_this<TURNClient> {
  public:
    // One datagram a peer sent through the relay, with the peer's address as the server gave it.
    struct PeerDatagram {
        HostPort from;
        core::Bytes data;
    };
    using DataStream = core::AsyncStream<PeerDatagram>;
    using AllocateResult = STUNCodec::AllocateSuccess;

    using Timing = TURNTiming;

    // Peer datagrams held for a reader that does not keep up; further ones are dropped.
    static constexpr std::size_t kMaxQueuedDatagrams = 4096;
    // Long-term-credential retries after the first Allocate (challenge, then stale nonces).
    static constexpr int kMaxChallengeRetries = 3;

    // `relayHost` may be a dotted quad or a name (resolved to IPv4); `realm` is what callers
    // pass ("nimbrel-relay"); a REALM the server names in its challenge takes its place.
    static std::shared_ptr<TURNClient> create(boost::asio::any_io_executor ex,
                                              std::string relayHost, int relayPort,
                                              TurnCredentials credentials, std::string realm,
                                              std::shared_ptr<core::Clock> clock,
                                              Timing timing = {});
    ~TURNClient();
    TURNClient(const TURNClient&) = delete;
    TURNClient& operator=(const TURNClient&) = delete;

    // Once per client. Returns the relayed and the server-reflexive address. Throws the socket's
    // boost::system::system_error when the server cannot be reached or resolved, and TURNError:
    // allocationFailed (error response, bad credentials, client closed or receive loop ended),
    // timeout (no answer within about 8 s). A failed allocation closes the client.
    boost::asio::awaitable<AllocateResult> allocate();

    // Asks the server to let `host` (IPv4 text) send to the relayed address; returns on the
    // server's success or after 1.5 s. Never throws (but for cancellation of the caller). A host
    // once asked for stays permitted: the permission is refreshed every 240 s.
    boost::asio::awaitable<void> createPermission(std::string host);

    // Sends one datagram to the peer in a Send indication. Callable from any thread, never
    // blocks or throws; datagrams leave in call order through the socket's one FIFO. Nothing is
    // sent before allocate, after close, or to a peer that does not encode.
    void send(core::ByteSpan datagram, std::string_view peerHost, std::int64_t peerPort);

    // The peers' datagrams; present from allocate on; finishes when the client ends.
    std::optional<DataStream> dataStream() const;
    std::optional<HostPort> relayedAddress() const;
    std::optional<HostPort> reflexiveAddress() const;
    // Peer datagrams dropped because the reader fell behind by kMaxQueuedDatagrams.
    std::size_t droppedDatagrams() const;

    // Releases the allocation (best effort, one Refresh with lifetime 0), finishes the data
    // stream, ends the receive loop and closes the socket, and fails a pending allocate with
    // allocationFailed. Callable from any thread, more than once.
    void close();

  private:
    struct Transaction {
        core::Bytes request;
        std::optional<core::Bytes> response;
        core::Once<bool> wake;
    };
    struct Outcome {
        std::optional<core::Bytes> response;  // none: no answer in time, or the client ended
        bool ended = false;
    };

    TURNClient(boost::asio::any_io_executor ex, std::string relayHost, int relayPort,
               TurnCredentials credentials, std::string realm, std::shared_ptr<core::Clock> clock,
               Timing timing);

    static boost::asio::awaitable<AllocateResult> allocateBody(std::shared_ptr<TURNClient> self);
    static boost::asio::awaitable<void> permissionBody(std::shared_ptr<TURNClient> self,
                                                       std::string host);
    static boost::asio::awaitable<void> maintain(std::weak_ptr<TURNClient> weak);

    // The Allocate request and the long-term-credential exchange that may follow it.
    boost::asio::awaitable<Outcome> allocateExchange();
    // Sends `request` (transaction `id`) until answered, the deadline passes or the client ends.
    boost::asio::awaitable<Outcome> transact(core::Bytes request, STUNCodec::TxID id,
                                             core::TimePoint deadline);
    // An authenticated request with the current nonce: retried on a challenge or a stale nonce.
    // `build` makes the request for a transaction id and nonce.
    template <class Build>
    boost::asio::awaitable<Outcome> authenticated(Build build, core::TimePoint deadline);
    // Takes REALM and NONCE from an error response; true when the request is worth a retry.
    bool acceptChallenge(core::ByteSpan errorResponse, std::optional<std::string> sentNonce);

    boost::asio::awaitable<bool> refreshAllocation(std::uint32_t lifetime);
    boost::asio::awaitable<bool> refreshPermission(const std::string& host);

    void receiveNext();
    void dispatch(core::ByteSpan datagram);
    void endLoop();
    void closeOnStrand();
    std::optional<std::string_view> nonceView() const;

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const std::string relayHost_;
    const int relayPort_;
    const TurnCredentials credentials_;
    const std::shared_ptr<core::Clock> clock_;
    const Timing timing_;

    // Strand state.
    std::string realm_;
    std::optional<std::string> nonce_;
    std::map<STUNCodec::TxID, std::shared_ptr<Transaction>> transactions_;
    std::set<std::string> permittedHosts_;
    std::uint32_t grantedLifetime_ = STUNCodec::kAllocationLifetime;
    bool allocateCalled_ = false;
    bool loopEnded_ = false;
    core::Task maintenance_;

    // Shared with other threads.
    mutable std::mutex mutex_;
    std::shared_ptr<UdpSocketConnection> conn_;
    std::optional<DataStream> stream_;
    std::optional<HostPort> relayed_;
    std::optional<HostPort> reflexive_;
    std::size_t dropped_ = 0;
    bool closed_ = false;
};

}  // namespace nimbrel::transport::wan
