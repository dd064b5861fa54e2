#include "transport/lan/session_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

namespace nimbrel::transport::lan {

namespace asio = boost::asio;
using asio::ip::udp;

// The local address a datagram arrived at, so the reply can leave from it.
struct PacketInfo {
    int family = 0;  // AF_INET, AF_INET6, or 0 when unknown
    in_addr addr4{};
    in6_addr addr6{};
    unsigned ifindex = 0;
};

struct ListenerSocket {
    explicit ListenerSocket(asio::any_io_executor ex) : socket(std::move(ex)) {}
    udp::socket socket;
};

namespace {

constexpr std::size_t kReceiveBuffer = 2048;  // larger than any session datagram
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

void setIntOption(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

// ---- flow ----

SessionFlow::SessionFlow(std::weak_ptr<SessionListener> listener,
                         std::shared_ptr<ListenerSocket> socket, udp::endpoint remote)
    : listener_(std::move(listener)), socket_(std::move(socket)), remote_(std::move(remote)),
      local_(std::make_unique<PacketInfo>()) {}

SessionFlow::~SessionFlow() = default;

void SessionFlow::start() {
    std::lock_guard lock(mutex_);
    started_ = true;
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

void SessionFlow::deliver(core::Bytes datagram, const PacketInfo& local) {
    std::unique_lock lock(mutex_);
    if (cancelled_) return;
    if (local.family) *local_ = local;
    if (waiter_) {
        Waiter w = std::move(*waiter_);
        waiter_.reset();
        lock.unlock();
        std::move(w).complete({}, std::optional<core::Bytes>(std::move(datagram)));
        return;
    }
    if (queue_.size() >= kQueueCapacity) return;  // the reader is too far behind: drop, as UDP would
    queue_.push_back(std::move(datagram));
}

// Not a coroutine itself: it hands back the operation's awaitable (keeps temporaries out of a
// co_await expression, which GCC 12 mishandles).
asio::awaitable<std::optional<core::Bytes>> SessionFlow::receive() {
    return asio::async_initiate<decltype(asio::use_awaitable),
                                void(boost::system::error_code, std::optional<core::Bytes>)>(
        [self = shared_from_this()](auto handler) {
            std::unique_lock lock(self->mutex_);
            if (!self->queue_.empty() || self->cancelled_ || self->waiter_) {
                std::optional<core::Bytes> v;
                // A second concurrent reader is refused rather than stealing the first's wait.
                if (!self->queue_.empty() && !self->waiter_) {
                    v = std::move(self->queue_.front());
                    self->queue_.pop_front();
                }
                lock.unlock();
                Waiter(std::move(handler)).complete({}, std::move(v));
                return;
            }
            Waiter stored(std::move(handler));
            auto slot = stored.cancellationSlot();
            if (slot.is_connected()) {
                std::weak_ptr<SessionFlow> weak = self;
                slot.assign([weak](asio::cancellation_type) {
                    auto s = weak.lock();
                    if (!s) return;
                    std::unique_lock lk(s->mutex_);
                    if (!s->waiter_) return;
                    Waiter w = std::move(*s->waiter_);
                    s->waiter_.reset();
                    lk.unlock();
                    std::move(w).complete(asio::error::operation_aborted, std::nullopt);
                });
            }
            self->waiter_.emplace(std::move(stored));
        },
        asio::use_awaitable);
}

bool SessionFlow::send(core::ByteSpan datagram) {
    PacketInfo local;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return false;
        local = *local_;
    }
    const int fd = socket_->socket.native_handle();
    iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(remote_.data());
    msg.msg_namelen = static_cast<socklen_t>(remote_.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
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
        // Only a link-local source needs the interface to mean anything.
        if (IN6_IS_ADDR_LINKLOCAL(&local.addr6)) info.ipi6_ifindex = local.ifindex;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(datagram.size());
}

void SessionFlow::cancel() {
    std::optional<Waiter> w;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        queue_.clear();
        w = std::move(waiter_);
        waiter_.reset();
    }
    if (auto l = listener_.lock()) l->remove(this);
    if (w) std::move(*w).complete({}, std::nullopt);
}

// ---- listener ----

SessionListener::SessionListener(asio::any_io_executor ex) : strand_(asio::make_strand(ex)) {}

SessionListener::~SessionListener() { close(); }

void SessionListener::open() {
    close();
    auto sock = std::make_shared<ListenerSocket>(strand_);
    boost::system::error_code ec;
    sock->socket.open(udp::v6(), ec);
    if (!ec) sock->socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) sock->socket.bind(udp::endpoint(udp::v6(), 0), ec);
    if (ec) {
        // No IPv6 on this machine: IPv4 alone.
        sock = std::make_shared<ListenerSocket>(strand_);
        sock->socket.open(udp::v4());
        sock->socket.bind(udp::endpoint(udp::v4(), 0));
    }
    sock->socket.non_blocking(true);
    const int fd = sock->socket.native_handle();
    setIntOption(fd, IPPROTO_IP, IP_PKTINFO, 1);
    if (sock->socket.local_endpoint().address().is_v6()) setIntOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    setIntOption(fd, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes);
    setIntOption(fd, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes);

    std::lock_guard lock(mutex_);
    socket_ = sock;
    reader_ = core::Task::spawn(strand_, readLoop(weak_from_this(), sock));
}

void SessionListener::close() {
    std::shared_ptr<ListenerSocket> sock;
    {
        std::lock_guard lock(mutex_);
        reader_.cancel();
        sock = std::move(socket_);
    }
    // The socket itself stays open while flows that reply through it live.
    if (sock) asio::post(strand_, [sock] {
            boost::system::error_code ec;
            sock->socket.cancel(ec);
        });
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

void SessionListener::remove(const SessionFlow* flow) {
    std::lock_guard lock(mutex_);
    auto it = flows_.find(flow->remote_);
    if (it != flows_.end() && it->second.get() == flow) flows_.erase(it);
}

void SessionListener::dispatch(core::Bytes datagram, const udp::endpoint& from, const PacketInfo& local) {
    std::shared_ptr<SessionFlow> flow;
    FlowHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = flows_.find(from);
        if (it != flows_.end()) {
            flow = it->second;
        } else {
            if (!handler_ || flows_.size() >= kMaxFlows) {
                ++dropped_;
                return;
            }
            flow = std::make_shared<SessionFlow>(weak_from_this(), socket_, from);
            flows_.emplace(from, flow);
            handler = handler_;
        }
    }
    flow->deliver(std::move(datagram), local);
    if (handler) handler(std::move(flow));
}

asio::awaitable<void> SessionListener::readLoop(std::weak_ptr<SessionListener> weak,
                                                std::shared_ptr<ListenerSocket> sock) {
    const int fd = sock->socket.native_handle();
    std::uint8_t buf[kReceiveBuffer];
    alignas(cmsghdr) unsigned char control[256];
    for (;;) {
        boost::system::error_code ec;
        co_await sock->socket.async_wait(udp::socket::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        // Drain everything queued: one wake-up serves a whole burst.
        for (;;) {
            sockaddr_storage from{};
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
            if (n < 0) break;
            if (msg.msg_flags & MSG_TRUNC) continue;  // no session datagram is that large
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
                    // An IPv4 datagram on the dual-stack socket brings IP_PKTINFO too; keep that.
                    if (local.family != AF_INET) {
                        local.family = AF_INET6;
                        local.addr6 = info.ipi6_addr;
                        local.ifindex = info.ipi6_ifindex;
                    }
                }
            }
            udp::endpoint remote;
            remote.resize(msg.msg_namelen);
            std::memcpy(remote.data(), &from, msg.msg_namelen);
            // An IPv4 client on the dual-stack socket is known by its plain IPv4 endpoint.
            if (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped())
                remote = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()),
                                       remote.port());
            self->dispatch(core::Bytes(buf, buf + n), remote, local);
        }
    }
}

}  // namespace nimbrel::transport::lan
