#pragma once
// The ICE agent's one UDP socket: server-reflexive query, connectivity checks, the answers to the
// peer's checks and a direct path's datagrams all use it, so the address the TURN server saw is
// the one the path sends from. Receiving is asynchronous on the owner's executor; sends may come
// from any thread. The descriptor is closed only after the receive loop has ended, so a late
// receive or send can never reach a descriptor number the system has handed out again.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/bytes.hpp"

namespace nimbrel::transport::wan {

class ICEProbeSocket : public std::enable_shared_from_this<ICEProbeSocket> {
  public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    using DatagramHandler = std::function<void(core::ByteSpan data, const Endpoint& from)>;

    // A longer datagram arrives cut to this length.
    static constexpr std::size_t kReceiveBytes = 1500;
    // Room for a keyframe burst on a direct path.
    static constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

    // A socket bound to 0.0.0.0 on a port the system picks, or none. Receive handlers run on `ex`.
    static std::shared_ptr<ICEProbeSocket> open(boost::asio::any_io_executor ex);
    ~ICEProbeSocket();

    std::uint16_t port() const { return port_; }

    // Starts the receive loop (once); every datagram goes to `onDatagram` on the executor.
    void start(DatagramHandler onDatagram);
    // One datagram, from any thread; failures and a full send buffer are ignored (UDP); nothing
    // once closing has begun.
    void sendTo(core::ByteSpan data, const Endpoint& to);
    // From any thread: sends stop at once, the receive loop ends, then the descriptor is closed.
    void close();
    bool isClosed() const;

  private:
    ICEProbeSocket(boost::asio::any_io_executor ex, boost::asio::ip::udp::socket socket,
                   std::uint16_t port);
    void receiveNext();
    void closeOnExecutor();
    void releaseDescriptor();

    boost::asio::any_io_executor ex_;
    boost::asio::ip::udp::socket socket_;
    std::uint16_t port_;
    DatagramHandler onDatagram_;
    std::array<std::uint8_t, kReceiveBytes> buf_{};
    Endpoint from_;
    bool started_ = false;    // executor only
    bool receiving_ = false;  // executor only
    bool closing_ = false;    // executor only

    mutable std::mutex mutex_;  // guards fd_ and the descriptor's lifetime against senders
    int fd_ = -1;
    bool sendable_ = true;
};

}  // namespace nimbrel::transport::wan
