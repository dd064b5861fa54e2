#include "transport/lan/session_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/log.hpp"
#include "transport/datagram_batch.hpp"
#include "transport/datagram_sender.hpp"
#include "transport/lan/handshake_datagrams.hpp"

namespace nimbrel::transport::lan {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr std::size_t kReceiveBuffer = 2048;  // larger than any session datagram
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// Datagrams waiting for room in the socket's send buffer, across all flows.
constexpr std::size_t kMaxSendBacklog = 8192;
constexpr std::size_t kMaxPooledBuffers = 4096;

void setIntOption(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
}
}  // namespace

// The local address a datagram arrived at, so the reply can leave from it.
struct PacketInfo {
    int family = 0;  // AF_INET, AF_INET6, or 0 when unknown
    in_addr addr4{};
    in6_addr addr6{};
    unsigned ifindex = 0;
};

// Receive buffers are recycled: in steady state a datagram costs no allocation.
struct BufferPool {
    std::mutex mutex;
    std::vector<core::Bytes> free;

    core::Bytes take() {
        {
            std::lock_guard lock(mutex);
            if (!free.empty()) {
                core::Bytes b = std::move(free.back());
                free.pop_back();
                b.resize(kReceiveBuffer);
                return b;
            }
        }
        return core::Bytes(kReceiveBuffer);
    }
    void give(core::Bytes b) {
        if (b.capacity() < kReceiveBuffer) return;
        std::lock_guard lock(mutex);
        if (free.size() < kMaxPooledBuffers) free.push_back(std::move(b));
    }
};

// The reply's source address: where the client's datagram arrived.
void sessionListenerFillSource(msghdr& msg, unsigned char* control, const PacketInfo& local) {
    if (local.family == AF_INET) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = local.addr4;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else if (local.family == AF_INET6) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = local.addr6;
        // Only a link-local source needs its interface to mean anything.
        if (IN6_IS_ADDR_LINKLOCAL(&local.addr6)) info.ipi6_ifindex = local.ifindex;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
}

// Where a reply goes: the client's endpoint, from the local address the client wrote to.
struct SessionListenerRoute {
    static constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in6_pktinfo));
    udp::endpoint to;
    PacketInfo local;
    void fill(msghdr& msg, unsigned char* control) const {
        msg.msg_name = const_cast<sockaddr*>(to.data());
        msg.msg_namelen = static_cast<socklen_t>(to.size());
        sessionListenerFillSource(msg, control, local);
    }
};

struct ListenerSocket : std::enable_shared_from_this<ListenerSocket> {
    explicit ListenerSocket(asio::any_io_executor ex) : socket(std::move(ex)) {}

    static std::shared_ptr<ListenerSocket> create(asio::any_io_executor ex) {
        auto sock = std::make_shared<ListenerSocket>(std::move(ex));
        sock->sender.setOwner(sock);
        return sock;
    }

    void send(core::ByteSpan datagram, const udp::endpoint& to, const PacketInfo& local) {
        sendBatch(std::span<const core::ByteSpan>(&datagram, 1), to, local);
    }

    // The whole batch in as few sendmmsg calls as the socket takes; what a full socket buffer
    // leaves over queues, in order, behind anything already waiting.
    void sendBatch(std::span<const core::ByteSpan> datagrams, const udp::endpoint& to,
                   const PacketInfo& local) {
        std::lock_guard lock(sendMutex);
        sender.send(datagrams, SessionListenerRoute{to, local});
    }

