#pragma once
// The encrypted UDP session between host and client: every payload becomes one sealed datagram;
// control, input and bulk are delivered reliably and in order (acknowledgements, retransmission),
// video and audio are sent once and their losses counted; an empty control payload keeps a silent
// session alive and 30 s without an authenticated datagram ends it.
//
// Actor-style: all state lives on the session's strand. Public calls made on the strand run at
// once; from elsewhere they are posted. Callbacks and the transmit function run on the strand.
// All timers go through the core::Clock seam.
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/task.hpp"
#include "protocol/packet.hpp"
#include "transport/datagram_connection.hpp"
#include "transport/reliable_channel.hpp"

namespace nimbrel::transport {

class TransportError : public std::exception {
public:
    enum class Case : std::uint8_t { idleTimeout };
    explicit TransportError(Case c) : kind(c) {}
    const char* what() const noexcept override { return "idle timeout"; }
    bool operator==(const TransportError& o) const { return kind == o.kind; }
    Case kind;
};

class UDPSession : public std::enable_shared_from_this<UDPSession> {
public:
    using Channel = protocol::Channel;
    using Key = std::span<const std::uint8_t, 32>;
    // Hands one sealed datagram to the path; the bytes are valid only during the call.
    using TransmitFn = std::function<void(core::ByteSpan)>;
    using ReceiveFn = std::function<void(Channel, core::Bytes)>;
    // Told once that the session ended: with an error for the idle time-out, without otherwise.
    using DisconnectFn = std::function<void(std::optional<TransportError>)>;

    static constexpr auto keepaliveInterval = std::chrono::seconds(5);
    static constexpr auto idleTimeout = std::chrono::seconds(30);
    static constexpr auto idleRetransmitPoll = std::chrono::milliseconds(50);

    // On a connected datagram flow; nothing is read from it before start().
    static std::shared_ptr<UDPSession> create(boost::asio::any_io_executor ex,
                                              std::shared_ptr<core::Clock> clock,
                                              std::shared_ptr<DatagramConnection> connection,
                                              std::uint32_t sessionID, Key sendKey, Key receiveKey,
                                              std::uint64_t initialNonce);
    // On a caller's transmit function; received datagrams arrive through injectReceive().
    static std::shared_ptr<UDPSession> create(boost::asio::any_io_executor ex,
                                              std::shared_ptr<core::Clock> clock,
                                              std::uint32_t sessionID, Key sendKey, Key receiveKey,
                                              std::uint64_t initialNonce, TransmitFn transmit);
    ~UDPSession();

    UDPSession(const UDPSession&) = delete;
    UDPSession& operator=(const UDPSession&) = delete;

    void start(ReceiveFn onReceive, DisconnectFn onDisconnect);
    // Never fails towards the caller: what cannot be carried is dropped.
    void send(core::ByteSpan payload, Channel channel);
    void send(core::Bytes&& payload, Channel channel);
    void injectReceive(core::ByteSpan datagram);
    // Stops the timers, cancels the connection, tells onDisconnect (once); later sends go nowhere.
    void close();

    // lost / (received + lost) on video and audio; 0 elsewhere. Callable from any thread.
    double lossRate(Channel channel) const;
    std::uint32_t sessionID() const { return sessionID_; }
    const boost::asio::strand<boost::asio::any_io_executor>& executor() const { return strand_; }

private:
    struct PrivateTag {};

public:
    UDPSession(PrivateTag, boost::asio::any_io_executor ex, std::shared_ptr<core::Clock> clock,
               std::shared_ptr<DatagramConnection> connection, std::uint32_t sessionID,
               Key sendKey, Key receiveKey, std::uint64_t initialNonce, TransmitFn transmit);

private:
    friend struct UDPSessionTestAccess;  // tests start sequence numbers near the wrap
    static constexpr std::size_t kChannels = 5;
    static std::size_t index(Channel c) { return static_cast<std::size_t>(c); }
    bool onStrand() const { return strand_.running_in_this_thread(); }

    void startOnStrand(ReceiveFn onReceive, DisconnectFn onDisconnect);
    void closeOnStrand();
    void sendOnStrand(core::ByteSpan payload, Channel channel);
    void sendReliable(core::ByteSpan payload, Channel channel);
    void sendUnreliable(core::ByteSpan payload, Channel channel);
    void handleDatagram(core::ByteSpan datagram);
    void receiveReliable(Channel channel, std::uint16_t seq, std::uint64_t nonce,
                         core::ByteSpan payload);
    void processIncomingAck(Channel channel, std::uint64_t nonce, core::ByteSpan payload);
    void sendAck(Channel channel);
    std::optional<core::TimePoint> retransmitExpired(Channel channel);
    void tickKeepalive();
    void connectionEnded();
    void disconnect(std::optional<TransportError> error);
    std::optional<std::uint64_t> takeNonce();
    void transmit(core::ByteSpan datagram);
    void armRetransmit(Channel channel, core::TimePoint deadline);

    static boost::asio::awaitable<void> retransmitLoop(std::weak_ptr<UDPSession> weak,
                                                       std::shared_ptr<core::Timer> timer,
                                                       Channel channel);
    static boost::asio::awaitable<void> keepaliveLoop(std::weak_ptr<UDPSession> weak,
                                                      std::shared_ptr<core::Clock> clock);
    static void receiveNext(std::weak_ptr<UDPSession> weak,
                            std::shared_ptr<DatagramConnection> connection,
                            boost::asio::strand<boost::asio::any_io_executor> strand);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const std::shared_ptr<core::Clock> clock_;
    const std::shared_ptr<DatagramConnection> conn_;
    const TransmitFn transmitFn_;
    const std::uint32_t sessionID_;
    protocol::PacketSealer sealer_;
    protocol::PacketOpener opener_;

    std::uint64_t nonce_;
    std::array<std::unique_ptr<ReliableChannelSender>, kChannels> reliableSenders_;
    std::array<std::unique_ptr<ReliableChannelReceiver>, kChannels> reliableReceivers_;
    std::array<std::optional<LossTracker>, kChannels> lossTrackers_;
    std::array<std::uint16_t, kChannels> unreliableSeqs_{};
    std::array<ReplayWindow, kChannels> replayWindows_;
    std::array<std::optional<std::uint64_t>, kChannels> lastAckNonce_;
    core::TimePoint lastRecvTime_;
    core::TimePoint lastSendTime_;

    core::Task keepaliveTask_;
    std::array<core::Task, kChannels> retransmitTasks_;
    std::array<std::shared_ptr<core::Timer>, kChannels> retransmitTimers_;
    std::array<core::TimePoint, kChannels> retransmitWake_{};
    ReceiveFn onReceive_;
    DisconnectFn onDisconnect_;
    bool started_ = false;
    bool closed_ = false;

    std::array<std::uint8_t, static_cast<std::size_t>(core::Nimbrel::maxDatagramSize)> scratch_;
    core::Bytes openBuf_;

    // Mirrors of the loss trackers for lossRate() from other threads.
    std::array<std::atomic<std::uint64_t>, kChannels> statReceived_{};
    std::array<std::atomic<std::uint64_t>, kChannels> statLost_{};
};

}  // namespace nimbrel::transport
