#pragma once
// A DatagramConnection on a connected UDP socket (Boost.Asio). Sends try the socket at once and
// fall back to one FIFO with a single outstanding wait when the kernel buffer is full
// (datagram_sender.hpp). ICMP errors that a connected socket reports (refused, unreachable) do
// not end the flow.
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <mutex>

#include "transport/datagram_connection.hpp"
#include "transport/datagram_sender.hpp"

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
    static std::shared_ptr<UdpSocketConnection> connect(
        boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& local,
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
    void receiveInto(ReceiveHandler handler);

    mutable std::mutex mutex_;
    boost::asio::ip::udp::socket socket_;
    DatagramSender<ConnectedRoute> sender_;  // mutex held
    bool cancelled_ = false;
    core::Bytes recvBuf_;
};

}  // namespace nimbrel::transport