    // The front door's hellos of one read batch, all in one sendmmsg; one lost to a full buffer
    // is lost like any datagram (the client knocks again). Read loop only.
    void queueHello(const udp::endpoint& to, const PacketInfo& local) {
        if (hellos >= kReadBatch) return;
        const std::size_t i = hellos++;
        helloTo[i] = to;
        helloMsgs[i].msg_hdr = msghdr{};
        helloMsgs[i].msg_hdr.msg_name = helloTo[i].data();
        helloMsgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(helloTo[i].size());
        helloMsgs[i].msg_hdr.msg_iov = &helloIov;
        helloMsgs[i].msg_hdr.msg_iovlen = 1;
        sessionListenerFillSource(helloMsgs[i].msg_hdr, helloControl[i].data(), local);
    }
    void flushHellos(const core::Bytes& hello) {
        if (hellos == 0) return;
        helloIov = iovec{const_cast<std::uint8_t*>(hello.data()), hello.size()};
        (void)sendBatched(hellos, kReadBatch, [&](std::size_t first, std::size_t count) {
            return ::sendmmsg(socket.native_handle(), helloMsgs.data() + first,
                              static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        });
        hellos = 0;
    }

    udp::socket socket;
    static constexpr std::size_t kReadBatch = 32;  // datagrams per recvmmsg call
    // The read loop's own (kept off the coroutine frame: GCC 12 does not honour alignas there).
    std::array<std::array<cmsghdr, 8>, kReadBatch> control{};
    std::array<mmsghdr, kReadBatch> readMsgs{};
    std::array<iovec, kReadBatch> readIov{};
    std::array<sockaddr_storage, kReadBatch> readFrom{};
    std::array<mmsghdr, kReadBatch> helloMsgs{};
    std::array<udp::endpoint, kReadBatch> helloTo{};
    std::array<std::array<unsigned char, CMSG_SPACE(sizeof(in6_pktinfo))>, kReadBatch>
        helloControl{};
    iovec helloIov{};
    std::size_t hellos = 0;
    std::mutex sendMutex;
    DatagramSender<SessionListenerRoute> sender{socket, sendMutex, kMaxSendBacklog,
                                                "[SessionListener] send failed, "};
};

// ---- flow ----

SessionFlow::SessionFlow(asio::any_io_executor ex, std::weak_ptr<SessionListener> listener,
                         std::shared_ptr<ListenerSocket> socket, std::shared_ptr<BufferPool> pool,
                         udp::endpoint remote)
    : strand_(ex),
      listener_(std::move(listener)),
      socket_(std::move(socket)),
      pool_(std::move(pool)),
      remote_(std::move(remote)),
      local_(std::make_unique<PacketInfo>()) {}

SessionFlow::~SessionFlow() = default;

void SessionFlow::start() {
    std::lock_guard lock(mutex_);
    started_ = true;
}

void SessionFlow::establish() {
    WaitingRoom::Ticket done;
    HandshakeBudget::Place place;
    std::shared_ptr<ReturningClients> returning;
    {
        std::lock_guard lock(mutex_);
        established_ = true;
        done = std::move(waiting_);
        place = std::move(place_);
        returning = std::move(returning_);
    }
    if (returning && knockKey_) returning->completed(*knockKey_, remote_.address());
}

bool SessionFlow::isEstablished() const {
    std::lock_guard lock(mutex_);
    return established_;
}

void SessionFlow::wait(WaitingRoom::Ticket ticket) {
    std::lock_guard lock(mutex_);
    if (!cancelled_ && !established_) waiting_ = std::move(ticket);
}

void SessionFlow::hold(HandshakeBudget::Place place, std::shared_ptr<ReturningClients> returning) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || established_) return;
    place_ = std::move(place);
    returning_ = std::move(returning);
}

bool SessionFlow::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool SessionFlow::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::size_t SessionFlow::queuedDatagrams() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void SessionFlow::complete(ReceiveHandler handler, core::Bytes datagram) {
    asio::dispatch(strand_, [self = shared_from_this(), h = std::move(handler),
                             d = std::move(datagram)]() mutable {
        h({}, core::ByteSpan(d));
        self->pool_->give(std::move(d));
    });
}

