#pragma once
// One datagram flow to one peer: a connected UDP socket, or one peer's share of a listening
// socket. The UDP session needs nothing more than these three operations.
#include <boost/system/error_code.hpp>
#include <functional>
#include <span>

#include "core/bytes.hpp"

namespace nimbrel::transport {

class DatagramConnection {
  public:
    // The datagram is valid only during the call.
    using ReceiveHandler = std::function<void(boost::system::error_code, core::ByteSpan)>;

    virtual ~DatagramConnection() = default;

    // Queues one datagram; datagrams leave in the order given and a full socket buffer delays
    // them rather than dropping them. Never blocks, callable from any thread.
    virtual void send(core::ByteSpan datagram) = 0;

    // As send() for each datagram, in order; a socket path takes the whole batch in one system
    // call where it can. The bytes are valid only during the call.
    virtual void sendBatch(std::span<const core::ByteSpan> datagrams) {
        for (const auto& d : datagrams) send(d);
    }

    // Completes once, on the connection's own executor, with the next datagram or with the error
    // that ended the flow (operation_aborted after cancel()). One receive at a time.
    virtual void asyncReceive(ReceiveHandler handler) = 0;

    // Ends the flow: a pending receive completes with operation_aborted, later sends go nowhere.
    virtual void cancel() = 0;
};

}  // namespace nimbrel::transport
