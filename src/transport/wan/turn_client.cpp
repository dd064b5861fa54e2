/*
 * Runs one TURN allocation over a single UDP socket: it obtains a relayed address, keeps it alive,
 * and carries peer datagrams inside Send and Data indications. Control requests pass through
 * authenticated, which answers nonce challenges, and then transact, which retransmits until
 * dispatch hands over the matching response. Allocation comes first, since it opens the socket,
 * starts the receive loop and, on success, launches the maintenance task that renews the
 * allocation and permissions. Protocol state such as the nonce, realm and open transactions
 * belongs to the strand, while the socket, stream, addresses and closed flag are guarded by the
 * mutex because other threads read them. Shutdown marks the client closed first and then leaves
 * the protocol side to the strand.
 */
#include "transport/wan/turn_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/run_on.hpp"
#include "platform/crypto/crypto.hpp"
#include "transport/udp_socket_connection.hpp"

namespace nimbrel::transport::wan {

namespace asio = boost::asio;
using asio::ip::udp;
using core::Bytes;
using core::ByteSpan;
namespace S = STUNCodec;

namespace {

// Both class bits must be set. 0x0113 & 0x0110 gives 0x0110, an error; 0x0103 gives 0x0100, a
// success; 0x0017 gives 0x0010, an indication.
constexpr bool isErrorResponse(std::uint16_t type) {
    return (type & 0x0110) == 0x0110;
}

// When to refresh an allocation of `lifetime` seconds: a minute ahead, or half-way for short ones.
core::Duration allocationRefreshAfter(std::uint32_t lifetime) {
    // 600 s gives 540, 121 gives 61 and 120 gives 60, so the two rules meet without a jump. The
    // floor of 1 keeps a granted lifetime of 0 or 1 from making maintain refresh without any
    // pause.
    const std::uint32_t secs =
        lifetime > 120 ? lifetime - 60 : std::max<std::uint32_t>(lifetime / 2, 1);
    return std::chrono::seconds(secs);
}

// A failed refresh is tried again this much later, while the allocation still lasts.
constexpr core::Duration kRefreshRetryPause = std::chrono::seconds(15);

}  // namespace

const char* TURNError::what() const noexcept {
    switch (kind) {
        case Case::connectionFailed:
            return "connectionFailed";
        case Case::allocationFailed:
            return "allocationFailed";
        case Case::notAllocated:
            return "notAllocated";
        case Case::timeout:
            return "timeout";
    }
    return "TURNError";
}

TURNClient::TURNClient(asio::any_io_executor ex, std::string relayHost, int relayPort,
                       TurnCredentials credentials, std::string realm,
                       std::shared_ptr<core::Clock> clock, Timing timing)
    : strand_(asio::make_strand(ex)),
      relayHost_(std::move(relayHost)),
      relayPort_(relayPort),
      credentials_(std::move(credentials)),
      clock_(std::move(clock)),
      timing_(timing),
      realm_(std::move(realm)) {}

// Uses new because the constructor is private and std::make_shared could not reach it. The client
// must be owned by a shared_ptr, since allocate, createPermission and close call shared_from_this.
std::shared_ptr<TURNClient> TURNClient::create(asio::any_io_executor ex, std::string relayHost,
                                               int relayPort, TurnCredentials credentials,
                                               std::string realm,
                                               std::shared_ptr<core::Clock> clock, Timing timing) {
    return std::shared_ptr<TURNClient>(new TURNClient(ex, std::move(relayHost), relayPort,
                                                      std::move(credentials), std::move(realm),
                                                      std::move(clock), timing));
}

// Repeats the work of close and closeOnStrand inline, because shared_from_this can no longer be
// used here to post to the strand.
TURNClient::~TURNClient() {
    // Nothing else holds the client now, so its strand state may be read here.
    std::shared_ptr<UdpSocketConnection> conn;
    std::optional<DataStream> stream;
    {
        // The socket and stream are moved out under the lock and used after it is released, so
        // finish, send and cancel run without the mutex held.
        std::lock_guard lock(mutex_);
        closed_ = true;
        conn = std::move(conn_);
        stream = std::move(stream_);
    }
    if (stream) stream->finish();
    if (conn) {
        // Only a client that was given a relayed address has something to release. The release has
        // to go out before the socket is cancelled.
        if (relayed_) {
            const auto release =
                S::refreshRequest(credentials_, realm_, 0, S::randomTxID(), nonceView());
            conn->send(release);
        }
        conn->cancel();
    }
}

std::optional<TURNClient::DataStream> TURNClient::dataStream() const {
    std::lock_guard lock(mutex_);
    return stream_;
}

std::optional<HostPort> TURNClient::relayedAddress() const {
    std::lock_guard lock(mutex_);
    return relayed_;
}

std::optional<HostPort> TURNClient::reflexiveAddress() const {
    std::lock_guard lock(mutex_);
    return reflexive_;
}

std::size_t TURNClient::droppedDatagrams() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// The view points into nonce_ and dies when acceptChallenge replaces it. Callers therefore use it
// at once to build a message and never keep it across a co_await.
std::optional<std::string_view> TURNClient::nonceView() const {
    if (!nonce_) return std::nullopt;
    return std::string_view(*nonce_);
}

// ---- allocate ---------------------------------------------------------------------------------

asio::awaitable<TURNClient::AllocateResult> TURNClient::allocate() {
    co_return co_await core::runOn(strand_, allocateBody(shared_from_this()));
}

asio::awaitable<TURNClient::AllocateResult> TURNClient::allocateBody(
    std::shared_ptr<TURNClient> self) {
    // The flag is set before the first suspension, so a second call fails even while the first is
    // still running. It is never reset: after a failure a new client is needed.
    if (self->allocateCalled_) throw TURNError(TURNError::Case::allocationFailed);
    self->allocateCalled_ = true;
    {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) throw TURNError(TURNError::Case::allocationFailed);
    }
    // Checked before the cast to 16 bits below, which would wrap silently: 70000 would become port
    // 4464.
    if (self->relayPort_ < 0 || self->relayPort_ > 65535) {
        self->close();
        throw TURNError(TURNError::Case::connectionFailed);
    }