void SessionFlow::deliver(core::Bytes datagram, const PacketInfo& local) {
    std::unique_lock lock(mutex_);
    if (cancelled_) return;
    if (local.family) *local_ = local;
    if (waiter_) {
        ReceiveHandler h = std::move(waiter_);
        waiter_ = nullptr;
        lock.unlock();
        complete(std::move(h), std::move(datagram));
        return;
    }
    if (queue_.size() >= (established_ ? kQueueCapacity : kHandshakeQueueCapacity)) {
        lock.unlock();
        pool_->give(std::move(datagram));  // the reader is too far behind: dropped, as UDP would
        return;
    }
    queue_.push_back(std::move(datagram));
}

void SessionFlow::asyncReceive(ReceiveHandler handler) {
    std::unique_lock lock(mutex_);
    if (cancelled_ || waiter_) {
        // After cancel, and for a second concurrent receive: fail this one, keep the first.
        lock.unlock();
        asio::post(strand_, [h = std::move(handler)] { h(asio::error::operation_aborted, {}); });
        return;
    }
    if (!queue_.empty()) {
        core::Bytes d = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        complete(std::move(handler), std::move(d));
        return;
    }
    waiter_ = std::move(handler);
}

void SessionFlow::send(core::ByteSpan datagram) {
    PacketInfo local;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        local = *local_;
    }
    socket_->send(datagram, remote_, local);
}

void SessionFlow::sendBatch(std::span<const core::ByteSpan> datagrams) {
    PacketInfo local;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        local = *local_;
    }
    socket_->sendBatch(datagrams, remote_, local);
}

std::uint64_t SessionFlow::droppedDatagrams() const {
    return socket_->sender.dropped();
}

void SessionFlow::cancel() {
    ReceiveHandler w;
    WaitingRoom::Ticket done;
    HandshakeBudget::Place place;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        queue_.clear();
        w = std::move(waiter_);
        waiter_ = nullptr;
        done = std::move(waiting_);
        place = std::move(place_);
    }
    if (auto l = listener_.lock()) l->remove(this);
    if (w) asio::post(strand_, [w = std::move(w)] { w(asio::error::operation_aborted, {}); });
}

// ---- listener ----

SessionListener::SessionListener(asio::any_io_executor ex)
    : strand_(asio::make_strand(ex)), pool_(std::make_shared<BufferPool>()) {}

SessionListener::~SessionListener() {
    close();
}

void SessionListener::open() {
    close();
    auto sock = ListenerSocket::create(strand_);
    boost::system::error_code ec;
    sock->socket.open(udp::v6(), ec);
    if (!ec) sock->socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) sock->socket.bind(udp::endpoint(udp::v6(), 0), ec);
    if (ec) {
        // No IPv6 on this machine: IPv4 alone.
        sock = ListenerSocket::create(strand_);
        sock->socket.open(udp::v4());
        sock->socket.bind(udp::endpoint(udp::v4(), 0));
    }
    sock->socket.non_blocking(true);
    const int fd = sock->socket.native_handle();
    setIntOption(fd, IPPROTO_IP, IP_PKTINFO, 1);
    if (sock->socket.local_endpoint().address().is_v6())
        setIntOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    // Room for a keyframe burst in either direction. The kernel caps the plain request at
    // net.core.[rw]mem_max; a process allowed to (CAP_NET_ADMIN) gets the full size.
    setIntOption(fd, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes);
    setIntOption(fd, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes);
    int got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got < kSocketBufferBytes) {
        setIntOption(fd, SOL_SOCKET, SO_RCVBUFFORCE, kSocketBufferBytes);
        setIntOption(fd, SOL_SOCKET, SO_SNDBUFFORCE, kSocketBufferBytes);
    }

    std::lock_guard lock(mutex_);
    socket_ = sock;
    reader_ = core::Task::spawn(strand_, readLoop(weak_from_this(), sock, pool_));
}

void SessionListener::close() {
    std::shared_ptr<ListenerSocket> sock;
    {
        std::lock_guard lock(mutex_);
        reader_.cancel();
        sock = std::move(socket_);
    }
    // The socket itself stays open while flows that reply through it live.
    if (sock)
        asio::post(strand_, [sock] {
            boost::system::error_code ec;
            sock->socket.cancel(ec);
        });
    // With nothing read any more, a flow still in its handshake can never finish it: end it now
    // rather than leave its owner waiting on it.
    while (handshaking_.evictOne()) {
    }
}

