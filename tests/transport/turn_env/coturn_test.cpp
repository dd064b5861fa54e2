// The TURN client against a real TURN server (coturn on loopback, long-term credentials): the
// allocation, a relayed exchange with a plain UDP peer, refreshes that keep a relayed session
// alive past the server's lifetimes, and refused credentials.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "support/coturn_server.hpp"
#include "transport/wan/turn_client.hpp"

namespace nimbrel::transport::wan {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using core::Bytes;
using namespace std::chrono_literals;

// An io_context on its own thread for the clients; a plain blocking UDP socket as the peer.
class CoturnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        thread_ = std::thread([this] { io_.run(); });
    }
    // The order matters. Clients are closed and released while the thread still runs their
    // handlers; only then is the work guard dropped, which lets run() return when the remaining
    // work is done. Joining with the guard in place would block forever.
    void TearDown() override {
        for (auto& c : clients_) c->close();
        clients_.clear();
        work_.reset();
        thread_.join();
    }

    // An empty password stands for the server's own. The client uses the system clock, so its
    // limits and refreshes take real time here. Each client is also kept in clients_, so TearDown
    // closes it even when an assertion ends the test early.
    std::shared_ptr<TURNClient> makeClient(const testing::CoturnServer& server,
                                           std::string password = {}, TURNTiming timing = {}) {
        TurnCredentials creds{server.user(),
                              password.empty() ? server.password() : password,
                              600,
                              {"turn:" + server.address() + ":" + std::to_string(server.port())}};
        const auto endpoint = creds.turnUDPEndpoint();
        auto c = TURNClient::create(io_.get_executor(), endpoint->host, endpoint->port, creds,
                                    "nimbrel-relay", core::Clock::system(), timing);
        clients_.push_back(c);
        return c;
    }
    // Blocks the test thread on a future while the io thread runs the coroutine; called from the
    // io thread it would wait for itself. A failure is reported with the server's log and
    // rethrown, so the test does not go on without an allocation.
    TURNClient::AllocateResult allocate(const std::shared_ptr<TURNClient>& c,
                                        const testing::CoturnServer& server) {
        try {
            return asio::co_spawn(io_, c->allocate(), asio::use_future).get();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "allocation failed: " << e.what() << "\n" << server.logText();
            throw;
        }
    }
    // Returns when createPermission does, so a following send finds the attempt finished.
    // Exceptions come out of get.
    void permit(const std::shared_ptr<TURNClient>& c, std::string host) {
        asio::co_spawn(io_, c->createPermission(std::move(host)), asio::use_future).get();
    }
    // The next datagram on the client's data stream within `limit`.
    std::optional<TURNClient::PeerDatagram> nextFromRelay(
        const std::shared_ptr<TURNClient>& c, std::chrono::milliseconds limit = 3000ms) {
        // The read completes on the io thread and the future carries it across. Running into the
        // limit gives an empty result, while an error code from the stream is thrown by get.
        auto stream = *c->dataStream();
        auto fut = stream.next(asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return fut.get();
    }

    // Uses blocking calls on the test thread only, so its io_context is never run and serves just
    // to construct the socket.
    struct Peer {
        asio::io_context io;
        udp::socket socket{io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
        Peer() {
            // 4 MiB requested, so that a burst sent before the first receive can wait in the
            // socket.
            socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
            // Zero seconds and 100000 microseconds, that is 100 ms.
            timeval tv{0, 100000};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        int port() const { return socket.local_endpoint().port(); }
        // The next datagram within about `limit`, with its sender.
        std::optional<std::pair<Bytes, udp::endpoint>> receive(
            std::chrono::milliseconds limit = 3000ms) {
            // A timed-out recvfrom returns a negative count and the loop checks the deadline
            // again, so a call may overrun its limit by up to one 100 ms wait.
            const auto end = std::chrono::steady_clock::now() + limit;
            Bytes buf(2048);
            while (std::chrono::steady_clock::now() < end) {
                // Plain recvfrom: the socket's 100 ms receive time-out bounds each wait.
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const auto n = ::recvfrom(socket.native_handle(), buf.data(), buf.size(), 0,
                                          reinterpret_cast<sockaddr*>(&from), &len);
                // Zero is accepted too, as an empty datagram is a valid one.
                if (n >= 0) {
                    buf.resize(static_cast<std::size_t>(n));
                    // The socket API delivers address and port in network byte order, while the
                    // endpoint takes them in host order.
                    return std::make_pair(
                        buf, udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)),
                                           ntohs(from.sin_port)));
                }
            }
            return std::nullopt;
        }
    };

    asio::io_context io_;
    // Keeps run() from returning while no client has work. It is optional so that TearDown can
    // release it before joining.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::thread thread_;
    std::vector<std::shared_ptr<TURNClient>> clients_;
};

