// The pairing stream's length framing over a loopback TCP connection.
#include "transport/lan/pairing_framing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/clock.hpp"
#include "lan_test_support.hpp"

using namespace nimbrel::transport::lan;
using nimbrel::core::Bytes;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Checks length framing over a real socket pair: a writes, b reads, and each frame is a two-byte
// big-endian length followed by its payload. Every test gets a freshly connected pair. Within a
// test the steps share one stream, so bytes left unread by one step would be taken as the next
// frame's prefix.
struct FramingFixture : ::testing::Test {
    test::IoThread io;
    tcp::socket a{io.context()};
    tcp::socket b{io.context()};

    void SetUp() override {
        tcp::acceptor acc(io.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Connecting before accepting does not block, because the listening socket's backlog
        // completes the handshake.
        a.connect(acc.local_endpoint());
        acc.accept(b);
    }
    void writeRaw(const Bytes& bytes) { asio::write(a, asio::buffer(bytes)); }
};

}  // namespace

TEST_F(FramingFixture, FramesRoundTripUpToTheLargest) {
    for (std::size_t size : {std::size_t{1}, std::size_t{65}, std::size_t{65535}}) {
        Bytes frame(size);
        // 7 is odd, so the pattern repeats only every 256 bytes and a shifted payload would not
        // compare equal.
        for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
        auto sent = io.run(PairingFraming::sendFrame(a, frame));
        ASSERT_TRUE(sent);
        auto got = io.run(PairingFraming::recvFrame(b));
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(*got, frame);
    }
    auto framed = PairingFraming::encode(Bytes(65535, 1));
    ASSERT_TRUE(framed);
    EXPECT_EQ((*framed)[0], 0xFF);
    EXPECT_EQ((*framed)[1], 0xFF);
}

TEST_F(FramingFixture, OversizedFrameIsRefusedUnsent) {
    EXPECT_FALSE(io.run(PairingFraming::sendFrame(a, Bytes(65536, 1))));
    EXPECT_FALSE(PairingFraming::encode(Bytes(65536, 1)));
    // Had a prefix or payload byte leaked above, this receive would return that instead of {3, 1}.
    ASSERT_TRUE(io.run(PairingFraming::sendFrame(a, Bytes{3, 1})));
    auto got = io.run(PairingFraming::recvFrame(b));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Bytes{3, 1})) << "nothing of the refused frame reached the stream";
}

TEST_F(FramingFixture, ZeroLengthAndShortReadsGiveNothing) {
    writeRaw({0x00, 0x00});
    EXPECT_FALSE(io.run(PairingFraming::recvFrame(b)));
    writeRaw({0x00, 0x05, 1, 2});
    // The prefix promises five bytes and two came; end of stream ends the read, which would
    // otherwise wait for three more.
    a.shutdown(tcp::socket::shutdown_send);
    EXPECT_FALSE(io.run(PairingFraming::recvFrame(b)));
}

TEST_F(FramingFixture, TimedReceiveEndsAtTheDeadline) {
    auto clock = std::make_shared<nimbrel::core::VirtualClock>();
    auto f = asio::co_spawn(
        io.context(), PairingFraming::recvFrameWithTimeout(b, std::chrono::seconds(3), *clock),
        asio::use_future);
    // Advancing before the timer is registered would start the three seconds late and leave the
    // receive waiting.
    ASSERT_TRUE(test::eventually([&] { return clock->pendingTimers() == 1; }));
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(3));
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(f.get());

    // A frame that arrives first wins.
    auto g = asio::co_spawn(
        io.context(), PairingFraming::recvFrameWithTimeout(b, std::chrono::seconds(3), *clock),
        asio::use_future);
    // Virtual time stands still here, so only this frame can end the wait.
    writeRaw({0x00, 0x02, 0x04, 0x00});
    ASSERT_EQ(g.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto got = g.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Bytes{4, 0}));
}
