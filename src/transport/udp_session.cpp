/*
 * Runs one encrypted UDP session: it seals payloads into datagrams, resends and orders those on
 * reliable channels, cuts video frames into slices, and opens what arrives. State belongs to one
 * strand; public calls run at once when already there and are posted otherwise, except a video
 * frame, which blocks its caller through a mutex, a condition variable and an eventfd. Reliable
 * payloads go straight into the send window or wait in a queue that acknowledgements empty.
 * Incoming datagrams are authenticated before they touch any state. Two loops handle resending and
 * keep-alives, holding the session weakly so that they do not keep it alive.
 */
#include "transport/udp_session.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <type_traits>
#include <variant>

#include "core/log.hpp"
#include "protocol/control_message.hpp"
#include "transport/video_slicer.hpp"

namespace nimbrel::transport {

namespace asio = boost::asio;
using protocol::Channel;
using protocol::PacketFlags;
using protocol::PacketHeader;

std::shared_ptr<UDPSession> UDPSession::create(asio::any_io_executor ex,
                                               std::shared_ptr<core::Clock> clock,
                                               std::shared_ptr<DatagramConnection> connection,
                                               std::uint32_t sessionID, Key sendKey, Key receiveKey,
                                               std::uint64_t initialNonce) {
    // The lambda needs its own reference because connection is moved into the constructor below.
    // Single datagrams go out through this function, batches through conn_ directly.
    auto conn = connection;
    TransmitFn fn = [conn](core::ByteSpan d) { conn->send(d); };
    auto session = std::make_shared<UDPSession>(PrivateTag{}, std::move(ex), std::move(clock),
                                                std::move(connection), sessionID, sendKey,
                                                receiveKey, initialNonce, std::move(fn));
    return session;
}

// With no connection, start() begins no reads; datagrams come in through injectReceive(), and
// frame batches go out one datagram at a time through transmit.
std::shared_ptr<UDPSession> UDPSession::create(asio::any_io_executor ex,
                                               std::shared_ptr<core::Clock> clock,
                                               std::uint32_t sessionID, Key sendKey, Key receiveKey,
                                               std::uint64_t initialNonce, TransmitFn transmit) {
    auto session = std::make_shared<UDPSession>(PrivateTag{}, std::move(ex), std::move(clock),
                                                nullptr, sessionID, sendKey, receiveKey,
                                                initialNonce, std::move(transmit));
    return session;
}

UDPSession::UDPSession(PrivateTag, asio::any_io_executor ex, std::shared_ptr<core::Clock> clock,
                       std::shared_ptr<DatagramConnection> connection, std::uint32_t sessionID,
                       Key sendKey, Key receiveKey, std::uint64_t initialNonce, TransmitFn transmit)
    : strand_(asio::make_strand(std::move(ex))),
      clock_(std::move(clock)),
      conn_(std::move(connection)),
      transmitFn_(std::move(transmit)),
      sessionID_(sessionID),
      sealer_(sendKey),
      opener_(receiveKey),
      nonce_(initialNonce) {
    // Each channel gets either a sender and receiver pair or a loss tracker. Later code takes a
    // null sender or receiver to mean that the channel is not reliable.
    for (Channel c : protocol::channelAllCases) {
        const std::size_t i = index(c);
        if (protocol::isReliable(c)) {
            reliableSenders_[i] = std::make_unique<ReliableChannelSender>();
            reliableReceivers_[i] = std::make_unique<ReliableChannelReceiver>();
        } else {
            lossTrackers_[i].emplace();
        }
    }
    // Both clocks start at construction, so time spent before start() already counts towards the
    // idle limit.
    lastRecvTime_ = clock_->now();
    lastSendTime_ = lastRecvTime_;
}

UDPSession::~UDPSession() {
    // A retransmit loop shares ownership of its timer and may be asleep on it. Cancelling wakes
    // the loop, which then finds the session gone and returns.
    for (auto& t : retransmitTimers_)
        if (t) t->cancel();
}

// ---- public entry points: run at once on the strand, else posted to it ----

void UDPSession::start(ReceiveFn onReceive, DisconnectFn onDisconnect) {
    if (onStrand()) return startOnStrand(std::move(onReceive), std::move(onDisconnect));
    asio::post(strand_, [self = shared_from_this(), r = std::move(onReceive),
                         d = std::move(onDisconnect)]() mutable {
        self->startOnStrand(std::move(r), std::move(d));
    });
}

// Takes effect only before the session has started or closed. The function given to the budget
// holds the session weakly, so an account in the budget cannot keep a session alive.
void UDPSession::shareSendBudget(std::shared_ptr<SendBudget> budget) {
    if (!onStrand())
        return asio::post(strand_, [self = shared_from_this(), b = std::move(budget)]() mutable {
            self->shareSendBudget(std::move(b));
        });
    if (started_ || closed_ || !budget) return;
    // The old share is given up before joining, so a second call does not leave the session with
    // two accounts.
    budgetShare_.reset();
    // Another session's charge may pick this one: the news goes to this session's strand.
    // The flag lets whatever runs next on the strand end the session, ahead of the handlers
    // queued before the news; the posted call covers a strand with nothing else to run.
    budgetShare_ = budget->join([weak = weak_from_this(), strand = strand_,
                                 picked = budgetPicked_](const SendBudget::Figures& figures) {
        // The flag is set before the post, so a handler already queued on the strand can see it.
        picked->store(true);
        asio::post(strand, [weak, figures] {
            if (auto self = weak.lock()) self->evictedFromBudget(figures);
        });
    });
    budget_ = std::move(budget);
}

void UDPSession::send(core::ByteSpan payload, Channel channel) {
    if (onStrand()) return sendOnStrand(payload, channel);
    // The caller's bytes are borrowed for this call alone, so a copy is made to travel to the
    // strand.
    send(core::Bytes(payload.begin(), payload.end()), channel);
}

void UDPSession::send(core::Bytes&& payload, Channel channel) {
    // The extra pointer lets the queue take the buffer over if the payload has to wait; a payload
    // sealed at once is just read.
    if (onStrand()) return sendOnStrand(payload, channel, &payload);
    asio::post(strand_, [self = shared_from_this(), p = std::move(payload), channel]() mutable {
        self->sendOnStrand(p, channel, &p);
    });
}

// From another thread, the caller places a FrameCall on its own stack in call_, wakes the strand
// through the eventfd and waits. Before the strand takes it, the deadline can withdraw it. Once
// taken, the caller must wait for done, since the strand is reading the frame and will write the
// result into this stack object.
FrameSendResult UDPSession::sendVideoFrame(const VideoFrame& frame) {
    if (onStrand()) return sendVideoFrameOnStrand(frame);
    // The calling thread blocks in real time, whatever clock the session's timers run on.
    const auto deadline = core::Clock::system()->now() + frameCallTimeout;
    FrameCall call;
    call.frame = &frame;
    std::unique_lock lock(callMutex_);
    // There is one call_ place, so frames from several threads take turns, and time spent waiting
    // for a turn counts against the same deadline.
    if (!callCv_.wait_until(lock, deadline, [&] { return callsEnded_ || call_ == nullptr; }))
        return FrameSendResult::timedOut;
    if (callsEnded_) return FrameSendResult::closed;
    if (!wake_) {
        // The first frame from another thread: the wake-up is made once and stays armed.
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) {
            core::log::error("[UDPSession] no eventfd, a frame from another thread is refused");
            return FrameSendResult::closed;
        }
        wake_.emplace(strand_, fd);
        wakeFd_ = fd;
        // Arming has to happen on the strand. The write below may come first without being lost,
        // because an eventfd stays readable until its count is read.
        asio::post(strand_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->armFrameCalls();
        });
    }
    call_ = &call;
    // Under the lock: the strand closes the eventfd only with the lock held and calls ended.
    const std::uint64_t one = 1;
    // EAGAIN means the counter is too full to add to, so it is already readable and the strand
    // will wake anyway.
    if (::write(wakeFd_, &one, sizeof one) < 0 && errno != EAGAIN) {
        call_ = nullptr;
        callCv_.notify_all();
        return FrameSendResult::closed;
    }
    // done without taken is the closing case: endFrameCalls() answers a waiting call without
    // serving it.
    if (!callCv_.wait_until(lock, deadline, [&] { return call.taken || call.done; })) {
        call_ = nullptr;  // never taken: withdrawn, the strand will not see it
        callCv_.notify_all();
        return FrameSendResult::timedOut;
    }
    // Taken: the strand is sending it now, which ends in bounded time.
    callCv_.wait(lock, [&] { return call.done; });
    return call.result;
}