    std::shared_ptr<UdpSocketConnection> conn;
    try {
        boost::system::error_code ec;
        // A dotted quad parses here and needs no lookup. A parse error means the host is a name,
        // which is then resolved to IPv4 and its first result taken.
        udp::endpoint remote(asio::ip::make_address_v4(self->relayHost_, ec),
                             static_cast<std::uint16_t>(self->relayPort_));
        if (ec) {
            udp::resolver resolver(self->strand_);
            auto results = co_await resolver.async_resolve(
                udp::v4(), self->relayHost_, std::to_string(self->relayPort_), asio::use_awaitable);
            if (results.empty()) throw boost::system::system_error(asio::error::host_not_found);
            remote = results.begin()->endpoint();
        }
        conn = UdpSocketConnection::connect(self->strand_, udp::endpoint(udp::v4(), 0), remote);
    } catch (...) {
        self->close();
        throw;
    }
    {
        std::lock_guard lock(self->mutex_);
        // close may have run while the name was being resolved. It found no conn_ to cancel then,
        // so the new socket has to be cancelled here instead of being stored.
        if (self->closed_) {
            conn->cancel();
            throw TURNError(TURNError::Case::allocationFailed);
        }
        self->conn_ = conn;
        self->stream_.emplace();
    }
    // The loop must be running before the exchange is awaited, as dispatch is the only place that
    // gives a transaction its response.
    self->receiveNext();

    Outcome outcome;
    try {
        outcome = co_await self->allocateExchange();
    } catch (...) {
        // Abandoned (the caller was cancelled): nothing is left running.
        self->close();
        throw;
    }

