// The sending side both UDP sockets share: what a full socket leaves over waits in order and
// leaves once the socket is writable again, the wait is bounded, and what does not fit is counted.
#include "transport/datagram_sender.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/log.hpp"

namespace {

namespace asio = boost::asio;
using nimbrel::transport::ConnectedRoute;
using nimbrel::transport::DatagramSender;

constexpr std::size_t kDatagramSenderCount = 300;

// A datagram socket pair whose far end is read only when the test says so: after a handful of
// datagrams the kernel refuses more with EAGAIN, as a UDP socket with a full send buffer does.
struct DatagramSenderPair {
    asio::io_context io;
    asio::ip::udp::socket socket{io};
    int peer = -1;
    std::mutex mutex;
    std::shared_ptr<int> owner = std::make_shared<int>(0);

    DatagramSenderPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds) != 0) return;
        // Room for a few datagrams only, so that draining the rest takes several writable-waits.
        const int size = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        socket.assign(asio::ip::udp::v4(), fds[0]);
        peer = fds[1];
    }
    ~DatagramSenderPair() {
        if (peer >= 0) ::close(peer);
    }

    // Datagram i carries i in its first four bytes.
    static std::vector<nimbrel::core::Bytes> numbered(std::size_t n) {
        std::vector<nimbrel::core::Bytes> out(n, nimbrel::core::Bytes(64, 0xAB));
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = static_cast<std::uint32_t>(i);
            std::memcpy(out[i].data(), &v, sizeof v);
        }
        return out;
    }

    void send(DatagramSender<ConnectedRoute>& sender,
              const std::vector<nimbrel::core::Bytes>& all) {
        std::vector<nimbrel::core::ByteSpan> spans(all.begin(), all.end());
        std::lock_guard lock(mutex);
        sender.send(spans, ConnectedRoute{});
    }

    // What has arrived at the far end so far, without letting the sender run.
    void readNow(std::vector<std::uint32_t>& got) {
        std::uint8_t buffer[256];
        for (;;) {
            const auto n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 4) break;
            std::uint32_t v = 0;
            std::memcpy(&v, buffer, sizeof v);
            got.push_back(v);
        }
    }

    // Reads at the far end and lets the sender's writable-wait run until `expected` datagrams
    // arrived in all or a generous bound passed; the numbers in arrival order.
    std::vector<std::uint32_t> receive(std::size_t expected, std::vector<std::uint32_t> got = {}) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < expected && std::chrono::steady_clock::now() < until) {
            readNow(got);
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        // Anything beyond `expected` would be a fault too: give it a moment to show.
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
        std::uint8_t buffer[256];
        while (::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) >= 4) got.push_back(~0u);
        return got;
    }
};

std::vector<std::uint32_t> datagramSenderFirst(std::size_t n) {
    std::vector<std::uint32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(i);
    return out;
}

TEST(DatagramSender, WhatAFullSocketLeavesOverLeavesInOrderOnceItIsWritable) {
    DatagramSenderPair pair;
    ASSERT_GE(pair.peer, 0);
    DatagramSender<ConnectedRoute> sender(pair.socket, pair.mutex, 1000, "[Test] dropped, ");
    sender.setOwner(pair.owner);
    pair.send(sender, DatagramSenderPair::numbered(kDatagramSenderCount));
    {
        std::lock_guard lock(pair.mutex);
        ASSERT_GT(sender.queued(), 0u) << "the socket took everything: nothing was tested";
    }
    // The far end has room again, but what waits has not left yet: a later send queues behind
    // it, never past it.
    std::vector<std::uint32_t> early;
    pair.readNow(early);
    pair.send(sender, {DatagramSenderPair::numbered(kDatagramSenderCount + 1).back()});

    EXPECT_EQ(pair.receive(kDatagramSenderCount + 1, std::move(early)),
              datagramSenderFirst(kDatagramSenderCount + 1));
    std::lock_guard lock(pair.mutex);
    EXPECT_EQ(sender.queued(), 0u);
    EXPECT_EQ(sender.dropped(), 0u);
}

TEST(DatagramSender, TheWaitIsBoundedAndWhatDoesNotFitIsCountedAndLogged) {
    nimbrel::core::log::CaptureSink logs;
    DatagramSenderPair pair;
    ASSERT_GE(pair.peer, 0);
    constexpr std::size_t kBound = 20;
    DatagramSender<ConnectedRoute> sender(pair.socket, pair.mutex, kBound, "[Test] dropped, ");
    sender.setOwner(pair.owner);
    pair.send(sender, DatagramSenderPair::numbered(kDatagramSenderCount));
    std::size_t dropped = 0;
    {
        std::lock_guard lock(pair.mutex);
        EXPECT_EQ(sender.queued(), kBound);
        dropped = sender.dropped();
    }
    ASSERT_GT(dropped, 0u);
    // The first ones went or waited; the newest were dropped.
    const std::size_t delivered = kDatagramSenderCount - dropped;
    EXPECT_EQ(pair.receive(delivered), datagramSenderFirst(delivered));
    EXPECT_EQ(
        logs.count("[Test] dropped, " + std::to_string(dropped) + " datagrams dropped so far"), 1u);
}

TEST(DatagramSender, StopDropsWhatWaitsAndLaterSendsGoNowhere) {
    DatagramSenderPair pair;
    ASSERT_GE(pair.peer, 0);
    DatagramSender<ConnectedRoute> sender(pair.socket, pair.mutex, 1000, "[Test] dropped, ");
    sender.setOwner(pair.owner);
    pair.send(sender, DatagramSenderPair::numbered(kDatagramSenderCount));
    std::size_t taken = 0;
    {
        std::lock_guard lock(pair.mutex);
        taken = kDatagramSenderCount - sender.queued();
        sender.stop();
        EXPECT_EQ(sender.queued(), 0u);
    }
    pair.send(sender, DatagramSenderPair::numbered(1));
    EXPECT_EQ(pair.receive(taken), datagramSenderFirst(taken));
}

}  // namespace