void SessionListener::setHandler(FlowHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::optional<std::uint16_t> SessionListener::port() const {
    std::lock_guard lock(mutex_);
    if (!socket_) return std::nullopt;
    boost::system::error_code ec;
    auto ep = socket_->socket.local_endpoint(ec);
    if (ec || ep.port() == 0) return std::nullopt;
    return ep.port();
}

std::size_t SessionListener::flowCount() const {
    std::lock_guard lock(mutex_);
    return flows_.size();
}

std::size_t SessionListener::droppedDatagrams() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t SessionListener::evictedFlows() const {
    return evicted_->load();
}

void SessionListener::remove(const SessionFlow* flow) {
    std::lock_guard lock(mutex_);
    auto it = flows_.find(flow->remote_);
    if (it != flows_.end() && it->second.get() == flow) flows_.erase(it);
}

namespace {

std::optional<asio::ip::address_v6> sessionListenerArrivedAt(const PacketInfo& local) {
    if (local.family != AF_INET6) return std::nullopt;
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &local.addr6, b.size());
    return asio::ip::address_v6(b);
}

}  // namespace

void SessionListener::setFrontDoor(FrontDoor door) {
    if (!door.clock) throw std::invalid_argument("a front door needs a clock");
    budget_ = door.budget ? door.budget : HandshakeBudget::processWide();
    returning_ = door.returning
                     ? door.returning
                     : std::make_shared<ReturningClients>(kReturningClients, kKnockLifetime);
    frontDoor_ = std::move(door);
}

void SessionListener::dispatch(core::Bytes datagram, const udp::endpoint& from,
                               const PacketInfo& local) {
    std::shared_ptr<SessionFlow> flow;
    {
        std::lock_guard lock(mutex_);
        auto it = flows_.find(from);
        if (it != flows_.end()) {
            flow = it->second;
        } else if (!handler_ || !socket_) {
            ++dropped_;
            pool_->give(std::move(datagram));
            return;
        }
    }
    if (flow) {
        flow->deliver(std::move(datagram), local);
        return;
    }
    if (frontDoor_)
        knockOrNoise1(std::move(datagram), from, local);
    else
        openFlow(std::move(datagram), from, local, std::nullopt);
}