    std::optional<S::AllocateSuccess> success;
    // An error response yields no success, so it ends up below as allocationFailed, as does a
    // client that ended. Only silence up to the deadline becomes timeout.
    if (outcome.response) success = S::parseAllocateSuccess(*outcome.response);
    if (!success) {
        self->close();
        throw TURNError(outcome.response || outcome.ended ? TURNError::Case::allocationFailed
                                                          : TURNError::Case::timeout);
    }
    const auto header = S::parseHeader(*outcome.response);
    // A response without LIFETIME counts as granting the 600 s that were asked for. The header's
    // attributes point into outcome.response, which stays alive for this read.
    self->grantedLifetime_ =
        S::u32Attr(header->attributes, S::kAttrLifetime).value_or(S::kAllocationLifetime);
    {
        std::lock_guard lock(self->mutex_);
        self->relayed_ = success->relayed;
        self->reflexive_ = success->mapped;
    }
    // maintain takes a weak_ptr, so the running task does not keep an otherwise dropped client
    // alive. Cancellation is its ordinary end and is not logged.
    self->maintenance_ = core::Task::spawn(self->strand_, maintain(self), [](std::exception_ptr e) {
        if (e && !core::isCancellation(e))
            core::log::warn("[Nimbrel] TURN refresh ended: " + core::errorText(e));
    });
    co_return *success;
}

asio::awaitable<TURNClient::Outcome> TURNClient::allocateExchange() {
    // One deadline covers the first exchange, the bare request and the repeated exchange together,
    // so the fallback does not lengthen the wait beyond transactionLimit.
    const auto deadline = clock_->now() + timing_.transactionLimit;
    auto build = [this](const S::TxID& id,
                        std::optional<std::string_view> nonce) -> std::optional<Bytes> {
        return S::allocateRequest(credentials_, realm_, id, nonce);
    };
    auto outcome = co_await authenticated(build, deadline);
    if (outcome.response && !nonce_) {
        // Refused without a challenge (a server that wants a nonce before any integrity answers
        // 400 Bad Request): ask for one the standard way, with a request that carries no
        // credentials, and answer the challenge.
        const auto h = S::parseHeader(*outcome.response);
        if (h && isErrorResponse(h->type)) {
            // No nonce was sent with the bare request, so any nonce in its 401 or 400 counts as
            // new. If no usable challenge comes back, the bare request's outcome replaces the
            // earlier refusal, and silence at this point is reported as a timeout.
            const auto id = S::randomTxID();
            auto bare = co_await transact(S::bareAllocateRequest(id), id, deadline);
            if (bare.response && acceptChallenge(*bare.response, std::nullopt))
                outcome = co_await authenticated(build, deadline);
            else
                outcome = std::move(bare);
        }
    }

    co_return outcome;
}

// ---- transactions -----------------------------------------------------------------------------

asio::awaitable<TURNClient::Outcome> TURNClient::transact(Bytes request, S::TxID id,
                                                          core::TimePoint deadline) {
    auto t = std::make_shared<Transaction>();
    t->request = std::move(request);
    // Registered before the first send so that dispatch can match the answer by its identifier.
    // Retransmissions reuse the same bytes and identifier, so an answer to any of them completes
    // the transaction.
    transactions_[id] = t;
    // Removes the entry on every way out, including an exception thrown by the wait. A response
    // that arrives later matches nothing and is ignored.
    struct Erase {
        TURNClient* self;
        S::TxID id;
        ~Erase() { self->transactions_.erase(id); }
    } erase{this, id};

    Outcome out;
    core::Duration rto = timing_.initialRTO;
    // With an RTO of 0.5 s and a limit of 8 s, the request leaves at 0, 0.5, 1.5, 3.5 and 7.5 s.
    // The last wait is cut from 8 s to 0.5 s by the deadline.
    for (;;) {
        std::shared_ptr<UdpSocketConnection> conn;
        {
            std::lock_guard lock(mutex_);
            if (!closed_) conn = conn_;
        }
        // Checked on each round, because close and endLoop wake the waiter with false. The loop
        // then comes back here and reports the client's end rather than sending again.
        if (!conn || loopEnded_) {
            out.ended = true;
            break;
        }
        conn->send(t->request);
        const auto now = clock_->now();
        // The check follows the send, so a request begun after the deadline still goes out once
        // but is not waited for.
        if (now >= deadline) break;
        // Each round has its own wake, and the timer handler holds that one, so a timer left from
        // an earlier round cannot cut this wait short.
        t->wake = core::Once<bool>();
        auto timer = clock_->makeTimer(strand_);
        timer->expiresAfter(std::min(rto, deadline - now));
        timer->asyncWait([wake = t->wake](boost::system::error_code ec) {
            if (!ec) wake.resolve(false);
        });
        struct CancelTimer {
            core::Timer& timer;
            ~CancelTimer() { timer.cancel(); }
        } cancelTimer{*timer};
        co_await t->wake.wait(asio::use_awaitable);
        // Looked at before the deadline, so an answer that arrives just as time runs out still
        // counts.
        if (t->response) {
            out.response = std::move(t->response);
            break;
        }
        if (clock_->now() >= deadline) break;
        rto *= 2;
    }
    co_return out;
}

