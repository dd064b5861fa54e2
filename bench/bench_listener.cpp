// The session port's demultiplexer against plain connected UDP sockets, both echoing 1200-byte
// datagrams on loopback in the same run: one round of N flows (one datagram each, sent together,
// all echoes awaited) per iteration, with p50/p99 of the round as counters; and a 270-datagram
// burst (one large keyframe) that must arrive whole.
// Ratio = our time / plain sockets' time: below 1 is faster; the demultiplexer costs a map look-up
// and a hop to the flow's strand per datagram, so a little above 1 is expected.
#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ratio_main.hpp"
#include "transport/lan/session_listener.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using nimbrel::transport::lan::SessionFlow;
using nimbrel::transport::lan::SessionListener;

namespace {

constexpr std::size_t kDatagram = 1200;
// One burst carries 270 * 1200 = 324,000 payload bytes, well under the 4 MiB receive buffer that
// the plain server asks for.
constexpr int kBurst = 270;
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// Runs an io_context on one background thread. Member order matters: the thread starts in its
// initialiser, so the context and the guard must already exist, and it is therefore declared last.
struct IoThread {
    asio::io_context io;
    // Without the guard, run() would return at once, because no handler is queued when the thread
    // starts.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    void stop() {
        // Makes stop() repeatable: BM_PlainEcho calls it by hand and the destructor calls it
        // again.
        if (!thread.joinable()) return;
        guard.reset();
        // Abandons handlers still waiting, such as a receive that no datagram will complete;
        // dropping the guard alone would leave run() waiting for them and join() stuck.
        io.stop();
        thread.join();
    }
    ~IoThread() { stop(); }
};

// Client side shared by both: N sockets, each sends one datagram then all replies are read.
struct Clients {
    asio::io_context io;
    std::vector<udp::socket> sockets;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kDatagram, 0x5A);
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(2048);

    explicit Clients(int n) {
        for (int i = 0; i < n; ++i) {
            // Port 0 lets the system pick a free port. The socket is bound here, so its local
            // endpoint is known before anything is sent.
            sockets.emplace_back(io, udp::endpoint(kLoopback, 0));
            sockets.back().set_option(asio::socket_base::receive_buffer_size(4 << 20));
        }
    }
    // Puts all datagrams in flight before reading the first reply, so a round measures n flows
    // together, not n round trips in a row. Each receive blocks until that socket has its echo.
    // targets needs at least one entry per socket, matched by index.
    void round(const std::vector<udp::endpoint>& targets) {
        for (std::size_t i = 0; i < sockets.size(); ++i)
            sockets[i].send_to(asio::buffer(out), targets[i]);
        for (auto& s : sockets) s.receive(asio::buffer(in));
    }
};

// Sorts the samples in place and reads percentiles by index: with 200 rounds, p50 is element 100
// and p99 is element 198. An empty list returns early, since there would be no element to read.
void reportRounds(benchmark::State& state, std::vector<double>& rounds) {
    if (rounds.empty()) return;
    std::sort(rounds.begin(), rounds.end());
    state.counters["p50_us"] = rounds[rounds.size() / 2];
    state.counters["p99_us"] = rounds[std::min(rounds.size() - 1, rounds.size() * 99 / 100)];
    // One item is one echoed datagram, so Arg(64) counts 64 items and 64 * 1200 = 76,800 bytes per
    // iteration, counting one direction only.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) *
                            static_cast<std::int64_t>(kDatagram));
}

// Takes a sample around round() alone. The library's own timing spans the whole loop body, so it
// also includes the clock reads and the push_back.
template <class F>
void timedRounds(benchmark::State& state, std::vector<double>& rounds, F&& round) {
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        round();
        rounds.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
}

// ---- ours: one listener, one flow per client, each flow echoing ----

void echo(std::shared_ptr<SessionFlow> flow) {
    flow->asyncReceive([flow](boost::system::error_code ec, nimbrel::core::ByteSpan d) {
        if (ec) return;
        flow->send(d);
        echo(flow);
    });
}