void SessionListener::knockOrNoise1(core::Bytes datagram, const udp::endpoint& from,
                                    const PacketInfo& local) {
    const FrontDoor& door = *frontDoor_;
    const auto now = door.clock->now();
    if (const auto key = readKnock(datagram)) {
        pool_->give(std::move(datagram));
        if (door.open && !door.open->load(std::memory_order_relaxed)) return;
        std::shared_ptr<ListenerSocket> socket;
        {
            std::lock_guard lock(mutex_);
            socket = socket_;
        }
        if (!socket) return;
        const bool admitted = door.admits && door.admits(*key);
        // A key's knock from the address that last completed a handshake with it waits apart.
        const bool returning = admitted && returning_->knocked(*key, from, now);
        if (!returning && (admitted ? !pairedHello(now) : behind_)) {
            // Not answered. A stranger's knock while more is waiting than one read takes (the
            // socket is flooded): replying costs about what the flood costs its sender, so
            // strangers go without a hello until the reader catches up. A knock with a paired key
            // from an address other than the one that last completed a handshake with it, beyond
            // a few a second: a key is seen in clear, so such knocks may be anyone's, and each
            // answered one can be followed by a message 1 that costs a key agreement to check.
            // Either way the datagrams of clients that may open a session are not crowded out of
            // the socket's queue.
            shedKnocks_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        knocks_.fetch_add(1, std::memory_order_relaxed);
        // A hello that finds the socket buffer full is dropped like a lost one: the client knocks
        // again, and a flood cannot make the host queue replies.
        socket->queueHello(from, local);
        if (!admitted)
            strangerKnocks_.add(from, *key, now);
        else if (!returning)
            pairedKnocks_.add(from,
                              handshakeSourceOf(from.address(), sessionListenerArrivedAt(local)),
                              *key, now);
        return;
    }
    const auto message1 = readNoise1(datagram);
    if (!message1) {
        pool_->give(std::move(datagram));  // nothing a handshake starts with
        return;
    }
    std::optional<protocol::PublicKey> key;
    HandshakeBudget::Place place;
    if (auto returning = returning_->take(from, now)) {
        key = returning->key;
        place = budget_->takeReserved(returning->index);
    } else if (auto paired = pairedKnocks_.take(from, now)) {
        key = paired;
    } else if (auto stranger = strangerKnocks_.take(from, now)) {
        // Paired since its knock: it may go on.
        const auto& afresh = door.admitsAfresh ? door.admitsAfresh : door.admits;
        if (afresh && afresh(*stranger))
            key = stranger;
        else if (door.refused)
            door.refused(*stranger);
    }
    // A message 1 too short to read ends its handshake here, as reading it would.
    if (!key || message1->size() < kNoise1MinSize) {
        pool_->give(std::move(datagram));
        return;
    }
    // Handshakes queued or running are bounded: past that, message 1 is dropped here, before it
    // costs a flow, a task or a key agreement, and the client sends it again. A client returning
    // from the address it last completed a handshake from has a place of its own.
    if (!place)
        place = budget_->take(handshakeSourceOf(from.address(), sessionListenerArrivedAt(local)));
    if (!place) {
        shedHandshakes_.fetch_add(1, std::memory_order_relaxed);
        pool_->give(std::move(datagram));
        return;
    }
    openFlow(std::move(datagram), from, local, key, std::move(place));
}

bool SessionListener::pairedHello(core::TimePoint now) {
    const double earned = std::chrono::duration<double>(now - pairedHelloRefill_).count() *
                          static_cast<double>(kPairedHellosPerSecond);
    pairedHelloRefill_ = now;
    pairedHelloTokens_ = std::min(static_cast<double>(kPairedHelloBurst),
                                  pairedHelloTokens_ + std::max(earned, 0.0));
    if (pairedHelloTokens_ < 1.0) return false;
    pairedHelloTokens_ -= 1.0;
    return true;
}

void SessionListener::openFlow(core::Bytes datagram, const udp::endpoint& from,
                               const PacketInfo& local, std::optional<protocol::PublicKey> knockKey,
                               HandshakeBudget::Place place) {
    FlowHandler handler;
    std::shared_ptr<ListenerSocket> socket;
    bool full = false;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
        socket = socket_;
        full = flows_.size() >= kMaxFlows;
    }
    if (!handler || !socket) {
        pool_->give(std::move(datagram));
        return;
    }
    // Only this read loop adds flows, so room made here stays free until the insert below.
    // Evicted flows are cancelled, which takes them out of the table.
    const std::string source =
        handshakeSourceOf(from.address(), sessionListenerArrivedAt(local)).toString();
    if (full && handshaking_.waitingFrom(source) < handshaking_.perSource())
        handshaking_.evictOne();
    auto flow = std::make_shared<SessionFlow>(strand_, weak_from_this(), socket, pool_, from);
    flow->knockKey_ = knockKey;
    auto ticket =
        handshaking_.admit(source, [weak = std::weak_ptr<SessionFlow>(flow), evicted = evicted_] {
            if (auto f = weak.lock()) {
                evicted->fetch_add(1);
                f->cancel();
            }
        });
    {
        std::lock_guard lock(mutex_);
        // Closed meanwhile (its handshakes are being ended), or every place holds a session.
        if (!socket_ || flows_.size() >= kMaxFlows) {
            ++dropped_;
            pool_->give(std::move(datagram));
            return;
        }
        flows_.emplace(from, flow);
    }
    flow->wait(std::move(ticket));
    if (place) flow->hold(std::move(place), returning_);
    flow->deliver(std::move(datagram), local);
    handler(std::move(flow));
}