// Requires both an error code and a nonce; without either, the stored nonce and realm stay as they
// were. Parsing finishes before anything is replaced.
bool TURNClient::acceptChallenge(ByteSpan errorResponse, std::optional<std::string> sentNonce) {
    const auto h = S::parseHeader(errorResponse);
    if (!h) return false;
    const auto code = S::errorCode(h->attributes);
    auto nonce = S::textAttr(h->attributes, S::kAttrNonce);
    if (!code || !nonce) return false;
    // 438: the nonce went stale. 401 (and 400 from servers that want a nonce first): a challenge,
    // worth answering only with a nonce other than the one just refused.
    const bool retry = *code == 438 || ((*code == 401 || *code == 400) && nonce != sentNonce);
    if (!retry) return false;
    nonce_ = std::move(nonce);
    // A missing or empty REALM keeps the current one. The request builders read realm_ when
    // called, so the next attempt is keyed with the new value.
    if (auto realm = S::textAttr(h->attributes, S::kAttrRealm); realm && !realm->empty())
        realm_ = std::move(*realm);
    return true;
}

template <class Build>
asio::awaitable<TURNClient::Outcome> TURNClient::authenticated(Build build,
                                                               core::TimePoint deadline) {
    // Attempts run from 0 to 3, so at most four requests are sent, all under the one deadline.
    // Each is a new message with its own identifier, because a changed nonce or realm changes the
    // bytes.
    for (int attempt = 0;; ++attempt) {
        const auto id = S::randomTxID();
        // Copied because another transaction on the strand may replace nonce_ while this one
        // waits. The comparison must be with the nonce this request actually carried.
        const auto sentNonce = nonce_;
        auto request = build(id, nonceView());
        if (!request) co_return Outcome{};
        auto out = co_await transact(std::move(*request), id, deadline);
        if (!out.response) co_return out;
        const auto h = S::parseHeader(*out.response);
        // On the last attempt the limit stops the test before acceptChallenge runs, so the error
        // response goes back to the caller and nonce_ is left alone.
        if (h && isErrorResponse(h->type) && attempt < kMaxChallengeRetries &&
            acceptChallenge(*out.response, sentNonce))
            continue;
        co_return out;
    }
}

// ---- permissions and refreshes ----------------------------------------------------------------

asio::awaitable<void> TURNClient::createPermission(std::string host) {
    try {
        co_await core::runOn(strand_, permissionBody(shared_from_this(), std::move(host)));
    } catch (const boost::system::system_error&) {
        // Cancelled by the caller: the wait counts as over.
    }
}

asio::awaitable<void> TURNClient::permissionBody(std::shared_ptr<TURNClient> self,
                                                 std::string host) {
    {
        std::lock_guard lock(self->mutex_);
        // Without an open socket there is nothing to wait for, so the call returns at once, and
        // the host is not remembered.
        if (!self->conn_ || self->closed_) co_return;
    }
    const auto deadline = self->clock_->now() + self->timing_.permissionWait;
    if (!S::encodeXorAddr(host, 0)) {
        // Nothing can be asked for this host; the caller still gets the usual wait.
        co_await core::sleepUntil(*self->clock_, deadline);
        co_return;
    }
    // Remembered before the request is sent, so maintain asks again for this host even if the
    // server refuses now or does not answer. The outcome below is dropped for the same reason: the
    // caller learns only that the wait is over.
    self->permittedHosts_.insert(host);
    const auto& creds = self->credentials_;
    co_await self->authenticated(
        [&](const S::TxID& id, std::optional<std::string_view> nonce) {
            return S::createPermissionRequest(creds, self->realm_, host, id, nonce);
        },
        deadline);
}

