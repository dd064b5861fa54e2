#include "transport/wan/wan_path.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>

namespace nimbrel::transport::wan {

namespace asio = boost::asio;

std::shared_ptr<ICEPathConnection> ICEPathConnection::create(asio::any_io_executor ex,
                                                             std::shared_ptr<ICEAgent> agent,
                                                             ICEPath path) {
    return std::shared_ptr<ICEPathConnection>(
        new ICEPathConnection(std::move(ex), std::move(agent), std::move(path)));
}

ICEPathConnection::ICEPathConnection(asio::any_io_executor ex, std::shared_ptr<ICEAgent> agent,
                                     ICEPath path)
    : ex_(std::move(ex)), agent_(std::move(agent)), path_(std::move(path)) {}

ICEPathConnection::~ICEPathConnection() {
    if (agent_) agent_->close();
}

void ICEPathConnection::send(core::ByteSpan datagram) {
    if (path_.transmit) path_.transmit(datagram);
}

void ICEPathConnection::asyncReceive(ReceiveHandler handler) {
    // Bound to the connection's executor, so the stream queues the completion there directly. A
    // handler without an executor would be parked on the process-wide system executor instead,
    // which outlives main: a receive ended at shutdown then freed the agent (and its TURN client)
    // from an exit handler, after the crypto library had been torn down.
    path_.receive.next(asio::bind_executor(
        ex_,
        [handler = std::move(handler)](boost::system::error_code ec, std::optional<core::Bytes> d) {
            if (ec)
                handler(ec, {});
            else if (!d)
                handler(asio::error::operation_aborted, {});
            else
                handler({}, *d);
        }));
}

void ICEPathConnection::cancel() {
    // Closing finishes the path's stream, so a pending receive ends with operation_aborted.
    agent_->close();
}

}  // namespace nimbrel::transport::wan