asio::awaitable<void> SessionListener::readLoop(std::weak_ptr<SessionListener> weak,
                                                std::shared_ptr<ListenerSocket> sock,
                                                std::shared_ptr<BufferPool> pool) {
    const int fd = sock->socket.native_handle();
    constexpr std::size_t kBatch = ListenerSocket::kReadBatch;
    std::array<core::Bytes, kBatch> bufs;
    for (;;) {
        boost::system::error_code ec;
        co_await sock->socket.async_wait(udp::socket::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        // Drain everything queued, a batch per system call: one wake-up serves a whole burst.
        bool fullBefore = false;
        for (;;) {
            for (std::size_t i = 0; i < kBatch; ++i) {
                if (bufs[i].empty()) bufs[i] = pool->take();
                sock->readIov[i] = iovec{bufs[i].data(), bufs[i].size()};
                msghdr& msg = sock->readMsgs[i].msg_hdr;
                msg = msghdr{};
                msg.msg_name = &sock->readFrom[i];
                msg.msg_namelen = sizeof(sockaddr_storage);
                msg.msg_iov = &sock->readIov[i];
                msg.msg_iovlen = 1;
                msg.msg_control = sock->control[i].data();
                msg.msg_controllen = sizeof(sock->control[i]);
                sock->readMsgs[i].msg_len = 0;
            }
            const int got = ::recvmmsg(fd, sock->readMsgs.data(), static_cast<unsigned>(kBatch),
                                       MSG_DONTWAIT, nullptr);
            if (got <= 0) {
                self->behind_ = false;  // drained
                break;
            }
            // A second full batch in one wake-up: datagrams arrive faster than they are read,
            // until a read finds the socket drained (the next wake-up's first batch included).
            if (static_cast<std::size_t>(got) < kBatch)
                self->behind_ = false;
            else if (fullBefore)
                self->behind_ = true;
            fullBefore = static_cast<std::size_t>(got) == kBatch;
            for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
                msghdr& msg = sock->readMsgs[i].msg_hdr;
                if (msg.msg_flags & MSG_TRUNC)
                    continue;  // no session datagram is that large: buffer reused
                core::Bytes buf = std::move(bufs[i]);
                bufs[i] = core::Bytes();
                buf.resize(sock->readMsgs[i].msg_len);
                PacketInfo local;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                        in_pktinfo info;
                        std::memcpy(&info, CMSG_DATA(c), sizeof info);
                        local.family = AF_INET;
                        local.addr4 = info.ipi_addr;
                        local.ifindex = static_cast<unsigned>(info.ipi_ifindex);
                    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                        in6_pktinfo info;
                        std::memcpy(&info, CMSG_DATA(c), sizeof info);
                        // An IPv4 datagram on the dual-stack socket brings IP_PKTINFO too; keep
                        // that.
                        if (local.family != AF_INET) {
                            local.family = AF_INET6;
                            local.addr6 = info.ipi6_addr;
                            local.ifindex = info.ipi6_ifindex;
                        }
                    }
                }
                udp::endpoint remote;
                remote.resize(msg.msg_namelen);
                std::memcpy(remote.data(), &sock->readFrom[i], msg.msg_namelen);
                // An IPv4 client on the dual-stack socket is known by its plain IPv4 endpoint.
                if (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped())
                    remote = udp::endpoint(
                        asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()),
                        remote.port());
                self->dispatch(std::move(buf), remote, local);
            }
            if (self->frontDoor_) sock->flushHellos(self->frontDoor_->hello);
            if (static_cast<std::size_t>(got) < kBatch) break;
        }
        if (self->frontDoor_) sock->flushHellos(self->frontDoor_->hello);
    }
}

}  // namespace nimbrel::transport::lan
