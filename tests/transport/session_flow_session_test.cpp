// A UDP session runs on a flow of the shared session port exactly as on a connected socket: the
// client's first datagram, sent before the host has a session, still reaches it.
#include <gtest/gtest.h>

#include "lan_test_support.hpp"
#include "platform/crypto/crypto.hpp"
#include "transport/lan/lan_advertiser.hpp"
#include "transport/udp_session.hpp"
#include "transport/udp_socket_connection.hpp"

using namespace nimbrel::transport;
using namespace nimbrel::transport::lan;
namespace asio = boost::asio;
namespace protocol = nimbrel::protocol;

TEST(SessionOnFlow, FirstDatagramAndRepliesGetThrough) {
    test::IoThread io;
    auto dns = std::make_shared<test::FakeDnsSd>();
    // One key per direction. Each side passes its sending key first, so the host gives (h2c, c2h)
    // and the client (c2h, h2c); with the same order on both sides neither could read the other.
    const std::array<std::uint8_t, 32> c2h{1}, h2c{2};
    auto clock = nimbrel::core::Clock::system();

    // Guards the two lists and hostSession, which the callbacks fill on the io thread while the
    // test thread polls them.
    std::mutex m;
    std::vector<std::string> hostGot, clientGot;
    std::shared_ptr<UDPSession> hostSession;
    auto adv = std::make_shared<LANAdvertiser>(io.executor(), std::string(64, 'e'), "Host", 1, dns);
    adv->start([&](std::shared_ptr<SessionFlow> flow) {
        // A new flow arrives unstarted and its owner has to start it. The datagram that created it
        // is already waiting inside, and the session created next must receive it.
        flow->start();
        auto s = UDPSession::create(io.executor(), clock, flow, 7, h2c, c2h, 0);
        s->start(
            [&](protocol::Channel, nimbrel::core::Bytes b) {
                if (b.empty()) return;  // keep-alive
                std::lock_guard l(m);
                hostGot.emplace_back(b.begin(), b.end());
            },
            [](auto) {});
        // Storing the pointer keeps the session alive after this callback returns and lets the
        // test thread send the reply through it.
        std::lock_guard l(m);
        hostSession = s;
    });

    // Local port 0 lets the system choose one. The remote port exists only once the advertiser has
    // started, so the connection has to be made after adv->start.
    auto conn =
        UdpSocketConnection::connect(io.executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                     {asio::ip::make_address("127.0.0.1"), *adv->port()});
    auto client = UDPSession::create(io.executor(), clock, conn, 7, c2h, h2c, 0);
    client->start(
        [&](protocol::Channel, nimbrel::core::Bytes b) {
            if (b.empty()) return;
            std::lock_guard l(m);
            clientGot.emplace_back(b.begin(), b.end());
        },
        [](auto) {});
    const std::string hello = "hello";
    // No flow and no host session exist until this datagram arrives; it creates both and must
    // still be delivered as data.
    client->send(nimbrel::platform::crypto::asBytes(hello), protocol::Channel::video);
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard l(m);
        return hostGot.size() == 1;
    })) << "the datagram that made the flow is the session's first";
    {
        std::lock_guard l(m);
        EXPECT_EQ(hostGot[0], "hello");
    }
    // The pointer is copied under the lock and used after its release, so no call into the session
    // is made while holding the mutex that the receive callbacks take.
    std::shared_ptr<UDPSession> hs;
    {
        std::lock_guard l(m);
        hs = hostSession;
    }
    hs->send(nimbrel::platform::crypto::asBytes(std::string("welcome")), protocol::Channel::video);
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard l(m);
        return clientGot.size() == 1;
    }));
    EXPECT_EQ(clientGot[0], "welcome");
    client->close();
    hs->close();
    adv->stop();
}
