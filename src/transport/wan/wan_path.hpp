#pragma once
// What the WAN host listener and the WAN connector share once ICE has found a path: the path as
// a datagram flow, so a UDP session runs on it exactly as on a LAN socket. The handshake over it
// takes the LAN handshake's steps (transport/handshake_steps.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "core/bytes.hpp"
#include "transport/datagram_connection.hpp"
#include "transport/wan/ice_agent.hpp"
#include "transport/wan/ice_candidate.hpp"

namespace nimbrel::transport::wan {

// An ICE path as a datagram flow. It holds the agent: cancel() (which a session calls when it
// ends) closes the agent, and with it the probe socket, the TURN allocation and the path's stream.
class ICEPathConnection : public DatagramConnection,
                          public std::enable_shared_from_this<ICEPathConnection> {
  public:
    static std::shared_ptr<ICEPathConnection> create(boost::asio::any_io_executor ex,
                                                     std::shared_ptr<ICEAgent> agent, ICEPath path);
    ~ICEPathConnection() override;

    void send(core::ByteSpan datagram) override;
    void asyncReceive(ReceiveHandler handler) override;
    void cancel() override;

    core::PathType pathType() const { return path_.pathType; }

  private:
    ICEPathConnection(boost::asio::any_io_executor ex, std::shared_ptr<ICEAgent> agent,
                      ICEPath path);

    boost::asio::any_io_executor ex_;
    std::shared_ptr<ICEAgent> agent_;
    ICEPath path_;
};

}  // namespace nimbrel::transport::wan