asio::awaitable<bool> TURNClient::refreshAllocation(std::uint32_t lifetime) {
    auto out = co_await authenticated(
        [&](const S::TxID& id, std::optional<std::string_view> nonce) -> std::optional<Bytes> {
            return S::refreshRequest(credentials_, realm_, lifetime, id, nonce);
        },
        clock_->now() + timing_.transactionLimit);
    if (!out.response) co_return false;
    const auto h = S::parseHeader(*out.response);
    if (!h || h->type != S::kRefreshSuccess) co_return false;
    // The server may grant a different lifetime from the one requested, and maintain plans the
    // next refresh from this value. Without LIFETIME the requested value is assumed.
    grantedLifetime_ = S::u32Attr(h->attributes, S::kAttrLifetime).value_or(lifetime);
    co_return true;
}

asio::awaitable<bool> TURNClient::refreshPermission(const std::string& host) {
    auto out = co_await authenticated(
        [&](const S::TxID& id, std::optional<std::string_view> nonce) {
            return S::createPermissionRequest(credentials_, realm_, host, id, nonce);
        },
        clock_->now() + timing_.transactionLimit);
    if (!out.response) co_return false;
    const auto h = S::parseHeader(*out.response);
    co_return h && h->type == S::kCreatePermissionSuccess;
}

asio::awaitable<void> TURNClient::maintain(std::weak_ptr<TURNClient> weak) {
    core::TimePoint expiry, nextAllocation, nextPermissions;
    std::shared_ptr<core::Clock> clock;
    {
        // The strong reference lives only in this block. During the sleeps the task holds just the
        // clock and a weak_ptr, so the client can be destroyed meanwhile.
        auto self = weak.lock();
        if (!self) co_return;
        clock = self->clock_;
        const auto now = clock->now();
        expiry = now + std::chrono::seconds(self->grantedLifetime_);
        nextAllocation = now + allocationRefreshAfter(self->grantedLifetime_);
        nextPermissions = now + self->timing_.permissionRefresh;
    }
    for (;;) {
        co_await core::sleepUntil(*clock, std::min(nextAllocation, nextPermissions));
        // Held for the rest of this round, since the refreshes below run on the client's members
        // across suspensions.
        auto self = weak.lock();
        if (!self || self->loopEnded_) co_return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->closed_) co_return;
        }
        if (clock->now() >= nextAllocation) {
            if (co_await self->refreshAllocation(S::kAllocationLifetime)) {
                const auto now = clock->now();
                expiry = now + std::chrono::seconds(self->grantedLifetime_);
                nextAllocation = now + allocationRefreshAfter(self->grantedLifetime_);
            } else if (clock->now() + kRefreshRetryPause < expiry) {
                // For a 600 s allocation with a silent server and 8 s per try, the refresh at 540
                // s fails at 548, and those at 563 and 586 s fail at 571 and 594. The next would
                // fall at 609 s, past expiry, so the client closes instead.
                nextAllocation = clock->now() + kRefreshRetryPause;
            } else {
                // The allocation lapses: the relayed path is gone.
                self->close();
                co_return;
            }
        }
        if (clock->now() >= nextPermissions) {
            // A copy, because createPermission may add hosts to the set while a refresh is
            // awaited.
            const std::vector<std::string> hosts(self->permittedHosts_.begin(),
                                                 self->permittedHosts_.end());
            // Hosts are refreshed one after another, and an unanswered one can take the full
            // transactionLimit. A failure is not retried before the next round, which is counted
            // from the end of this one.
            for (const auto& host : hosts) co_await self->refreshPermission(host);
            nextPermissions = clock->now() + self->timing_.permissionRefresh;
        }
    }
}

// ---- datagrams --------------------------------------------------------------------------------

void TURNClient::send(ByteSpan datagram, std::string_view peerHost, std::int64_t peerPort) {
    std::shared_ptr<UdpSocketConnection> conn;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        conn = conn_;
    }
    if (!conn) return;
    // One buffer per thread: concurrent senders do not share it, and its capacity is reused from
    // one datagram to the next.
    thread_local Bytes message;
    S::TxID id;
    platform::crypto::randomBytes(id);
    if (!S::writeSendIndication(message, peerHost, peerPort, datagram, id)) return;
    conn->send(message);
}

