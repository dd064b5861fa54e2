/*
 * Puts a TURNClient behind the relay interface: the factory creates a client on each call and
 * wraps it in an adapter that forwards to it.
 */
#include "transport/wan/ice_relay.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace nimbrel::transport::wan {

namespace {

class TURNRelay final : public ICERelayClient {
  public:
    explicit TURNRelay(std::shared_ptr<TURNClient> client) : client_(std::move(client)) {}
    // Closes the client even if something else still shares it. After an explicit close() this is
    // a second call, which the client has to tolerate.
    ~TURNRelay() override { client_->close(); }

    boost::asio::awaitable<HostPort> allocate() override {
        // Only the relayed address is passed on; the rest of the allocation result is dropped
        // here.
        auto result = co_await client_->allocate();
        co_return result.relayed;
    }
    boost::asio::awaitable<void> createPermission(std::string peerHost) override {
        co_await client_->createPermission(std::move(peerHost));
    }
    void send(core::ByteSpan data, std::string_view peerHost, std::int64_t peerPort) override {
        client_->send(data, peerHost, peerPort);
    }
    std::optional<core::AsyncStream<Datagram>> dataStream() override {
        return client_->dataStream();
    }
    void close() override { client_->close(); }

  private:
    std::shared_ptr<TURNClient> client_;
};

}  // namespace

ICERelayFactory turnRelayFactory(boost::asio::any_io_executor ex,
                                 std::shared_ptr<core::Clock> clock, TURNTiming timing) {
    // Captured by value because the factory outlives this call; the clients it makes share one
    // clock and start from the same timing.
    return
        [ex, clock, timing](const HostPort& server,
                            const TurnCredentials& credentials) -> std::shared_ptr<ICERelayClient> {
            return std::make_shared<TURNRelay>(TURNClient::create(
                ex, server.host, server.port, credentials, "nimbrel-relay", clock, timing));
        };
}

}  // namespace nimbrel::transport::wan
