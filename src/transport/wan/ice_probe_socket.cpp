#include "transport/wan/ice_probe_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>

namespace nimbrel::transport::wan {

namespace asio = boost::asio;
using asio::ip::udp;

std::shared_ptr<ICEProbeSocket> ICEProbeSocket::open(asio::any_io_executor ex) {
    boost::system::error_code ec;
    udp::socket s(ex);
    s.open(udp::v4(), ec);
    if (ec) return nullptr;
    // No SO_REUSEADDR: with it, Linux hands one ephemeral port to several such sockets, and one
    // agent's checks land on another's socket.
    s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return nullptr;
    const auto local = s.local_endpoint(ec);
    if (ec) return nullptr;
    s.non_blocking(true, ec);
    s.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);
    s.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
    // The plain request is capped at net.core.[rw]mem_max; a privileged process gets it all.
    const int size = kSocketBufferBytes;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    return std::shared_ptr<ICEProbeSocket>(
        new ICEProbeSocket(std::move(ex), std::move(s), local.port()));
}

ICEProbeSocket::ICEProbeSocket(asio::any_io_executor ex, udp::socket socket, std::uint16_t port)
    : ex_(std::move(ex)), socket_(std::move(socket)), port_(port), fd_(socket_.native_handle()) {}

ICEProbeSocket::~ICEProbeSocket() {
    // No receive can be pending here: a pending one holds this object.
    releaseDescriptor();
}

void ICEProbeSocket::start(DatagramHandler onDatagram) {
    asio::dispatch(ex_, [self = shared_from_this(), h = std::move(onDatagram)]() mutable {
        if (self->started_ || self->closing_) return;
        self->started_ = true;
        self->onDatagram_ = std::move(h);
        self->receiveNext();
    });
}

void ICEProbeSocket::receiveNext() {
    // `receiving_` stays set while a datagram is handed over too, so a close from inside the
    // handler leaves the descriptor to the loop's end below.
    receiving_ = true;
    socket_.async_receive_from(
        asio::buffer(buf_), from_,
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            if (!self->closing_ && ec != asio::error::operation_aborted &&
                ec != asio::error::bad_descriptor) {
                // A receive error (an ICMP report about an earlier send) ends nothing; an empty
                // datagram carries nothing.
                if (!ec && n > 0)
                    self->onDatagram_(core::ByteSpan(self->buf_.data(), n), self->from_);
                if (!self->closing_) {
                    self->receiveNext();
                    return;
                }
            }
            self->receiving_ = false;
            self->onDatagram_ = nullptr;
            self->releaseDescriptor();
        });
}

void ICEProbeSocket::sendTo(core::ByteSpan data, const Endpoint& to) {
    std::lock_guard lock(mutex_);
    if (!sendable_ || fd_ < 0) return;
    (void)::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                   to.size());
}

void ICEProbeSocket::close() {
    {
        std::lock_guard lock(mutex_);
        sendable_ = false;
    }
    asio::dispatch(ex_, [self = shared_from_this()] { self->closeOnExecutor(); });
}

void ICEProbeSocket::closeOnExecutor() {
    if (closing_) return;
    closing_ = true;
    if (receiving_) {
        // The loop's completion closes the descriptor once it has run.
        boost::system::error_code ec;
        socket_.cancel(ec);
        return;
    }
    onDatagram_ = nullptr;
    releaseDescriptor();
}

void ICEProbeSocket::releaseDescriptor() {
    std::lock_guard lock(mutex_);
    sendable_ = false;
    if (fd_ < 0) return;
    boost::system::error_code ec;
    socket_.close(ec);
    fd_ = -1;
}

bool ICEProbeSocket::isClosed() const {
    std::lock_guard lock(mutex_);
    return fd_ < 0;
}

}  // namespace nimbrel::transport::wan
