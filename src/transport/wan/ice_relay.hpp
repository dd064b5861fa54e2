#pragma once
// What the ICE agent uses of a TURN client: one allocation, permissions, sends to a peer through
// the relay and the peer's datagrams back. The agent makes one client per gathering through the
// factory it is given and closes it when the agent closes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async_stream.hpp"
#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "transport/wan/stun_codec.hpp"
#include "transport/wan/turn_client.hpp"

namespace nimbrel::transport::wan {

class ICERelayClient {
  public:
    using Datagram = TURNClient::PeerDatagram;

    virtual ~ICERelayClient() = default;
    // The relayed transport address; throws when no allocation can be had. Closing the client
    // makes a pending call throw.
    virtual boost::asio::awaitable<HostPort> allocate() = 0;
    // Returns once the server confirmed the permission or the client's own wait ran out.
    virtual boost::asio::awaitable<void> createPermission(std::string peerHost) = 0;
    // One datagram to the peer through the relay, from any thread, never blocking or throwing;
    // datagrams leave in call order.
    virtual void send(core::ByteSpan data, std::string_view peerHost, std::int64_t peerPort) = 0;
    // The peers' datagrams, after a successful allocate; ends when the client ends.
    virtual std::optional<core::AsyncStream<Datagram>> dataStream() = 0;
    // Ends the allocation's use; safe from any thread and more than once.
    virtual void close() = 0;
};

// Makes the client for the TURN server at `server` with the relay-issued credentials.
using ICERelayFactory = std::function<std::shared_ptr<ICERelayClient>(
    const HostPort& server, const TurnCredentials& credentials)>;

// Clients on our TURNClient, with the realm "nimbrel-relay".
ICERelayFactory turnRelayFactory(boost::asio::any_io_executor ex,
                                 std::shared_ptr<core::Clock> clock, TURNTiming timing = {});

}  // namespace nimbrel::transport::wan