void UDPSession::sendLastWord(core::Bytes payload, Channel channel) {
    if (onStrand()) return sendLastWordOnStrand(payload, channel);
    asio::post(strand_, [self = shared_from_this(), p = std::move(payload), channel] {
        self->sendLastWordOnStrand(p, channel);
    });
}

void UDPSession::injectReceive(core::ByteSpan datagram) {
    if (onStrand()) return handleDatagram(datagram);
    asio::post(strand_,
               [self = shared_from_this(), d = core::Bytes(datagram.begin(), datagram.end())] {
                   self->handleDatagram(d);
               });
}

void UDPSession::close() {
    if (onStrand()) return closeOnStrand();
    asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

// Reads the atomic copies that handleDatagram() publishes, not the tracker itself, so it needs no
// strand. The two loads are separate and may come from neighbouring updates. Nothing counted gives
// 0.
double UDPSession::lossRate(Channel channel) const {
    const std::size_t i = index(channel);
    if (i >= kChannels) return 0;
    const double received = static_cast<double>(statReceived_[i].load(std::memory_order_relaxed));
    const double lost = static_cast<double>(statLost_[i].load(std::memory_order_relaxed));
    if (received + lost == 0) return 0;
    return lost / (received + lost);
}

// ---- lifecycle ----

void UDPSession::startOnStrand(ReceiveFn onReceive, DisconnectFn onDisconnect) {
    // A second start, or one after close, is ignored and its handlers are dropped.
    if (started_ || closed_) return;
    started_ = true;
    onReceive_ = std::move(onReceive);
    onDisconnect_ = std::move(onDisconnect);
    auto weak = weak_from_this();
    if (conn_) receiveNext(weak, conn_, strand_);
    keepaliveTask_ = core::Task::spawn(strand_, keepaliveLoop(weak, clock_));
    for (Channel c : protocol::channelAllCases) {
        if (!protocol::isReliable(c)) continue;
        const std::size_t i = index(c);
        retransmitTimers_[i] = clock_->makeTimer(strand_);
        // The latest possible time means no wake-up is planned yet, so any real deadline counts as
        // earlier and sets the timer.
        retransmitWake_[i] = core::TimePoint::max();
        retransmitTasks_[i] =
            core::Task::spawn(strand_, retransmitLoop(weak, retransmitTimers_[i], c));
    }
}

// closed_ is set first so that handlers already queued on the strand do nothing when they run.
// Blocked frame callers are answered, loops and reads are cancelled, and the waiting bytes go back
// to the budget. The disconnect handler is called last, when the state is settled; a second close
// finds it already taken.
void UDPSession::closeOnStrand() {
    closed_ = true;
    endFrameCalls();
    keepaliveTask_.cancel();
    for (auto& t : retransmitTasks_) t.cancel();
    for (auto& t : retransmitTimers_)
        if (t) t->cancel();
    if (conn_) conn_->cancel();
    for (std::size_t c = 0; c < kChannels; ++c) {
        pending_[c].clear();
        pendingBytes_[c] = 0;
    }
    if (budgetShare_) budgetShare_->releaseAll();
    disconnect(std::nullopt);
}

void UDPSession::disconnect(std::optional<TransportError> error) {
    // Taken out first: a callback that calls close() finds nothing left to call.
    DisconnectFn fn = std::move(onDisconnect_);
    onDisconnect_ = nullptr;
    if (fn) fn(error);
}

void UDPSession::connectionEnded() {
    disconnect(std::nullopt);
}

// The largest value is kept as the stop mark and never handed out. An empty result means the
// session has just been closed, queues included, so a caller must stop there.
std::optional<std::uint64_t> UDPSession::takeNonce() {
    if (nonce_ == std::numeric_limits<std::uint64_t>::max()) {
        // A nonce must never repeat under one key: end the session instead of wrapping.
        core::log::warn("[UDPSession] nonce counter exhausted, closing session");
        closeOnStrand();
        return std::nullopt;
    }
    return nonce_++;
}

void UDPSession::transmit(core::ByteSpan datagram) {
    // Stamped for resends and acknowledgements too, so any outgoing datagram puts off the next
    // keep-alive.
    lastSendTime_ = clock_->now();
    if (transmitFn_) transmitFn_(datagram);
}

void UDPSession::transmitBatch(std::span<const core::ByteSpan> batch) {
    if (batch.empty()) return;
    lastSendTime_ = clock_->now();
    if (conn_) {
        conn_->sendBatch(batch);
    } else if (transmitFn_) {
        for (const auto& d : batch) transmitFn_(d);
    }
}

// ---- sending ----

void UDPSession::sendOnStrand(core::ByteSpan payload, Channel channel, core::Bytes* owned) {
    // The channel is checked before it is used as an index.
    if (closed_ || !protocol::isKnownCase(channel)) return;
    // A session picked by the budget ends here, ahead of the news posted to it; sendReliable()
    // then sees overflowed_ and drops the payload.
    if (budgetPicked_->load(std::memory_order_relaxed)) leaveBudgetIfPicked();
    if (protocol::isReliable(channel)) {
        sendReliable(payload, channel, owned);
    } else {
        sendUnreliable(payload, channel);
    }
}

void UDPSession::sendReliable(core::ByteSpan payload, Channel channel, core::Bytes* owned) {
    ReliableChannelSender* sender = reliableSenders_[index(channel)].get();
    if (!sender) return;
    // An ending session carries nothing more but its last word.
    if (overflowed_) return;
    // Behind others that wait, or behind a full window: in order, never dropped.
    if (sender->isFull() || !pending_[index(channel)].empty())
        return enqueueReliable(payload, channel, owned);
    sealReliable(payload, channel);
}

// Needs a window with room; callers check that first. The packet is sealed into the buffer that
// recordSent() then claims, under the nextSeq that recordSent() then advances, so the two must
// stay paired with no other packet between them.
void UDPSession::sealReliable(core::ByteSpan payload, Channel channel) {
    ReliableChannelSender* sender = reliableSenders_[index(channel)].get();
    const auto nonce = takeNonce();
    if (!nonce) return;
    if (payload.size() > protocol::kMaxPacketPlaintext) return;  // the nonce stays spent
    const PacketHeader header{channel, PacketFlags::sequenced, sender->nextSeq, sessionID_, *nonce};
    const std::size_t len = sealer_.seal(header, payload, sender->nextBuffer());
    // The emptiness test has to come before recordSent(), which makes the count at least one.
    const auto now = clock_->now();
    // The first packet on an empty window starts what the peer owes.
    if (sender->inFlightCount() == 0) oweAcknowledgement(index(channel), now);
    const InFlightPacket& p = sender->recordSent(len, now);
    armRetransmit(channel, p.retransmitAfter);
    transmit(sender->datagram(p));
}

namespace {

// Control messages start with their item count (16 bits) and then their case tag.
template <class Case, class Variant>
struct UdpSessionCaseIndex;
// The fold stops at the first match, having added one for each type passed. For B in variant<A, B,
// C> it passes A and gives 1; a type that is absent gives 0xFF. The tags therefore follow the
// order of the variant's types.
template <class Case, class... Cases>
struct UdpSessionCaseIndex<Case, std::variant<Cases...>> {
    static constexpr std::uint8_t value = [] {
        std::uint8_t i = 0;
        const bool found = ((std::is_same_v<Case, Cases> ? true : (++i, false)) || ...);
        return found ? i : std::uint8_t{0xFF};
    }();
};
constexpr std::uint8_t kUdpSessionCursorPositionTag =
    UdpSessionCaseIndex<protocol::ControlMessage::cursorPosition,
                        protocol::ControlMessage::Value>::value;
constexpr std::uint8_t kUdpSessionDisplaysChangedTag =
    UdpSessionCaseIndex<protocol::ControlMessage::displaysChanged,
                        protocol::ControlMessage::Value>::value;

// "12.3 s"
std::string secondsText(core::Duration d) {
    // Cuts rather than rounds: 12345 ms gives 12 and 345 / 100 = 3, so "12.3 s", and 1999 ms gives
    // "1.9 s".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

std::string udpSessionChannelName(Channel c) {
    switch (c) {
        case Channel::control:
            return "control";
        case Channel::input:
            return "input";
        case Channel::bulk:
            return "bulk";
        default:
            return "channel " + std::to_string(static_cast<int>(c));
    }
}

}  // namespace

// Puts a payload at the end of its channel's queue, first removing an older one of the same
// replaceable kind. It then books the cost with the session and the shared budget, either of which
// can end the session. An empty control payload is the keep-alive that tickKeepalive() sends.
void UDPSession::enqueueReliable(core::ByteSpan payload, Channel channel, core::Bytes* owned) {
    const std::size_t i = index(channel);
    auto& queue = pending_[i];
    PendingKind kind = PendingKind::ordinary;
    if (channel == Channel::control) {
        if (payload.empty()) {
            kind = PendingKind::keepalive;
        } else if (payload.size() > 2 && payload[2] == kUdpSessionCursorPositionTag) {
            kind = PendingKind::cursorPosition;
        } else if (payload.size() > 2 && payload[2] == kUdpSessionDisplaysChangedTag) {
            kind = PendingKind::displayList;
        }
    }
    if (kind != PendingKind::ordinary) {
        // Only the newest position, display list or keep-alive matters; it takes the place at the
        // end of the queue, so it is never delivered before what was sent ahead of it.
        const auto older = std::find_if(queue.begin(), queue.end(),
                                        [kind](const Pending& p) { return p.kind == kind; });
        if (older != queue.end()) {
            // The size is read before the erase, which makes the iterator invalid.
            const std::size_t size = older->payload.size();
            queue.erase(older);
            dropPending(i, size);
        }
    }
    // The fixed overhead makes even empty payloads cost something, so a queue of tiny messages
    // still reaches the limit.
    const std::size_t cost = payload.size() + pendingOverhead;
    // A payload handed over whole moves into the queue; only a borrowed one is copied.
    queue.push_back(
        {owned ? std::move(*owned) : core::Bytes(payload.begin(), payload.end()), kind});
    pendingBytes_[i] += cost;
    if (budgetShare_) {
        // Figures come back when this session is the one picked. Ending it clears every queue,
        // including the payload just added, so nothing after this may go on using them.
        if (const auto picked = budgetShare_->charge(cost)) return evictedFromBudget(*picked);
    }
    const std::size_t limit = channel == Channel::bulk ? pendingLimitBulk : pendingLimitControl;
    if (pendingBytes_[i] <= limit) return;

    // The peer still sends (or the idle limit would have ended the session) but has not made
    // room for this much: say why, and end the session instead of carrying on with a hole.
    endUnacknowledged(TransportError(
        TransportError::Case::sendQueueOverflow,
        udpSessionChannelName(channel) + " messages are not acknowledged: " + waitingSummary(i)));
}

// Works for reliable channels only, as it reads their sender without a check. It must run before
// the queues are cleared, which is why callers build the error text before endUnacknowledged() is
// entered. The byte count includes the overhead per payload.
std::string UDPSession::waitingSummary(std::size_t i) const {
    std::string text = std::to_string(pending_[i].size()) + " payloads (" +
                       std::to_string(pendingBytes_[i]) + " bytes) wait behind " +
                       std::to_string(reliableSenders_[i]->inFlightCount()) + " unacknowledged";
    if (const auto inFlight = reliableSenders_[i]->inFlight(); !inFlight.empty()) {
        text +=
            ", the oldest sent " + secondsText(clock_->now() - inFlight.front().sentAt) + " ago";
    }
    return text;
}

// Must take off exactly what enqueueReliable() added, overhead included. Otherwise the queue's
// count and the budget's would drift away from what is really waiting.
void UDPSession::dropPending(std::size_t i, std::size_t payloadBytes) {
    pendingBytes_[i] -= payloadBytes + pendingOverhead;
    if (budgetShare_) budgetShare_->release(payloadBytes + pendingOverhead);
}

// Sets overflowed_ and not closed_: ordinary reliable sends stop, while sendLastWordOnStrand() can
// still get a final message out before close(). Queues are emptied and their bytes returned before
// the handler runs, so the budget has them back even if the owner is slow to close.
void UDPSession::endUnacknowledged(TransportError error) {
    if (overflowed_ || closed_) return;
    overflowed_ = true;
    for (std::size_t c = 0; c < kChannels; ++c) {
        pending_[c].clear();
        pendingBytes_[c] = 0;
    }
    if (budgetShare_) budgetShare_->releaseAll();
    disconnect(std::move(error));
}

void UDPSession::leaveBudgetIfPicked() {
    if (overflowed_ || closed_ || !budgetShare_) return;
    // A picked share hears its figures at its next charge; one of nothing changes nothing else.
    if (const auto figures = budgetShare_->charge(0)) evictedFromBudget(*figures);
}

void UDPSession::evictedFromBudget(const SendBudget::Figures& f) {
    // The news can arrive twice, by the posted call and by a charge; the second finds overflowed_
    // set and does nothing.
    if (overflowed_ || closed_) return;
    endUnacknowledged(TransportError(
        TransportError::Case::sendBudgetExceeded,
        "waiting payloads are over the shared budget of " + std::to_string(f.limit) +
            " bytes: " + std::to_string(f.inUse) + " bytes wait in " + std::to_string(f.sessions) +
            " sessions, " + std::to_string(f.held) +
            " of them in this one, the most (control: " + waitingSummary(index(Channel::control)) +
            "; input: " + waitingSummary(index(Channel::input)) +
            "; bulk: " + waitingSummary(index(Channel::bulk)) + ")"));
}

// Restarts both clocks of a channel: when its first packet enters an empty window, and again
// whenever an acknowledgement removes something.
void UDPSession::oweAcknowledgement(std::size_t i, core::TimePoint now) {
    ackOwedSince_[i] = now;
    heardWhileOwed_[i].reset();
}

// Measures how long the peer has been talking without acknowledging, not how long it has been
// silent. If a packet goes out at second 0 and the peer is first heard at second 20, the limit
// runs from second 20. The error text gives both spans. Silence is left to the idle limit in
// tickKeepalive().
std::optional<TransportError> UDPSession::acknowledgementOverdue(Channel channel,
                                                                 core::TimePoint now) {
    const std::size_t i = index(channel);
    const ReliableChannelSender* sender = reliableSenders_[i].get();
    if (!sender || sender->inFlightCount() == 0) return std::nullopt;
    // Counted from the first datagram heard while the acknowledgement is owed: a peer that comes
    // back after an outage first sends what it had, and acknowledges once ours reach it.
    auto& heard = heardWhileOwed_[i];
    // Each call stands for one authenticated datagram, and the first one after
    // oweAcknowledgement() starts the count.
    if (!heard) heard = now;
    if (now - *heard < acknowledgementTimeout) return std::nullopt;
    return TransportError(TransportError::Case::unacknowledged,
                          udpSessionChannelName(channel) +
                              " messages are not acknowledged: the peer has gone on sending for " +
                              secondsText(now - *heard) + " but acknowledged nothing for " +
                              secondsText(now - ackOwedSince_[i]) + "; " + waitingSummary(i));
}

// Moves waiting payloads into the window in order until it is full. closed_ is tested on each turn
// because sealing can run out of nonces and close the session.
void UDPSession::flushPending(Channel channel) {
    const std::size_t i = index(channel);
    ReliableChannelSender* sender = reliableSenders_[i].get();
    auto& queue = pending_[i];
    while (!queue.empty() && !sender->isFull() && !closed_) {
        // The payload is moved out and its cost given back before sealing, so a close during
        // sealing, which clears the queue and zeroes its count, cannot disturb either.
        Pending next = std::move(queue.front());
        queue.pop_front();
        dropPending(i, next.payload.size());
        sealReliable(next.payload, channel);
    }
}

// With room and nothing waiting, the last word is an ordinary reliable packet that is resent if
// lost. Otherwise it is sent once, outside the window, and leaves nextSeq and the queue untouched.
void UDPSession::sendLastWordOnStrand(core::ByteSpan payload, Channel channel) {
    if (closed_ || !protocol::isKnownCase(channel)) return;
    ReliableChannelSender* sender = reliableSenders_[index(channel)].get();
    if (!sender) return sendUnreliable(payload, channel);
    if (!sender->isFull() && pending_[index(channel)].empty())
        return sealReliable(payload, channel);
    // No room will come in time: one datagram past the window, which the peer holds and
    // delivers if the packets before it still arrive.
    const auto nonce = takeNonce();
    if (!nonce || payload.size() > protocol::kMaxPacketPlaintext) return;
    // The number is the one it would have had after everything waiting: with nextSeq 70 and three
    // payloads queued, those stand for 70 to 72 and the last word is 73.
    const PacketHeader header{
        channel, PacketFlags::sequenced,
        static_cast<std::uint16_t>(sender->nextSeq + pending_[index(channel)].size()), sessionID_,
        *nonce};
    const std::size_t len = sealer_.seal(header, payload, scratch_);
    transmit(core::ByteSpan(scratch_.data(), len));
}

void UDPSession::sendUnreliable(core::ByteSpan payload, Channel channel) {
    const std::size_t i = index(channel);
    const std::uint16_t seq = unreliableSeqs_[i];
    unreliableSeqs_[i] = static_cast<std::uint16_t>(seq + 1);
    const auto nonce = takeNonce();
    if (!nonce) return;
    if (payload.size() > protocol::kMaxPacketPlaintext) return;
    const PacketHeader header{channel, PacketFlags::sequenced, seq, sessionID_, *nonce};
    // scratch_ is shared with acknowledgements and last words, so the sealed bytes hold only until
    // the next packet is sealed there. Reliable packets stay out of it because they must be kept
    // for resending.
    const std::size_t len = sealer_.seal(header, payload, scratch_);
    transmit(core::ByteSpan(scratch_.data(), len));
}

// Acknowledgements use sequence 0 because the receiving side tests the ack flag before it looks at
// the number. Their order comes from the nonce, which grows with every packet of the session.
void UDPSession::sendAck(Channel channel) {
    const auto nonce = takeNonce();
    if (!nonce) return;
    const auto body = reliableReceivers_[index(channel)]->ackPayload();
    const PacketHeader header{channel, PacketFlags::ack, 0, sessionID_, *nonce};
    const std::size_t len = sealer_.seal(header, body, scratch_);
    transmit(core::ByteSpan(scratch_.data(), len));
}

// ---- the frame path ----

FrameSendResult UDPSession::sendVideoFrameOnStrand(const VideoFrame& f) {
    if (closed_) return FrameSendResult::closed;
    try {
        envelope_.assign(f.isKeyframe, f.codec, f.nalLengthSize, f.parameterSets, f.data);
    } catch (const std::length_error&) {
        return FrameSendResult::tooLarge;
    }
    const auto cut = VideoSlicer::layout(envelope_.size(), f.parityCount);
    if (!cut) return FrameSendResult::tooLarge;  // an envelope is never empty
    // Allocated at the first frame, so a session that sends no video does not pay for it.
    if (framePool_.empty()) framePool_.resize(frameBatchDatagrams * kSlotSize);

    const std::size_t k = cut->dataSlices;
    const std::size_t s = cut->sliceLength;
    const auto m = static_cast<std::size_t>(cut->paritySlices);
    const std::size_t total = k + m;
    const FrameHeader frameHeader =
        VideoSlicer::frameHeader(*cut, envelope_.size(), f.frameID, f.displayID, f.isKeyframe,
                                 f.captureTimestamp, f.encodeDurationUs);
    constexpr std::size_t kHeaders = FrameHeader::size + SliceHeader::size;
    // Within a slot, room for the packet header comes first, then the frame and slice headers,
    // then the slice bytes. Writing them at their final offsets lets sealInPlace() encrypt without
    // another copy.
    constexpr std::size_t kPayloadAt = protocol::kPacketHeaderSize + kHeaders;
    const std::size_t plaintext = kHeaders + s;
    const std::size_t video = index(Channel::video);

    for (std::size_t first = 0; first < total; first += frameBatchDatagrams) {
        const std::size_t count = std::min(total - first, frameBatchDatagrams);
        // With parity, k + m <= 255: every slice of the frame is in this one batch.
        VideoSlicer::writeSlices(
            frameHeader, *cut, first, count,
            [this](std::size_t j) {
                return VideoSlicer::SliceSlot{frameSlot(j) + protocol::kPacketHeaderSize,
                                              frameSlot(j) + kPayloadAt};
            },
            [this](std::uint8_t* out, std::size_t length) { envelope_.read(out, length); });
        std::size_t sealed = 0;
        // Running out of nonces stops the batch early. The slices sealed so far are still handed
        // on, and the short count below reports the frame as closed.
        for (; sealed < count; ++sealed) {
            const std::uint16_t seq = unreliableSeqs_[video];
            unreliableSeqs_[video] = static_cast<std::uint16_t>(seq + 1);
            const auto nonce = takeNonce();
            if (!nonce) break;
            const PacketHeader header{Channel::video, PacketFlags::sequenced, seq, sessionID_,
                                      *nonce};
            const std::size_t len = sealer_.sealInPlace(
                header, plaintext, std::span<std::uint8_t>(frameSlot(sealed), kSlotSize));
            batch_[sealed] = core::ByteSpan(frameSlot(sealed), len);
        }
        transmitBatch(std::span<const core::ByteSpan>(batch_.data(), sealed));
        if (sealed < count) return FrameSendResult::closed;
    }
    return FrameSendResult::sent;
}

// Runs on the strand; the eventfd's read completes there.
void UDPSession::armFrameCalls() {
    // wake_ is made by callers on other threads and ended here: touched under the lock only.
    std::lock_guard lock(callMutex_);
    // One read serves one wake-up, so the handler arms the next after serving. A write made while
    // a frame is being served stays in the eventfd and completes that next read.
    if (callsEnded_ || !wake_) return;
    wake_->async_read_some(asio::buffer(&wakeCount_, sizeof wakeCount_),
                           [weak = weak_from_this()](boost::system::error_code ec, std::size_t) {
                               auto self = weak.lock();
                               if (!self || ec) return;  // closed with the session
                               self->serveFrameCall();
                               self->armFrameCalls();
                           });
}

void UDPSession::serveFrameCall() {
    FrameCall* call = nullptr;
    {
        std::lock_guard lock(callMutex_);
        // A wake-up with no call is normal: the caller may have withdrawn its frame at the
        // deadline after writing to the eventfd.
        if (!call_ || call_->taken) return;
        call = call_;
        call->taken = true;
    }
    // Sent without the mutex held, because sending can exhaust the nonces and close the session,
    // and endFrameCalls() takes the same mutex. The frame stays valid, as its caller waits for
    // done once taken is set.
    const FrameSendResult result = sendVideoFrameOnStrand(*call->frame);
    {
        std::lock_guard lock(callMutex_);
        call->result = result;
        call->done = true;
        call_ = nullptr;
    }
    callCv_.notify_all();
}

// Refuses new frame calls and answers the waiting one. A call already taken is left to
// serveFrameCall(), which still writes to it. The eventfd is closed under the mutex, so a caller
// that holds the mutex and sees callsEnded_ false can still write to it.
void UDPSession::endFrameCalls() {
    {
        std::lock_guard lock(callMutex_);
        if (callsEnded_ && !wake_) return;
        callsEnded_ = true;
        if (call_ && !call_->taken) {
            call_->result = FrameSendResult::closed;
            call_->done = true;
            call_ = nullptr;
        }
        if (wake_) {
            boost::system::error_code ec;
            wake_->close(ec);
            wake_.reset();
        }
    }
    // Wakes callers queued for their turn as well as the one whose call was just answered.
    callCv_.notify_all();
}

// ---- receiving ----

void UDPSession::handleDatagram(core::ByteSpan datagram) {
    if (closed_) return;
    if (budgetPicked_->load(std::memory_order_relaxed)) leaveBudgetIfPicked();
    // No honest peer sends more than the protocol's datagram size; larger ones are not opened.
    if (datagram.size() > static_cast<std::size_t>(core::Nimbrel::maxDatagramSize)) return;
    if (openBuf_.size() < datagram.size()) openBuf_.resize(datagram.size());
    const auto header = opener_.tryOpen(datagram, openBuf_);
    // Only an authenticated datagram shows that the peer is alive.
    if (!header) return;
    // Moved after authentication, so forged or damaged datagrams cannot hold off the idle limit.
    lastRecvTime_ = clock_->now();
    const core::ByteSpan payload(openBuf_.data(), datagram.size() - protocol::kPacketOverhead);
    const Channel channel = header->channel;
    if (header->flags.contains(PacketFlags::ack)) {
        processIncomingAck(channel, header->nonce, payload);
    } else if (protocol::isReliable(channel)) {
        receiveReliable(channel, header->sequence, header->nonce, payload);
    } else {
        const std::size_t i = index(channel);
        // The replay test comes before the loss count and the handler, so a repeated datagram
        // changes neither.
        if (replayWindows_[i].accept(header->nonce)) {
            if (lossTrackers_[i]) {
                lossTrackers_[i]->record(header->sequence);
                statReceived_[i].store(lossTrackers_[i]->received, std::memory_order_relaxed);
                statLost_[i].store(lossTrackers_[i]->lost, std::memory_order_relaxed);
            }
            if (onReceive_) onReceive_(channel, core::Bytes(payload.begin(), payload.end()));
        }
    }
    // A peer that speaks but still owes acknowledgements past the limit ends the session now.
    if (closed_ || overflowed_) return;
    // Checked after the datagram was processed, so an acknowledgement it carried has already
    // restarted the clock. The handler may have closed the session meanwhile, hence the test
    // above.
    for (Channel c : {Channel::control, Channel::input, Channel::bulk}) {
        if (auto overdue = acknowledgementOverdue(c, lastRecvTime_)) {
            endUnacknowledged(std::move(*overdue));
            return;
        }
    }
}

void UDPSession::receiveReliable(Channel channel, std::uint16_t seq, std::uint64_t nonce,
                                 core::ByteSpan payload) {
    ReliableChannelReceiver* receiver = reliableReceivers_[index(channel)].get();
    if (!receiver) return;
    // The result is not needed: a duplicate changes nothing in the buffer but must still be
    // answered below, since its arrival may mean that the earlier acknowledgement was lost.
    receiver->store(seq, nonce, payload);
    auto delivered = receiver->drain();
    for (auto& p : delivered) {
        // The handler may close the session between two payloads; the rest of the run is then
        // dropped.
        if (closed_) return;
        if (onReceive_) onReceive_(channel, std::move(p));
    }
    // Until the first delivery, cumAck is 0 and an acknowledgement would wrongly confirm packet 0.
    if (receiver->hasDelivered && !closed_) sendAck(channel);
}

void UDPSession::processIncomingAck(Channel channel, std::uint64_t nonce, core::ByteSpan payload) {
    ReliableChannelSender* sender = reliableSenders_[index(channel)].get();
    if (!sender || payload.size() < 6) return;
    // A replayed acknowledgement must not move the sender's state.
    auto& last = lastAckNonce_[index(channel)];
    // This also drops a genuine acknowledgement overtaken by a newer one, which already said as
    // much or more.
    if (last && nonce <= *last) return;
    last = nonce;
    const auto now = clock_->now();
    const bool advanced =
        sender->processAck(core::loadBE16(payload.data()), core::loadBE32(payload.data() + 2), now);
    // Tried before the test of advanced, because the duplicates that call for a resend often
    // remove nothing. The lost packet is still in flight, so its slot still holds its sealed
    // bytes.
    if (const auto lost = sender->fastRetransmit(now)) transmit(sender->datagram(*lost));
    if (!advanced) return;
    // The clock restarts before waiting payloads enter the window, so they are owed from now.
    oweAcknowledgement(index(channel), now);
    flushPending(channel);
    // The packets still in flight may now be due sooner than the retransmit loop sleeps.
    if (const auto deadline = sender->nextDeadline()) armRetransmit(channel, *deadline);
}

// ---- timers ----

void UDPSession::armRetransmit(Channel channel, core::TimePoint deadline) {
    const std::size_t i = index(channel);
    // The loop sleeps until its last computed wake-up; an earlier deadline wakes it sooner.
    if (!retransmitTimers_[i] || deadline >= retransmitWake_[i]) return;
    retransmitWake_[i] = deadline;
    retransmitTimers_[i]->expiresAt(deadline);
}

std::optional<core::TimePoint> UDPSession::retransmitExpired(Channel channel) {
    ReliableChannelSender* sender = reliableSenders_[index(channel)].get();
    if (!sender) return std::nullopt;
    // These are copies of the records, but each names its slot, and the sealed bytes there go out
    // unchanged, with the same sequence number and nonce. The receiver relies on that to recognise
    // a repeat.
    const auto expired = sender->expiredPackets(clock_->now());
    for (const auto& p : expired) {
        if (closed_) break;
        transmit(sender->datagram(p));
    }
    return sender->nextDeadline();
}

// Each pass resends what is due and sleeps until the next deadline, or for idleRetransmitPoll when
// nothing is in flight. The strong reference lives in the inner block and is gone before the wait;
// the timer is passed in separately so that it outlives the session during the sleep.
asio::awaitable<void> UDPSession::retransmitLoop(std::weak_ptr<UDPSession> weak,
                                                 std::shared_ptr<core::Timer> timer,
                                                 Channel channel) {
    for (;;) {
        {
            auto self = weak.lock();
            if (!self || self->closed_) co_return;
            const auto deadline = self->retransmitExpired(channel);
            if (self->closed_) co_return;
            const auto wake = deadline.value_or(self->clock_->now() + idleRetransmitPoll);
            // Recorded together with the timer so that armRetransmit() compares against the
            // wake-up really set.
            self->retransmitWake_[index(channel)] = wake;
            timer->expiresAt(wake);
        }
        boost::system::error_code ec;  // a re-armed timer ends the wait early; not an error
        co_await timer->asyncWait(asio::redirect_error(asio::use_awaitable, ec));
        // Tells a cancelled task, which must end, from a timer that was moved or cancelled, which
        // just starts another pass.
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
}

// Takes the clock as its own reference because it makes timers while it holds no session. The
// session is locked only after the wait, for one tick.
asio::awaitable<void> UDPSession::keepaliveLoop(std::weak_ptr<UDPSession> weak,
                                                std::shared_ptr<core::Clock> clock) {
    for (;;) {
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        auto timer = clock->makeTimer(co_await asio::this_coro::executor);
        timer->expiresAfter(keepaliveInterval);
        boost::system::error_code ec;
        co_await timer->asyncWait(asio::redirect_error(asio::use_awaitable, ec));
        cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        self->tickKeepalive();
    }
}

void UDPSession::tickKeepalive() {
    const auto now = clock_->now();
    // Looked at once per tick, so the end can come up to about one keepaliveInterval after the
    // limit has passed. Cancelling the connection stops its pending read.
    if (now - lastRecvTime_ >= idleTimeout) {
        disconnect(TransportError(TransportError::Case::idleTimeout));
        if (conn_) conn_->cancel();
        return;
    }
    // The keep-alive is an empty reliable control message, so a live peer answers with an
    // acknowledgement, which in turn refreshes lastRecvTime_ here. Behind a full window it waits
    // in the queue, where a newer one replaces it.
    if (now - lastSendTime_ >= keepaliveInterval && !closed_)
        sendReliable({}, Channel::control, nullptr);
}

// ---- connection receive loop: holds the session weakly, the connection strongly ----

void UDPSession::receiveNext(std::weak_ptr<UDPSession> weak,
                             std::shared_ptr<DatagramConnection> connection,
                             asio::strand<asio::any_io_executor> strand) {
    // The raw pointer is taken first because the shared one is moved into the handler, which then
    // keeps the connection alive during the read.
    auto* conn = connection.get();
    conn->asyncReceive([weak, connection = std::move(connection), strand](
                           boost::system::error_code ec, core::ByteSpan datagram) mutable {
        if (ec) {
            asio::post(strand, [weak] {
                if (auto self = weak.lock()) self->connectionEnded();
            });
            return;
        }
        if (weak.expired()) return;  // nobody left to read for
        // The bytes are copied because the strand may run this after the receive handler has
        // returned and the buffer is in use again.
        asio::post(strand, [weak, d = core::Bytes(datagram.begin(), datagram.end())] {
            if (auto self = weak.lock()) self->handleDatagram(d);
        });
        // The next read starts after this datagram is posted, so datagrams reach the strand in the
        // order they were received.
        receiveNext(std::move(weak), std::move(connection), std::move(strand));
    });
}

}  // namespace nimbrel::transport