TEST_F(CoturnTest, AllocatesAndRelaysBetweenClientAndPeer) {
    testing::CoturnServer server;
    auto client = makeClient(server);
    const auto result = allocate(client, server);
    EXPECT_EQ(result.relayed.host, "127.0.0.1");
    EXPECT_GE(result.relayed.port, server.minPort());
    EXPECT_LE(result.relayed.port, server.maxPort());
    EXPECT_EQ(result.mapped.host, "127.0.0.1");
    EXPECT_EQ(client->relayedAddress(), result.relayed);

    Peer peer;
    // Needed before any traffic: the server relays to and from a peer only under a permission for
    // its address.
    permit(client, "127.0.0.1");
    for (std::uint8_t i = 0; i < 20; ++i) client->send(Bytes(1200, i), "127.0.0.1", peer.port());
    for (std::uint8_t i = 0; i < 20; ++i) {
        auto got = peer.receive();
        ASSERT_TRUE(got) << "datagram " << int(i) << "\n" << server.logText();
        EXPECT_EQ(got->first, Bytes(1200, i));
        // It comes from the relayed address, which is where the peer answers.
        EXPECT_EQ(got->second.port(), result.relayed.port);
    }

    const udp::endpoint relayed(asio::ip::make_address_v4(result.relayed.host),
                                static_cast<std::uint16_t>(result.relayed.port));
    // The temporary buffer is enough because send_to is synchronous and has finished with it by
    // the end of the statement.
    for (std::uint8_t i = 0; i < 5; ++i) peer.socket.send_to(asio::buffer(Bytes(300, i)), relayed);
    for (std::uint8_t i = 0; i < 5; ++i) {
        auto got = nextFromRelay(client);
        ASSERT_TRUE(got) << "datagram " << int(i);
        EXPECT_EQ(got->from, (HostPort{"127.0.0.1", peer.port()}));
        EXPECT_EQ(got->data, Bytes(300, i));
    }
}

TEST_F(CoturnTest, RefusedCredentialsFailTheAllocation) {
    testing::CoturnServer server;
    auto client = makeClient(server, "not-the-password");
    try {
        // Spawned directly, because the allocate helper would record the expected exception as a
        // test failure.
        asio::co_spawn(io_, client->allocate(), asio::use_future).get();
        FAIL() << "allocation succeeded";
    } catch (const TURNError& e) {
        EXPECT_EQ(e.kind, TURNError::Case::allocationFailed);
    }
    EXPECT_TRUE(client->dataStream()->isFinished());
}

// The server grants 4 s allocations and 3 s permissions; the client refreshes in time and the
// session lives on, while a client that does not renew its permission is cut off.
TEST_F(CoturnTest, RefreshesKeepARelayedSessionPastShortLifetimes) {
    testing::CoturnServer::Options o;
    o.extraArgs = {"--max-allocate-lifetime=4", "--permission-lifetime=3", "--channel-lifetime=3"};
    testing::CoturnServer server(o);

    TURNTiming refreshing;
    // Half of the server's 3 s permission lifetime, so each renewal arrives with time to spare.
    refreshing.permissionRefresh = 1500ms;
    auto client = makeClient(server, {}, refreshing);
    const auto relayedAddr = allocate(client, server).relayed;
    TURNTiming lapsing;
    // Far beyond the length of the test, so this permission is never renewed. Only this timing is
    // changed.
    lapsing.permissionRefresh = 1h;
    auto lapsed = makeClient(server, {}, lapsing);
    const auto lapsedAddr = allocate(lapsed, server).relayed;

    Peer peer;
    permit(client, "127.0.0.1");
    // Permissions belong to one allocation, so the first client's renewals do not keep this one's
    // alive although the peer is the same.
    permit(lapsed, "127.0.0.1");
    const udp::endpoint relayed(asio::ip::make_address_v4(relayedAddr.host),
                                static_cast<std::uint16_t>(relayedAddr.port));
    const udp::endpoint lapsedRelayed(asio::ip::make_address_v4(lapsedAddr.host),
                                      static_cast<std::uint16_t>(lapsedAddr.port));

    // Three allocation lifetimes.
    const auto end = std::chrono::steady_clock::now() + 12s;
    int round = 0;
    // Twelve seconds also span four permission lifetimes. Each round sends its own number both
    // ways, so a late datagram from an earlier round cannot pass for the current one.
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1s);
        ++round;
        client->send(Bytes{static_cast<std::uint8_t>(round)}, "127.0.0.1", peer.port());
        auto out = peer.receive();
        ASSERT_TRUE(out) << "relay to the peer stopped in round " << round << "\n"
                         << server.logText();
        EXPECT_EQ(out->first, Bytes{static_cast<std::uint8_t>(round)});
        peer.socket.send_to(asio::buffer(Bytes{static_cast<std::uint8_t>(round)}), relayed);
        auto back = nextFromRelay(client);
        ASSERT_TRUE(back) << "relay from the peer stopped in round " << round;
        EXPECT_EQ(back->data, Bytes{static_cast<std::uint8_t>(round)});
    }

    // The control: its allocation was refreshed, its permission was not.
    peer.socket.send_to(asio::buffer(Bytes{0xEE}), lapsedRelayed);
    // By now the 3 s permission is long gone. Nothing may arrive, so the full second is waited out
    // whenever the test passes.
    EXPECT_FALSE(nextFromRelay(lapsed, 1000ms));
}

}  // namespace
}  // namespace nimbrel::transport::wan
