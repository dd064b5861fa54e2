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
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/task.hpp"
#include "protocol/packet.hpp"
#include "transport/datagram_connection.hpp"
#include "transport/reliable_channel.hpp"
#include "transport/send_budget.hpp"
#include "transport/video_frame_envelope.hpp"

namespace nimbrel::transport {

class TransportError : public std::exception {
  public:
    // sendQueueOverflow: reliable payloads piled up behind a full window past the channel's
    // bound; the peer has stopped acknowledging while still sending.
    // sendBudgetExceeded: the waiting payloads of all sessions sharing a budget went past it,
    // and this session held the most.
    // unacknowledged: the peer went on sending but acknowledged nothing on a channel for the
    // acknowledgement limit while payloads waited there.
    enum class Case : std::uint8_t {
        idleTimeout,
        sendQueueOverflow,
        sendBudgetExceeded,
        unacknowledged
    };
    explicit TransportError(Case c, std::string detail = {})
        : kind(c), detail_(std::move(detail)) {}
    const char* what() const noexcept override {
        if (!detail_.empty()) return detail_.c_str();
        switch (kind) {
            case Case::idleTimeout:
                return "idle timeout";
            case Case::sendQueueOverflow:
                return "send queue overflow";
            case Case::sendBudgetExceeded:
                return "send budget exceeded";
            case Case::unacknowledged:
                return "not acknowledged";
        }
        return "transport error";
    }
    // The peer stopped acknowledging what it was sent (the session ends; a last word may go).
    bool peerStoppedAcknowledging() const {
        return kind == Case::sendQueueOverflow || kind == Case::sendBudgetExceeded ||
               kind == Case::unacknowledged;
    }
    bool operator==(const TransportError& o) const { return kind == o.kind; }
    Case kind;

  private:
    std::string detail_;
};

// One encoded frame as the session loop holds it: the envelope's parts, read in place, and the
// fields every slice's frame header carries.
struct VideoFrame {
    std::uint32_t frameID = 0;
    std::uint16_t displayID = 0;
    bool isKeyframe = false;
    std::uint64_t captureTimestamp = 0;
    std::uint32_t encodeDurationUs = 0;
    VideoFrameEnvelope::Codec codec = VideoFrameEnvelope::Codec::hevc;
    int nalLengthSize = 4;
    std::span<const core::Bytes> parameterSets;
    core::ByteSpan data;
    int parityCount = 0;
};

enum class FrameSendResult : std::uint8_t {
    sent,
    tooLarge,  // the envelope does not fit the slice header's counts; nothing was sent
    closed,    // the session has ended; nothing was sent
    timedOut,  // called from outside the strand, which did not take the frame in time
};

class UDPSession : public std::enable_shared_from_this<UDPSession> {
  public:
    using Channel = protocol::Channel;
    using Key = std::span<const std::uint8_t, 32>;
    // Hands one sealed datagram to the path; the bytes are valid only during the call.
    using TransmitFn = std::function<void(core::ByteSpan)>;
    using ReceiveFn = std::function<void(Channel, core::Bytes)>;
    // Told once that the session ended: with an error for the idle time-out and for a peer that
    // stopped acknowledging (a queue or the shared budget overflowed, or nothing was acknowledged
    // in time), without otherwise.
    using DisconnectFn = std::function<void(std::optional<TransportError>)>;