// Keeps every flow the listener hands over, so that the destructor can cancel them and end their
// echo chains before it closes the listener.
struct OursServer {
    IoThread io;
    std::shared_ptr<SessionListener> listener =
        std::make_shared<SessionListener>(io.io.get_executor());
    std::mutex mutex;
    std::vector<std::shared_ptr<SessionFlow>> flows;
    OursServer() {
        listener->setHandler([this](std::shared_ptr<SessionFlow> f) {
            {
                // The handler adds flows while the destructor, on the benchmark's thread, walks
                // the same list.
                std::lock_guard l(mutex);
                flows.push_back(f);
            }
            f->start();
            echo(f);
        });
        // Opened only after the handler is set, so the first datagram already finds it.
        listener->open();
    }
    ~OursServer() {
        std::lock_guard l(mutex);
        for (auto& f : flows) f->cancel();
        listener->close();
    }
    // Valid only once open() has given the listener a port, as the constructor does.
    udp::endpoint endpoint() { return {kLoopback, *listener->port()}; }
};

void BM_OursEcho(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    OursServer server;
    Clients clients(n);
    std::vector<udp::endpoint> targets(n, server.endpoint());
    // Left out of the samples, so setting up n flows does not weigh on p99.
    clients.round(targets);  // creates the flows
    std::vector<double> rounds;
    timedRounds(state, rounds, [&] { clients.round(targets); });
    reportRounds(state, rounds);
}

// ---- baseline: one connected server socket per client, echoing on the same kind of io thread ----

struct PlainPeer {
    udp::socket socket;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(2048);
    explicit PlainPeer(asio::io_context& io) : socket(io, udp::endpoint(kLoopback, 0)) {}
    void echo() {
        socket.async_receive(asio::buffer(buf),
                             [this](boost::system::error_code ec, std::size_t n) {
                                 if (ec) return;
                                 boost::system::error_code sec;
                                 // The blocking send finishes before the next receive is armed, so
                                 // buf is not overwritten while it is being sent. The error goes
                                 // into sec because an exception here would escape run() and end
                                 // the process.
                                 socket.send(asio::buffer(buf.data(), n), 0, sec);
                                 echo();
                             });
    }
};

void BM_PlainEcho(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Clients clients(n);
    std::vector<udp::endpoint> targets;
    {
        IoThread io;
        std::vector<std::unique_ptr<PlainPeer>> peers;
        for (int i = 0; i < n; ++i) {
            peers.push_back(std::make_unique<PlainPeer>(io.io));
            // Connecting fixes the peer address, so echo() can use receive and send without
            // handling endpoints.
            peers.back()->socket.connect(clients.sockets[i].local_endpoint());
            targets.push_back(peers.back()->socket.local_endpoint());
        }
        // Starts the receives on the io thread, where their handlers run too. A datagram that
        // arrives earlier waits in the socket's buffer. The reference to peers holds because the
        // list is not changed until that thread has been joined.
        asio::post(io.io, [&] {
            for (auto& p : peers) p->echo();
        });
        clients.round(targets);
        std::vector<double> rounds;
        timedRounds(state, rounds, [&] { clients.round(targets); });
        reportRounds(state, rounds);
        // Joins the thread first, so no handler can be using a peer when the list is cleared.
        io.stop();
        peers.clear();  // the sockets go before their io_context
    }
}

// ---- a keyframe burst: 270 datagrams back to back, all must arrive ----

