#pragma once
// The one object through which a host or a client talks to the relay service: a WebSocket over
// TLS to the relay's signalling port carrying the JSON messages of relay_message.hpp. It registers
// its owner under the owner's fingerprint and answers the relay's registration challenges by
// itself, looks up other parties, forwards candidate messages, sends "ping" every 15 s, and hands
// every usable incoming message to its owner on a stream.
//
// TLS always verifies the relay: its certificate must chain to the system trust store (OpenSSL's
// default paths, so SSL_CERT_FILE / SSL_CERT_DIR apply) and name the host connected to.
//
// Actor-style: every state change and all socket work run on the client's strand; the public
// calls may be made from any thread. Sends never throw and never report failure: without a live
// connection they do nothing. All messages go through one FIFO writer (WebSocket allows one
// write at a time), so keep-alives, challenge answers and owner sends never interleave.
//
// Bounds: `connect` gives up after kConnectDeadline; at most Limits::maxQueuedSends messages wait
// for the writer (more are dropped), and low-priority ones (an owner's answers to parties it
// does not know, which anyone on the relay can call for) wait in a queue of their own, bounded
// by Limits::maxQueuedLowPriority (a newcomer pushes the oldest out), that the writer takes from
// only when the other is empty and at most at Limits::lowPriorityPerSecond, so that they never
// pile up in the relay ahead of the normal ones; a write
// that makes no headway for Limits::writeStallLimit (real time) ends the connection; at most
// Limits::maxBufferedMessages unread messages wait on the stream. Anyone registered with the relay
// can send us "ice" messages, so they never end the connection: while the owner has not caught up
// (a burst), one sender gets at most Limits::maxUnreadPerSender onto the stream and "ice" messages
// beyond the stream's bound are dropped, counted and logged once per burst. Only the relay's own
// messages beyond the bound end the connection (the stream then finishes after the buffered ones).
// The receive loop never waits on a send. An incoming message larger than kMaxIncomingMessageSize
// ends the connection (oversizedMessage() then tells its size), without ever holding more than the
// limit.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async_stream.hpp"
#include "core/clock.hpp"
#include "core/once.hpp"
#include "core/task.hpp"
#include "platform/crypto/crypto.hpp"
#include "transport/wan/relay_message.hpp"

namespace nimbrel::transport::wan {

struct RelaySignalingLimits {
    std::size_t maxQueuedSends = 256;        // messages waiting for the writer
    std::size_t maxQueuedLowPriority = 512;  // low-priority ones, waiting behind those
    // The pace of low-priority messages: this many at once, then this many a second.
    std::size_t lowPriorityBurst = 16;
    double lowPriorityPerSecond = 128;
    std::size_t maxBufferedMessages = 1024;  // unread messages on the stream
    std::size_t maxUnreadPerSender = 32;     // "ice" messages of one sender in one unread burst
    // Real time, whatever the client's clock is: a write that makes no headway for this long
    // ends the connection. The network stalls in real time; a test that moves its clock on
    // while a write is in flight must not end the connection for it.
    std::chrono::milliseconds writeStallLimit = std::chrono::seconds(30);
};

class RelaySignalingClient : public std::enable_shared_from_this<RelaySignalingClient> {
  public:
    static constexpr core::Duration kKeepaliveInterval = std::chrono::seconds(15);
    // Real time, whatever `clock` is: how long connect() waits for TCP, TLS and the WebSocket
    // upgrade together.
    static constexpr core::Duration kConnectDeadline = std::chrono::seconds(15);
    static constexpr core::Duration kWriteStallLimit = RelaySignalingLimits{}.writeStallLimit;
    static constexpr std::size_t kMaxIncomingMessageSize = 64 * 1024;

    using Limits = RelaySignalingLimits;
    // Low: written only when no normal message waits, at a pace, and dropped when too many wait.
    enum class Priority : std::uint8_t { normal, low };

    enum class State : std::uint8_t {
        idle,        // never connected
        connecting,  // connect() is waiting
        connected,   // messages flow
        ended,       // the relay or the network ended the connection, or connect() failed
        closed,      // close() was called
    };

    // `port` lies in 0...65535 (callers pass NimbrelRelaySettings::signalingPort). The keep-alive
    // and the write-stall limit run on `clock`.
    static std::shared_ptr<RelaySignalingClient> create(boost::asio::any_io_executor ex,
                                                        std::string host, int port,
                                                        std::shared_ptr<core::Clock> clock,
                                                        Limits limits = {});
    ~RelaySignalingClient();
    RelaySignalingClient(const RelaySignalingClient&) = delete;
    RelaySignalingClient& operator=(const RelaySignalingClient&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }

    // Opens the connection and returns when the WebSocket is up; the stream, the receive loop and
    // the keep-alive then run. Throws boost::system::system_error: the connection's error (name
    // resolution, refused, TLS verification, WebSocket upgrade), timed_out after
    // kConnectDeadline, operation_aborted when close() comes first. The stream exists (and is
    // finished) after a failed connect.
    boost::asio::awaitable<void> connect();

    // The stream of incoming messages; none before connect(). It finishes when the connection
    // ends or close() is called. One reader at a time.
    std::optional<core::AsyncStream<RelayMessage>> messages() const;

    // Sends "register" with the fingerprint and raw public key of `privateKey`, kept to answer the
    // relay's challenges (a later call replaces it). The verdict arrives on the stream.
    boost::asio::awaitable<void> registerKey(platform::crypto::SecretKey32 privateKey);
    // Sends "lookup" for the fingerprint; the answer arrives as found, notFound or error.
    boost::asio::awaitable<void> lookup(std::string publicKey);
    // Sends one "ice" message; `sdpMid` is left out of the message when absent.
    boost::asio::awaitable<void> sendICE(std::string target, std::string candidate,
                                         std::optional<std::string> sdpMid,
                                         Priority priority = Priority::normal);
    boost::asio::awaitable<void> ping();
    // Queues one "ice" message for the writer and returns at once, for readers of the stream
    // that must never wait on a send; any thread.
    void postICE(std::string target, std::string candidate, std::optional<std::string> sdpMid,
                 Priority priority = Priority::normal);

    // Cancels the keep-alive, finishes the stream and closes the connection; any thread, any
    // time, more than once. A waiting connect() throws operation_aborted.
    void close();

    State state() const;
    // The error of the last failed receive; set on each failure, never cleared.
    std::optional<boost::system::error_code> lastRecvError() const;
    // Messages waiting for the writer (tests and diagnostics).
    std::size_t queuedSends() const;
    // Incoming messages dropped for a sender over its budget (tests and diagnostics).
    std::size_t droppedMessages() const { return dropped_.load(); }
    // The size of the incoming message that ended the connection for being over
    // kMaxIncomingMessageSize (at least that size when it came in fragments).
    std::optional<std::size_t> oversizedMessage() const;

    struct Connection;

  private:
    RelaySignalingClient(boost::asio::any_io_executor ex, std::string host, int port,
                         std::shared_ptr<core::Clock> clock, Limits limits);

    boost::asio::awaitable<void> connectOnStrand(std::uint64_t generation);
    boost::asio::awaitable<void> sendOnStrand(std::optional<std::string> text,
                                              Priority priority = Priority::normal);
    static boost::asio::awaitable<void> sendOn(std::shared_ptr<Connection> c, std::string text,
                                               Priority priority);
    // Hands the text to the writer without waiting; nothing when it was not queued.
    static std::optional<core::Once<bool>> enqueue(const std::shared_ptr<Connection>& c,
                                                   std::string text, Priority priority);
    static boost::asio::awaitable<void> recvLoop(std::shared_ptr<RelaySignalingClient> self,
                                                 std::shared_ptr<Connection> c,
                                                 core::AsyncStream<RelayMessage> stream);
    void handleChallenge(std::shared_ptr<Connection> c, const RawRelayMessage& raw);
    static boost::asio::awaitable<void> keepalive(std::weak_ptr<RelaySignalingClient> weak,
                                                  std::shared_ptr<core::Clock> clock);
    void recordRecvError(boost::system::error_code ec);
    void connectionEnded(const std::shared_ptr<Connection>& c);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const std::string host_;
    const int port_;
    const std::shared_ptr<core::Clock> clock_;
    const Limits limits_;

    mutable std::mutex mutex_;
    std::shared_ptr<Connection> conn_;
    std::optional<core::AsyncStream<RelayMessage>> messages_;
    core::Task keepaliveTask_;
    std::optional<platform::crypto::SecretKey32> pendingRegistrationKey_;
    std::optional<boost::system::error_code> lastRecvError_;
    std::optional<std::size_t> oversized_;
    std::optional<core::Once<boost::system::error_code>> connectDecided_;
    std::uint64_t closeGeneration_ = 0;
    State state_ = State::idle;
    std::atomic<std::size_t> dropped_{0};
};

}  // namespace nimbrel::transport::wan