    static constexpr auto keepaliveInterval = std::chrono::seconds(5);
    static constexpr auto idleTimeout = std::chrono::seconds(30);
    // A peer that goes on sending for this long while acknowledging nothing of what waits on a
    // channel ends the session (a silent one is left to the idle limit).
    static constexpr auto acknowledgementTimeout = std::chrono::seconds(10);
    // With nothing in flight the retransmit timer is only a backstop: every sealed packet arms
    // it for its own deadline, so an idle session does not wake for it.
    static constexpr auto idleRetransmitPoll = std::chrono::seconds(60);
    // Datagram buffers of the frame path: a frame with parity (at most 255 slices) is sealed and
    // handed over as one batch; a larger frame (no parity) goes out in successive batches of the
    // same buffers.
    static constexpr std::size_t frameBatchDatagrams = 255;
    // Reliable payloads that find the window full wait in order, each channel's queue bounded in
    // bytes (every payload counted with a fixed overhead, so empty ones count too). Bulk has room
    // for the largest clipboard item cut into chunks; control and input for bursts.
    static constexpr std::size_t pendingOverhead = 64;
    static constexpr std::size_t pendingLimitControl = 512u * 1024;
    static constexpr std::size_t pendingLimitBulk = 96u * 1024 * 1024;
    // How long a caller outside the strand waits for the strand to take its frame.
    static constexpr auto frameCallTimeout = std::chrono::seconds(1);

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

    // Counts the payloads waiting behind full windows against a budget shared with other
    // sessions; without one only each channel's own bound holds. Before start().
    void shareSendBudget(std::shared_ptr<SendBudget> budget);
    void start(ReceiveFn onReceive, DisconnectFn onDisconnect);
    // Never fails towards the caller. A reliable payload that finds the window full waits for
    // room, where a newer cursor position, display list or keep-alive replaces the one waiting;
    // a queue past its bound ends the session (onDisconnect with sendQueueOverflow), and so does
    // holding the most when the shared budget is exceeded (sendBudgetExceeded). Unreliable
    // payloads that cannot be carried are dropped.
    void send(core::ByteSpan payload, Channel channel);
    void send(core::Bytes&& payload, Channel channel);
    // The last message of an ending session (a goodbye): sent at once, past the queue, and when
    // the window is full, once and beyond it instead of waiting for room that will not come.
    void sendLastWord(core::Bytes payload, Channel channel);
    // Reliable payloads waiting for room in the window on `channel` (tests and diagnostics;
    // on the strand only).
    std::size_t pendingCount(Channel channel) const { return pending_[index(channel)].size(); }
    std::size_t pendingBytes(Channel channel) const { return pendingBytes_[index(channel)]; }
    void injectReceive(core::ByteSpan datagram);
    // One frame on video: envelope, slice headers and payload written straight into preallocated
    // datagram buffers, sealed in place and handed to the path as one batch; the datagrams are
    // byte for byte those of slicing the encoded envelope and sending every slice. On the strand
    // it runs at once; from another thread it waits until the strand has sent the frame (the
    // frame's bytes are read where they are, never queued), so it must not be called from a
    // thread the strand needs in order to run.
    FrameSendResult sendVideoFrame(const VideoFrame& frame);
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
               std::shared_ptr<DatagramConnection> connection, std::uint32_t sessionID, Key sendKey,
               Key receiveKey, std::uint64_t initialNonce, TransmitFn transmit);

  private:
    friend struct UDPSessionTestAccess;  // tests start sequence numbers near the wrap
    static constexpr std::size_t kChannels = 5;
    static std::size_t index(Channel c) { return static_cast<std::size_t>(c); }
    bool onStrand() const { return strand_.running_in_this_thread(); }

