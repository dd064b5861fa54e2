/*
 * Sends and receives datagrams on one connected, non-blocking UDP socket guarded by mutex_.
 * Outgoing data goes through sender_, which works on the same socket and mutex; incoming data
 * lands in recvBuf_ and is passed to the caller's handler, one asyncReceive per datagram or final
 * error. Transient errors restart the receive unseen by the caller. cancel() is final: later sends
 * are discarded and later receives end with operation_aborted.
 */
#include "transport/udp_socket_connection.hpp"

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace nimbrel::transport {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
// Errors a connected UDP socket reports for an ICMP message about an earlier datagram; the
// peer may still be there, and the session's idle time-out decides when it is not.
bool isTransient(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
           ec == asio::error::message_size || ec == asio::error::would_block ||
           ec == asio::error::no_buffer_space || ec == asio::error::interrupted;
}
}  // namespace

// sender_ is given socket_ and mutex_, so both must stay declared before it. The 65536-byte
// receive buffer is larger than any payload a 16-bit UDP length allows, so no datagram is cut
// short.
UdpSocketConnection::UdpSocketConnection(udp::socket socket)
    : socket_(std::move(socket)),
      sender_(socket_, mutex_, maxQueued, "[UdpSocketConnection] send failed or queue full, "),
      recvBuf_(65536) {
    boost::system::error_code ec;
    // Without this, a send made with mutex_ held could block while the kernel buffer is full.
    socket_.non_blocking(true, ec);
    socket_.set_option(asio::socket_base::send_buffer_size(socketBufferBytes), ec);
    socket_.set_option(asio::socket_base::receive_buffer_size(socketBufferBytes), ec);
    // The kernel caps the plain request at net.core.[rw]mem_max; a process allowed to
    // (CAP_NET_ADMIN) gets the full size.
    asio::socket_base::receive_buffer_size got;
    socket_.get_option(got, ec);
    if (!ec && got.value() < socketBufferBytes) {
        const int size = socketBufferBytes;
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    }
}

std::shared_ptr<UdpSocketConnection> UdpSocketConnection::create(udp::socket socket) {
    auto connection =
        std::shared_ptr<UdpSocketConnection>(new UdpSocketConnection(std::move(socket)));
    // The owner can be set only once the shared_ptr exists, which is after the constructor has
    // run.
    connection->sender_.setOwner(connection);
    return connection;
}

std::shared_ptr<UdpSocketConnection> UdpSocketConnection::connect(asio::any_io_executor ex,
                                                                  const udp::endpoint& local,
                                                                  const udp::endpoint& remote) {
    udp::socket s(ex);
    // These overloads throw on failure. The socket takes the address family of local, so remote
    // must match it.
    s.open(local.protocol());
    s.bind(local);
    s.connect(remote);
    return create(std::move(s));
}

udp::endpoint UdpSocketConnection::localEndpoint() const {
    std::lock_guard lock(mutex_);
    return socket_.local_endpoint();
}

std::size_t UdpSocketConnection::queued() const {
    std::lock_guard lock(mutex_);
    return sender_.queued();
}

void UdpSocketConnection::send(core::ByteSpan datagram) {
    sendBatch(std::span<const core::ByteSpan>(&datagram, 1));
}

void UdpSocketConnection::sendBatch(std::span<const core::ByteSpan> datagrams) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    sender_.send(datagrams, ConnectedRoute{});
}

std::size_t UdpSocketConnection::dropped() const {
    return sender_.dropped();
}

void UdpSocketConnection::asyncReceive(ReceiveHandler handler) {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
        // Posted, because a handler run here would hold mutex_ and deadlock on calling back into
        // the connection.
        asio::post(socket_.get_executor(),
                   [h = std::move(handler)] { h(asio::error::operation_aborted, {}); });
        return;
    }
    receiveInto(std::move(handler));
}

// The caller holds mutex_. Receives share recvBuf_, so one may be outstanding at a time. The
// captured self keeps the connection and its buffer alive until completion.
void UdpSocketConnection::receiveInto(ReceiveHandler handler) {
    socket_.async_receive(asio::buffer(recvBuf_),
                          [self = shared_from_this(), h = std::move(handler)](
                              boost::system::error_code ec, std::size_t n) mutable {
                              if (ec && isTransient(ec)) {
                                  std::lock_guard lock(self->mutex_);
                                  // Check and restart share one lock, so cancel() cannot close the
                                  // socket between them.
                                  if (!self->cancelled_) {
                                      self->receiveInto(std::move(h));
                                      return;
                                  }
                                  ec = asio::error::operation_aborted;
                              }
                              if (!ec) {
                                  std::lock_guard lock(self->mutex_);
                                  // A datagram that arrived just before cancel() is withheld, and
                                  // the handler gets the abort instead.
                                  if (self->cancelled_) ec = asio::error::operation_aborted;
                              }
                              if (ec) {
                                  h(ec, {});
                                  return;
                              }
                              // mutex_ is free again here, so the handler may call asyncReceive or
                              // send. The span points into recvBuf_, which the next receive
                              // overwrites.
                              h({}, core::ByteSpan(self->recvBuf_.data(), n));
                          });
}

void UdpSocketConnection::cancel() {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    sender_.stop();
    boost::system::error_code ec;
    socket_.cancel(ec);
    socket_.close(ec);
}

}  // namespace nimbrel::transport
