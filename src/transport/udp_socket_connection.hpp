#pragma once
// A DatagramConnection on a connected UDP socket (Boost.Asio). Sends try the socket at once and
// fall back to one FIFO with a single outstanding wait when the kernel buffer is full. ICMP
// errors that a connected socket reports (refused, unreachable) do not end the flow.
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "transport/datagram_connection.hpp"

namespace nimbrel::transport {

class UdpSocketConnection : public DatagramConnection,
                            public std::enable_shared_from_this<UdpSocketConnection> {
public:
    // Socket buffers asked for: a keyframe of 255 slices must fit without loss.
    static constexpr int socketBufferBytes = 4 * 1024 * 1024;
    // Datagrams held while the socket is full before further ones are dropped (and logged).
    static constexpr std::size_t maxQueued = 16384;

    // Takes a socket that is open and connected to the peer.
    static std::shared_ptr<UdpSocketConnection> create(boost::asio::ip::udp::socket socket);
    // Opens a socket bound to `local` and connected to `remote`.
    static std::shared_ptr<UdpSocketConnection> connect(boost::asio::any_io_executor ex,
                                                        const boost::asio::ip::udp::endpoint& local,
                                                        const boost::asio::ip::udp::endpoint& remote);

    void send(core::ByteSpan datagram) override;
    // In as few sendmmsg calls as the socket takes; the rest queues when the socket is full.
    void sendBatch(std::span<const core::ByteSpan> datagrams) override;
    void asyncReceive(ReceiveHandler handler) override;
    void cancel() override;

    boost::asio::ip::udp::endpoint localEndpoint() const;
    std::size_t queued() const;
    // Datagrams lost to send errors (after one retry) or to a full queue.
    std::size_t dropped() const;

private:
    explicit UdpSocketConnection(boost::asio::ip::udp::socket socket);
    void waitWritable();  // mutex held
    void flush();         // mutex held
    void countDropped(std::size_t n);  // mutex held
    static constexpr std::size_t kMaxBatch = 64;  // datagrams per sendmmsg call
    void receiveInto(ReceiveHandler handler);

    mutable std::mutex mutex_;
    boost::asio::ip::udp::socket socket_;
    std::deque<core::Bytes> queue_;
    bool waiting_ = false;
    bool cancelled_ = false;
    std::size_t dropped_ = 0;
    core::Bytes recvBuf_;
    std::array<mmsghdr, kMaxBatch> msgs_{};  // sendBatch only, mutex held
    std::array<iovec, kMaxBatch> iovs_{};
};

}  // namespace nimbrel::transport
