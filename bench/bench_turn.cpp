// Relayed path against the direct one, in the same run: 10,000 datagrams of 1200 bytes from our
// TURN client through a real TURN server (coturn on loopback) to a plain UDP peer socket, and the
// same datagrams from a plain UDP socket straight to the peer. Both senders keep at most 32
// datagrams in flight, so the figures compare the paths rather than socket-buffer overflow.
// ratio bench_turn/throughput_vs_direct: time for all datagrams, relayed / direct.
// ratio bench_turn/p99_vs_direct: 99th-percentile one-way latency, relayed / direct.
// Lower is better for both; 1 would mean the relay costs nothing.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "support/coturn_server.hpp"
#include "transport/wan/turn_client.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDatagrams = 10000;
constexpr std::size_t kSize = 1200;
constexpr int kWindow = 32;
constexpr int kRuns = 3;

struct Result {
    double seconds = 0;
    double p99us = 0;
    double p50us = 0;
    int lost = 0;
};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Sends kDatagrams through `send`, each stamped with its sequence number and send time; the
// peer thread records one-way latencies. A window that does not move for 200 ms counts the
// missing datagrams as lost and goes on.
Result runPhase(udp::socket& peer, const std::function<void(core::ByteSpan)>& send) {
    std::atomic<int> received{0};
    std::vector<std::int64_t> latencyNs;
    latencyNs.reserve(kDatagrams);
    std::atomic<bool> stop{false};
    std::int64_t lastArrival = 0;
    std::thread receiver([&] {
        core::Bytes buf(2048);
        while (!stop) {
            // Plain recv: the socket's receive time-out lets the loop see `stop`.
            const auto n = ::recv(peer.native_handle(), buf.data(), buf.size(), 0);
            if (n < 12) continue;
            const auto t = nowNs();
            const auto sent = static_cast<std::int64_t>(core::loadBE64(buf.data() + 4));
            latencyNs.push_back(t - sent);
            lastArrival = t;
            received.fetch_add(1, std::memory_order_release);
        }
    });

    core::Bytes payload(kSize, 0x5A);
    int skipped = 0;
    const auto start = nowNs();
    for (int i = 0; i < kDatagrams; ++i) {
        auto waitStart = Clock::now();
        int seen = received.load(std::memory_order_acquire);
        while (i - skipped - seen >= kWindow) {
            if (Clock::now() - waitStart > 200ms) {
                skipped += i - skipped - seen;  // given up for lost
                break;
            }
            std::this_thread::yield();
            const int now = received.load(std::memory_order_acquire);
            if (now != seen) {
                seen = now;
                waitStart = Clock::now();
            }
        }
        core::storeBE32(payload.data(), static_cast<std::uint32_t>(i));
        core::storeBE64(payload.data() + 4, static_cast<std::uint64_t>(nowNs()));
        send(payload);
    }
    const auto drainEnd = Clock::now() + 1s;
    while (received.load() < kDatagrams - skipped && Clock::now() < drainEnd)
        std::this_thread::sleep_for(1ms);
    stop = true;
    receiver.join();

    Result r;
    r.lost = kDatagrams - static_cast<int>(latencyNs.size());
    r.seconds = static_cast<double>(lastArrival - start) / 1e9;
    std::sort(latencyNs.begin(), latencyNs.end());
    if (!latencyNs.empty()) {
        r.p99us = static_cast<double>(latencyNs[latencyNs.size() * 99 / 100]) / 1e3;
        r.p50us = static_cast<double>(latencyNs[latencyNs.size() / 2]) / 1e3;
    }
    return r;
}

Result median(std::vector<Result> runs) {
    auto pick = [&](auto field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    Result m;
    m.seconds = pick(&Result::seconds);
    m.p99us = pick(&Result::p99us);
    m.p50us = pick(&Result::p50us);
    int lost = 0;
    for (const auto& r : runs) lost += r.lost;
    m.lost = lost;
    return m;
}

}  // namespace

int main() {
    nimbrel::testing::CoturnServer server;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });

    transport::wan::TurnCredentials creds{server.user(), server.password(), 600, {}};
    auto client =
        transport::wan::TURNClient::create(io.get_executor(), server.address(), server.port(),
                                           creds, server.realm(), core::Clock::system());
    const auto allocation = asio::co_spawn(io, client->allocate(), asio::use_future).get();
    asio::co_spawn(io, client->createPermission("127.0.0.1"), asio::use_future).get();

    asio::io_context peerIo;
    udp::socket peer(peerIo, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    peer.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    timeval tv{0, 50000};
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int peerPort = peer.local_endpoint().port();

    udp::socket direct(peerIo, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    direct.connect(peer.local_endpoint());

    auto relayedSend = [&](core::ByteSpan d) { client->send(d, "127.0.0.1", peerPort); };
    auto directSend = [&](core::ByteSpan d) {
        boost::system::error_code ec;
        direct.send(asio::buffer(d.data(), d.size()), 0, ec);
    };

    std::printf("relayed address %s:%d\n", allocation.relayed.host.c_str(),
                allocation.relayed.port);
    std::vector<Result> relayedRuns, directRuns;
    for (int run = 0; run < kRuns; ++run) {
        directRuns.push_back(runPhase(peer, directSend));
        relayedRuns.push_back(runPhase(peer, relayedSend));
    }
    const Result d = median(directRuns), t = median(relayedRuns);
    std::printf(
        "direct : %d x %zu B in %.3f s (%.0f datagrams/s), p50 %.1f us, p99 %.1f us, lost %d\n",
        kDatagrams, kSize, d.seconds, kDatagrams / d.seconds, d.p50us, d.p99us, d.lost);
    std::printf(
        "relayed: %d x %zu B in %.3f s (%.0f datagrams/s), p50 %.1f us, p99 %.1f us, lost %d\n",
        kDatagrams, kSize, t.seconds, kDatagrams / t.seconds, t.p50us, t.p99us, t.lost);
    std::printf("ratio bench_turn/throughput_vs_direct %.3f\n", t.seconds / d.seconds);
    std::printf("ratio bench_turn/p99_vs_direct %.3f\n", t.p99us / d.p99us);
    std::fflush(stdout);

    client->close();
    client.reset();
    work.reset();
    ioThread.join();
    return 0;
}