    void startOnStrand(ReceiveFn onReceive, DisconnectFn onDisconnect);
    void closeOnStrand();
    // `owned`, when given, holds the payload's bytes and may be taken into a queue.
    void sendOnStrand(core::ByteSpan payload, Channel channel, core::Bytes* owned = nullptr);
    void sendReliable(core::ByteSpan payload, Channel channel, core::Bytes* owned);
    void sealReliable(core::ByteSpan payload, Channel channel);
    void enqueueReliable(core::ByteSpan payload, Channel channel, core::Bytes* owned);
    void flushPending(Channel channel);
    void dropPending(std::size_t channelIndex, std::size_t payloadBytes);
    // Ends the session because the peer stopped acknowledging: what waits is let go, only a
    // last word is carried from here on.
    void endUnacknowledged(TransportError error);
    void evictedFromBudget(const SendBudget::Figures& figures);
    void leaveBudgetIfPicked();
    void oweAcknowledgement(std::size_t channelIndex, core::TimePoint now);
    // Called for every datagram the peer is heard with: the error that ends the session when it
    // has gone on sending for the acknowledgement limit while owing one on `channel`.
    std::optional<TransportError> acknowledgementOverdue(Channel channel, core::TimePoint now);
    std::string waitingSummary(std::size_t channelIndex) const;
    void sendLastWordOnStrand(core::ByteSpan payload, Channel channel);
    void sendUnreliable(core::ByteSpan payload, Channel channel);
    void handleDatagram(core::ByteSpan datagram);
    void receiveReliable(Channel channel, std::uint16_t seq, std::uint64_t nonce,
                         core::ByteSpan payload);
    void processIncomingAck(Channel channel, std::uint64_t nonce, core::ByteSpan payload);
    void sendAck(Channel channel);
    FrameSendResult sendVideoFrameOnStrand(const VideoFrame& frame);
    std::uint8_t* frameSlot(std::size_t i) { return framePool_.data() + i * kSlotSize; }
    void transmitBatch(std::span<const core::ByteSpan> batch);
    void armFrameCalls();
    void serveFrameCall();
    void endFrameCalls();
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

    // Payloads behind a full window; `kind` names what a newer payload of the same kind replaces.
    enum class PendingKind : std::uint8_t { ordinary, keepalive, cursorPosition, displayList };
    struct Pending {
        core::Bytes payload;
        PendingKind kind = PendingKind::ordinary;
    };
    std::array<std::deque<Pending>, kChannels> pending_;
    std::array<std::size_t, kChannels> pendingBytes_{};
    bool overflowed_ = false;  // the peer stopped acknowledging: the session is ending
    std::shared_ptr<SendBudget> budget_;
    std::unique_ptr<SendBudget::Share> budgetShare_;
    // Set from another session's thread when the budget picks this one to end.
    const std::shared_ptr<std::atomic<bool>> budgetPicked_ =
        std::make_shared<std::atomic<bool>>(false);
    // Per reliable channel: since when the peer owes an acknowledgement (the first packet put in
    // flight on an empty window, or the latest acknowledgement that removed any), and when it was
    // first heard from after that.
    std::array<core::TimePoint, kChannels> ackOwedSince_{};
    std::array<std::optional<core::TimePoint>, kChannels> heardWhileOwed_{};

    core::Task keepaliveTask_;
    std::array<core::Task, kChannels> retransmitTasks_;
    std::array<std::shared_ptr<core::Timer>, kChannels> retransmitTimers_;
    std::array<core::TimePoint, kChannels> retransmitWake_{};
    ReceiveFn onReceive_;
    DisconnectFn onDisconnect_;
    bool started_ = false;
    bool closed_ = false;

    static constexpr std::size_t kSlotSize =
        static_cast<std::size_t>(core::Nimbrel::maxDatagramSize);
    std::array<std::uint8_t, kSlotSize> scratch_;
    EnvelopeReader envelope_;
    std::vector<std::uint8_t> framePool_;  // frameBatchDatagrams slots, made with the first frame
    std::array<core::ByteSpan, frameBatchDatagrams> batch_{};

    // A frame handed over from outside the strand: at most one waits, the strand is woken through
    // an eventfd whose read stays armed (no allocation per frame; made with the first such frame),
    // and the caller is told through the condition variable.
    struct FrameCall {
        const VideoFrame* frame = nullptr;
        FrameSendResult result = FrameSendResult::closed;
        bool taken = false;
        bool done = false;
    };
    std::mutex callMutex_;
    std::condition_variable callCv_;
    FrameCall* call_ = nullptr;
    bool callsEnded_ = false;
    int wakeFd_ = -1;
    std::optional<boost::asio::posix::stream_descriptor> wake_;
    std::uint64_t wakeCount_ = 0;
    core::Bytes openBuf_;

    // Mirrors of the loss trackers for lossRate() from other threads.
    std::array<std::atomic<std::uint64_t>, kChannels> statReceived_{};
    std::array<std::atomic<std::uint64_t>, kChannels> statLost_{};
};

}  // namespace nimbrel::transport
