#include "transport/udp_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "core/log.hpp"

namespace nimbrel::transport {

namespace asio = boost::asio;
using protocol::Channel;
using protocol::PacketFlags;
using protocol::PacketHeader;

std::shared_ptr<UDPSession> UDPSession::create(asio::any_io_executor ex,
                                               std::shared_ptr<core::Clock> clock,
                                               std::shared_ptr<DatagramConnection> connection,
                                               std::uint32_t sessionID, Key sendKey,
                                               Key receiveKey, std::uint64_t initialNonce) {
    auto conn = connection;
    TransmitFn fn = [conn](core::ByteSpan d) { conn->send(d); };
    return std::make_shared<UDPSession>(PrivateTag{}, std::move(ex), std::move(clock),
                                        std::move(connection), sessionID, sendKey, receiveKey,
                                        initialNonce, std::move(fn));
}

std::shared_ptr<UDPSession> UDPSession::create(asio::any_io_executor ex,
                                               std::shared_ptr<core::Clock> clock,
                                               std::uint32_t sessionID, Key sendKey,
                                               Key receiveKey, std::uint64_t initialNonce,
                                               TransmitFn transmit) {
    return std::make_shared<UDPSession>(PrivateTag{}, std::move(ex), std::move(clock), nullptr,
                                        sessionID, sendKey, receiveKey, initialNonce,
                                        std::move(transmit));
}

UDPSession::UDPSession(PrivateTag, asio::any_io_executor ex, std::shared_ptr<core::Clock> clock,
                       std::shared_ptr<DatagramConnection> connection, std::uint32_t sessionID,
                       Key sendKey, Key receiveKey, std::uint64_t initialNonce,
                       TransmitFn transmit)
    : strand_(asio::make_strand(std::move(ex))),
      clock_(std::move(clock)),
      conn_(std::move(connection)),
      transmitFn_(std::move(transmit)),
      sessionID_(sessionID),
      sealer_(sendKey),
      opener_(receiveKey),
      nonce_(initialNonce) {
    for (Channel c : protocol::channelAllCases) {
        const std::size_t i = index(c);
        if (protocol::isReliable(c)) {
            reliableSenders_[i] = std::make_unique<ReliableChannelSender>();
            reliableReceivers_[i] = std::make_unique<ReliableChannelReceiver>();
        } else {
            lossTrackers_[i].emplace();
        }
    }
    lastRecvTime_ = clock_->now();
    lastSendTime_ = lastRecvTime_;
}

UDPSession::~UDPSession() {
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

void UDPSession::send(core::ByteSpan payload, Channel channel) {
    if (onStrand()) return sendOnStrand(payload, channel);
    send(core::Bytes(payload.begin(), payload.end()), channel);
}

void UDPSession::send(core::Bytes&& payload, Channel channel) {
    if (onStrand()) return sendOnStrand(payload, channel);
    asio::post(strand_, [self = shared_from_this(), p = std::move(payload), channel] {
        self->sendOnStrand(p, channel);
    });
}

void UDPSession::injectReceive(core::ByteSpan datagram) {
    if (onStrand()) return handleDatagram(datagram);
    asio::post(strand_, [self = shared_from_this(), d = core::Bytes(datagram.begin(), datagram.end())] {
        self->handleDatagram(d);
    });
}

void UDPSession::close() {
    if (onStrand()) return closeOnStrand();
    asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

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
        retransmitWake_[i] = core::TimePoint::max();
        retransmitTasks_[i] = core::Task::spawn(strand_, retransmitLoop(weak, retransmitTimers_[i], c));
    }
}

void UDPSession::closeOnStrand() {
    closed_ = true;
    keepaliveTask_.cancel();
    for (auto& t : retransmitTasks_) t.cancel();
    for (auto& t : retransmitTimers_)
        if (t) t->cancel();
    if (conn_) conn_->cancel();
    disconnect(std::nullopt);
}

void UDPSession::disconnect(std::optional<TransportError> error) {
    // Taken out first: a callback that calls close() finds nothing left to call.
    DisconnectFn fn = std::move(onDisconnect_);
    onDisconnect_ = nullptr;
    if (fn) fn(error);
}

void UDPSession::connectionEnded() { disconnect(std::nullopt); }

std::optional<std::uint64_t> UDPSession::takeNonce() {
    if (nonce_ == std::numeric_limits<std::uint64_t>::max()) {
        // A nonce must never repeat under one key: end the session instead of wrapping.
        core::log::line("[UDPSession] nonce counter exhausted, closing session");
        closeOnStrand();
        return std::nullopt;
    }
    return nonce_++;
}

void UDPSession::transmit(core::ByteSpan datagram) {
    lastSendTime_ = clock_->now();
    if (transmitFn_) transmitFn_(datagram);
}

// ---- sending ----

void UDPSession::sendOnStrand(core::ByteSpan payload, Channel channel) {
    if (closed_ || !protocol::isKnownCase(channel)) return;
    if (protocol::isReliable(channel)) {
        sendReliable(payload, channel);
    } else {
        sendUnreliable(payload, channel);
    }
}

void UDPSession::sendReliable(core::ByteSpan payload, Channel channel) {
    ReliableChannelSender* sender = reliableSenders_[index(channel)].get();
    if (!sender || sender->isFull()) return;
    const auto nonce = takeNonce();
    if (!nonce) return;
    if (payload.size() > protocol::kMaxPacketPlaintext) return;  // the nonce stays spent
    const PacketHeader header{channel, PacketFlags::sequenced, sender->nextSeq, sessionID_, *nonce};
    const std::size_t len = sealer_.seal(header, payload, sender->nextBuffer());
    const InFlightPacket& p = sender->recordSent(len, clock_->now());
    armRetransmit(channel, p.retransmitAfter);
    transmit(sender->datagram(p));
}

void UDPSession::sendUnreliable(core::ByteSpan payload, Channel channel) {
    const std::size_t i = index(channel);
    const std::uint16_t seq = unreliableSeqs_[i];
    unreliableSeqs_[i] = static_cast<std::uint16_t>(seq + 1);
    const auto nonce = takeNonce();
    if (!nonce) return;
    if (payload.size() > protocol::kMaxPacketPlaintext) return;
    const PacketHeader header{channel, PacketFlags::sequenced, seq, sessionID_, *nonce};
    const std::size_t len = sealer_.seal(header, payload, scratch_);
    transmit(core::ByteSpan(scratch_.data(), len));
}

void UDPSession::sendAck(Channel channel) {
    const auto nonce = takeNonce();
    if (!nonce) return;
    const auto body = reliableReceivers_[index(channel)]->ackPayload();
    const PacketHeader header{channel, PacketFlags::ack, 0, sessionID_, *nonce};
    const std::size_t len = sealer_.seal(header, body, scratch_);
    transmit(core::ByteSpan(scratch_.data(), len));
}

// ---- receiving ----

void UDPSession::handleDatagram(core::ByteSpan datagram) {
    if (closed_) return;
    // No honest peer sends more than the protocol's datagram size; larger ones are not opened.
    if (datagram.size() > static_cast<std::size_t>(core::Nimbrel::maxDatagramSize)) return;
    if (openBuf_.size() < datagram.size()) openBuf_.resize(datagram.size());
    const auto header = opener_.tryOpen(datagram, openBuf_);
    // Only an authenticated datagram shows that the peer is alive.
    if (!header) return;
    lastRecvTime_ = clock_->now();
    const core::ByteSpan payload(openBuf_.data(), datagram.size() - protocol::kPacketOverhead);
    const Channel channel = header->channel;
    if (header->flags.contains(PacketFlags::ack)) {
        processIncomingAck(channel, header->nonce, payload);
    } else if (protocol::isReliable(channel)) {
        receiveReliable(channel, header->sequence, header->nonce, payload);
    } else {
        const std::size_t i = index(channel);
        if (!replayWindows_[i].accept(header->nonce)) return;
        if (lossTrackers_[i]) {
            lossTrackers_[i]->record(header->sequence);
            statReceived_[i].store(lossTrackers_[i]->received, std::memory_order_relaxed);
            statLost_[i].store(lossTrackers_[i]->lost, std::memory_order_relaxed);
        }
        if (onReceive_) onReceive_(channel, core::Bytes(payload.begin(), payload.end()));
    }
}

void UDPSession::receiveReliable(Channel channel, std::uint16_t seq, std::uint64_t nonce,
                                 core::ByteSpan payload) {
    ReliableChannelReceiver* receiver = reliableReceivers_[index(channel)].get();
    if (!receiver) return;
    receiver->store(seq, nonce, payload);
    auto delivered = receiver->drain();
    for (auto& p : delivered) {
        if (closed_) return;
        if (onReceive_) onReceive_(channel, std::move(p));
    }
    if (receiver->hasDelivered && !closed_) sendAck(channel);
}

void UDPSession::processIncomingAck(Channel channel, std::uint64_t nonce, core::ByteSpan payload) {
    ReliableChannelSender* sender = reliableSenders_[index(channel)].get();
    if (!sender || payload.size() < 6) return;
    // A replayed acknowledgement must not move the sender's state.
    auto& last = lastAckNonce_[index(channel)];
    if (last && nonce <= *last) return;
    last = nonce;
    sender->processAck(core::loadBE16(payload.data()), core::loadBE32(payload.data() + 2),
                       clock_->now());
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
    const auto expired = sender->expiredPackets(clock_->now());
    for (const auto& p : expired) {
        if (closed_) break;
        transmit(sender->datagram(p));
    }
    return sender->nextDeadline();
}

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
            self->retransmitWake_[index(channel)] = wake;
            timer->expiresAt(wake);
        }
        boost::system::error_code ec;  // a re-armed timer ends the wait early; not an error
        co_await timer->asyncWait(asio::redirect_error(asio::use_awaitable, ec));
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
}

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
    if (now - lastRecvTime_ >= idleTimeout) {
        disconnect(TransportError(TransportError::Case::idleTimeout));
        if (conn_) conn_->cancel();
        return;
    }
    if (now - lastSendTime_ >= keepaliveInterval && !closed_) sendReliable({}, Channel::control);
}

// ---- connection receive loop: holds the session weakly, the connection strongly ----

void UDPSession::receiveNext(std::weak_ptr<UDPSession> weak,
                             std::shared_ptr<DatagramConnection> connection,
                             asio::strand<asio::any_io_executor> strand) {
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
        asio::post(strand, [weak, d = core::Bytes(datagram.begin(), datagram.end())] {
            if (auto self = weak.lock()) self->handleDatagram(d);
        });
        receiveNext(std::move(weak), std::move(connection), std::move(strand));
    });
}

}  // namespace nimbrel::transport