void BM_OursBurst(benchmark::State& state) {
    IoThread io;
    auto listener = std::make_shared<SessionListener>(io.io.get_executor());
    // Written on the io thread and read here; relaxed increments are enough because only the
    // number matters and no other data is published through it.
    std::atomic<int> received{0};
    std::shared_ptr<SessionFlow> flow;
    std::mutex m;
    // A std::function rather than auto, so that the lambda can name itself and re-arm the receive
    // after each datagram. It is captured by reference and must outlive the pending receives.
    std::function<void(std::shared_ptr<SessionFlow>)> count = [&](std::shared_ptr<SessionFlow> f) {
        f->asyncReceive([&, f](boost::system::error_code ec, nimbrel::core::ByteSpan) {
            if (ec) return;
            received.fetch_add(1, std::memory_order_relaxed);
            count(f);
        });
    };
    listener->setHandler([&](std::shared_ptr<SessionFlow> f) {
        {
            std::lock_guard l(m);
            flow = f;
        }
        count(f);
    });
    listener->open();
    Clients client(1);
    const udp::endpoint target(kLoopback, *listener->port());
    std::int64_t dropped = 0;
    for (auto _ : state) {
        // The counter is never reset. If nothing is lost, the third burst starts from 540 and
        // waits for 810.
        const int before = received.load();
        for (int i = 0; i < kBurst; ++i)
            client.sockets[0].send_to(asio::buffer(client.out), target);
        // A lost datagram never raises the count, so the deadline is what ends the wait for an
        // incomplete burst.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (received.load() - before < kBurst && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // If 268 of the 270 arrived in time, this adds 2.
        dropped += kBurst - (received.load() - before);
    }
    state.counters["dropped"] = static_cast<double>(dropped);
    state.SetItemsProcessed(state.iterations() * kBurst);
    std::lock_guard l(m);
    // flow is still empty if the handler never ran.
    if (flow) flow->cancel();
    listener->close();
}

void BM_PlainBurst(benchmark::State& state) {
    Clients client(1);
    asio::io_context io;
    udp::socket server(io, udp::endpoint(kLoopback, 0));
    // The same size the client sockets ask for; the system may grant less.
    server.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    std::vector<std::uint8_t> buf(2048);
    std::thread reader([&] {
        boost::system::error_code ec;
        while (!stop.load()) {
            // With an error code passed in, a failed receive does not throw. The zero-length
            // datagram that ends the run returns 0 and is not counted.
            if (server.receive(asio::buffer(buf), 0, ec) > 0 && !ec)
                received.fetch_add(1, std::memory_order_relaxed);
        }
    });
    const auto target = server.local_endpoint();
    std::int64_t dropped = 0;
    for (auto _ : state) {
        const int before = received.load();
        for (int i = 0; i < kBurst; ++i)
            client.sockets[0].send_to(asio::buffer(client.out), target);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (received.load() - before < kBurst && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        dropped += kBurst - (received.load() - before);
    }
    state.counters["dropped"] = static_cast<double>(dropped);
    state.SetItemsProcessed(state.iterations() * kBurst);
    // Must come before the wake-up datagram: otherwise the reader could consume it, still see stop
    // as false and block again with nothing left to wake it.
    stop.store(true);
    // A zero-length datagram wakes the blocked reader so it can see the stop.
    client.sockets[0].send_to(asio::buffer(client.out.data(), 0), target);
    reader.join();
}

}  // namespace

// Wall time is used because much of the work runs on another thread, which this thread's CPU time
// would miss. It also adds the /real_time suffix to the benchmark names.
BENCHMARK(BM_OursEcho)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_PlainEcho)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(BM_OursBurst)->UseRealTime();
BENCHMARK(BM_PlainBurst)->UseRealTime();

// Each entry holds a label, our benchmark and its baseline. The names must match the registered
// ones, arguments and suffix included: Arg(8) with UseRealTime gives BM_OursEcho/8/real_time.
int main(int argc, char** argv) {
    return nimbrel::bench::runWithRatios(
        argc, argv,
        {
            {"bench_listener/echo_1", "BM_OursEcho/1/real_time", "BM_PlainEcho/1/real_time"},
            {"bench_listener/echo_8", "BM_OursEcho/8/real_time", "BM_PlainEcho/8/real_time"},
            {"bench_listener/echo_64", "BM_OursEcho/64/real_time", "BM_PlainEcho/64/real_time"},
            {"bench_listener/burst_270", "BM_OursBurst/real_time", "BM_PlainBurst/real_time"},
        });
}