void TURNClient::receiveNext() {
    std::shared_ptr<UdpSocketConnection> conn;
    {
        std::lock_guard lock(mutex_);
        conn = conn_;
    }
    if (!conn) {
        endLoop();
        return;
    }
    // The loop holds the client weakly: dropping the client closes the socket, which ends it.
    conn->asyncReceive([weak = weak_from_this()](boost::system::error_code ec, ByteSpan d) {
        auto self = weak.lock();
        if (!self) return;
        // An empty datagram ends the loop just as a socket error does.
        if (ec || d.empty()) {
            self->endLoop();
            return;
        }
        // The datagram is fully handled before the next receive is requested, and dispatch copies
        // whatever outlives this call.
        self->dispatch(d);
        self->receiveNext();
    });
}

void TURNClient::dispatch(ByteSpan d) {
    // Recorded here, before the waiting allocate resumes, so that a close in between still sees
    // the address and releases the allocation.
    if (auto success = S::parseAllocateSuccess(d)) {
        std::lock_guard lock(mutex_);
        relayed_ = success->relayed;
        reflexive_ = success->mapped;
    }
    const auto h = S::parseHeader(d);
    if (!h) return;
    if (auto it = transactions_.find(h->txID); it != transactions_.end()) {
        // A retransmitted request can be answered twice. The first answer is kept and later ones
        // are dropped.
        if (!it->second->response) {
            it->second->response = Bytes(d.begin(), d.end());
            it->second->wake.resolve(true);
        }
        return;
    }
    if (h->type != S::kDataIndication) return;
    auto indication = S::parseDataIndication(d);
    if (!indication) return;
    std::optional<DataStream> stream;
    {
        std::lock_guard lock(mutex_);
        if (!stream_) return;
        // When the queue is full the newest datagram is discarded and counted, while those already
        // queued stay for the reader.
        if (stream_->pending() >= kMaxQueuedDatagrams) {
            ++dropped_;
            return;
        }
        stream = stream_;
    }
    // The payload is copied because indication->data points into the receive buffer. The yield
    // happens on a copy of the stream, outside the lock.
    stream->yield(PeerDatagram{std::move(indication->from),
                               Bytes(indication->data.begin(), indication->data.end())});
}

void TURNClient::endLoop() {
    if (loopEnded_) return;
    // Set before the transactions are woken, because transact tests this flag to tell the end of
    // the client from an ordinary retransmission timeout.
    loopEnded_ = true;
    std::optional<DataStream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = stream_;
    }
    if (stream) stream->finish();
    for (auto& [id, t] : transactions_) t->wake.resolve(false);
    maintenance_.cancel();
}

// ---- close ------------------------------------------------------------------------------------

void TURNClient::close() {
    std::optional<DataStream> stream;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Set under the lock so that only the first call goes on, and send stops accepting
        // datagrams at once from any thread.
        closed_ = true;
        stream = stream_;
    }
    if (stream) stream->finish();
    // The nonce, realm and transactions may be touched only on the strand, so the rest is posted
    // there. The captured shared_ptr keeps the client alive until it has run.
    asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

void TURNClient::closeOnStrand() {
    std::shared_ptr<UdpSocketConnection> conn;
    {
        std::lock_guard lock(mutex_);
        // Taken out in a scope of its own, because relayedAddress below locks the same
        // non-recursive mutex.
        conn = std::move(conn_);
    }
    if (conn) {
        // Release the allocation at once rather than leaving it to lapse on the server.
        if (relayedAddress()) {
            // Sent once with lifetime 0 and without a transaction, so no answer is awaited. It
            // must precede the cancel below.
            const auto release =
                S::refreshRequest(credentials_, realm_, 0, S::randomTxID(), nonceView());
            conn->send(release);
        }
        // Ends the pending receive (operation_aborted on this strand), and with it the loop.
        conn->cancel();
    }
    maintenance_.cancel();
    // With closed_ already set, each woken transact reports that the client ended, which a pending
    // allocate turns into allocationFailed.
    for (auto& [id, t] : transactions_) t->wake.resolve(false);
}

}  // namespace nimbrel::transport::wan
