// Two sessions over real connected UDP sockets on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "core/clock.hpp"
#include "support/io_pump.hpp"
#include "transport/udp_session.hpp"
#include "transport/udp_socket_connection.hpp"

using nimbrel::testsupport::pumpFor;
using nimbrel::testsupport::pumpUntil;

using namespace nimbrel;
using namespace nimbrel::transport;
using namespace std::chrono_literals;
using boost::asio::ip::udp;
using core::Bytes;
using protocol::Channel;

namespace {
// Each session takes its sending key first and its receiving key second, so A and B get the same
// two keys in opposite order.
const std::array<std::uint8_t, 32> kLoopKeyAB{1, 2, 3};
const std::array<std::uint8_t, 32> kLoopKeyBA{4, 5, 6};

// Runs the context on this thread until `done` or the wall-clock limit.
template <class Pred>
bool runUntil(boost::asio::io_context& io, Pred done, std::chrono::seconds limit = 10s) {
    return pumpUntil(io, done, limit, 5ms);
}
}  // namespace

TEST(UdpLoopback, SessionsExchangeOverRealSockets) {
    boost::asio::io_context io;
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    // Port 0 lets the system pick free ports. Both endpoints are read back before connecting, as
    // each socket needs the other's, and before the sockets are moved into their connections.
    udp::socket sa(io, udp::endpoint(loopback, 0)), sb(io, udp::endpoint(loopback, 0));
    const auto ea = sa.local_endpoint(), eb = sb.local_endpoint();
    sa.connect(eb);
    sb.connect(ea);
    auto ca = UdpSocketConnection::create(std::move(sa));
    auto cb = UdpSocketConnection::create(std::move(sb));
    auto clock = core::Clock::system();
    auto a = UDPSession::create(io.get_executor(), clock, ca, 5, kLoopKeyAB, kLoopKeyBA, 0);
    auto b = UDPSession::create(io.get_executor(), clock, cb, 5, kLoopKeyBA, kLoopKeyAB, 0);

    std::vector<Bytes> atB;
    std::size_t videoAtB = 0;
    std::vector<Bytes> atA;
    int disconnectsA = 0, disconnectsB = 0;
    // The handlers run on this thread, inside runUntil and pumpFor, so the plain counters and
    // vectors need no lock.
    a->start(
        [&](Channel c, Bytes p) {
            if (c == Channel::control) atA.push_back(p);
        },
        [&](auto) { ++disconnectsA; });
    b->start(
        [&](Channel c, Bytes p) {
            if (c == Channel::input) atB.push_back(p);
            if (c == Channel::video) ++videoAtB;
        },
        [&](auto) { ++disconnectsB; });

    // A keyframe-sized burst of video next to reliable traffic both ways.
    for (int i = 0; i < 255; ++i)
        a->send(Bytes(1168, static_cast<std::uint8_t>(i)), Channel::video);
    for (int i = 0; i < 50; ++i) {
        a->send(Bytes{static_cast<std::uint8_t>(i)}, Channel::input);
        b->send(Bytes{static_cast<std::uint8_t>(i)}, Channel::control);
    }
    ASSERT_TRUE(runUntil(io, [&] { return atB.size() == 50 && atA.size() == 50; }));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(atB[i], (Bytes{static_cast<std::uint8_t>(i)}));
        EXPECT_EQ(atA[i], (Bytes{static_cast<std::uint8_t>(i)}));
    }
    // Video is not resent, so a datagram dropped by a full buffer would stay lost. With 32 bytes
    // of overhead the burst is 255 * 1200 = 306,000 bytes, queued before the context runs.
    EXPECT_EQ(videoAtB, 255u) << "socket buffers hold a keyframe burst";

    // When B's socket goes away, A's sends draw ICMP port-unreachable; A's session lives on.
    b->close();
    runUntil(io, [&] { return disconnectsB == 1; });
    for (int i = 0; i < 5; ++i) a->send(Bytes{1}, Channel::video);
    runUntil(
        io, [] { return false; }, std::chrono::seconds(0));
    // That no disconnect happens can't be waited for with a predicate, so the context is pumped
    // for a fixed 60 * 5 ms = 300 ms, time for the ICMP errors to reach A's connected socket.
    for (int i = 0; i < 60; ++i) pumpFor(io, 5ms);
    EXPECT_EQ(disconnectsA, 0);
    a->close();
    // close() reports through the context, so the count is read only after more pumping.
    runUntil(io, [&] { return disconnectsA == 1; });
    EXPECT_EQ(disconnectsA, 1);
}
