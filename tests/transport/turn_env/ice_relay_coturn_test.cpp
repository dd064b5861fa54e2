// Two ICE agents that can only reach each other through a real TURN server (coturn on loopback):
// gathering gets the server-reflexive and the relayed candidate from it, and the relay check and
// the relayed path carry datagrams both ways.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "core/error_text.hpp"
#include "support/coturn_server.hpp"
#include "transport/wan/ice_agent.hpp"

namespace nimbrel::transport::wan {
namespace {

namespace asio = boost::asio;
using core::Bytes;
using Type = ICECandidate::CandidateType;
using namespace std::chrono_literals;

// Blocks the test thread while the runner thread drives the context. get() rethrows whatever the
// coroutine threw; after 20 s without a result there is no T to return, so the time-out is thrown
// too, with the server's log already in the failure.
template <class T>
T within(std::future<T> f, const testing::CoturnServer& server) {
    if (f.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "timed out\n" << server.logText();
        throw std::runtime_error("timed out");
    }
    return f.get();
}

TEST(ICERelayCoturnTest, AgentsWithOnlyRelayedCandidatesTalkThroughTheServer) {
    testing::CoturnServer server;
    asio::io_context io;
    // Without the guard run() would return as soon as the context had nothing pending, and
    // coroutines spawned later would not run.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    const TurnCredentials creds{server.user(),
                                server.password(),
                                600,
                                {"turn:" + server.address() + ":" + std::to_string(server.port())}};
    const auto endpoint = *creds.turnUDPEndpoint();
    auto makeAgent = [&] {
        ICEAgent::Config config;
        config.clock = nimbrel::core::Clock::system();
        config.relayFactory = turnRelayFactory(io.get_executor(), config.clock);
        // An empty list means no host candidates, so each agent gathers exactly two:
        // server-reflexive first, relayed second.
        config.hostAddresses = [] { return std::vector<std::string>{}; };
        return ICEAgent::create(io.get_executor(), config);
    };
    auto a = makeAgent();
    auto b = makeAgent();
    {
        auto ca =
            within(asio::co_spawn(io, a->gatherCandidates(endpoint.host, endpoint.port, creds),
                                  asio::use_future),
                   server);
        auto cb =
            within(asio::co_spawn(io, b->gatherCandidates(endpoint.host, endpoint.port, creds),
                                  asio::use_future),
                   server);
        ASSERT_EQ(ca.size(), 2u);
        // There is no NAT on loopback, so the address the server sees is the agent's own probe
        // socket.
        EXPECT_EQ(ca[0], (ICECandidate{Type::srflx, "127.0.0.1", a->probePort()}));
        ASSERT_EQ(ca[1].type, Type::relay);
        ASSERT_EQ(cb.size(), 2u);
        ASSERT_EQ(cb[1].type, Type::relay);

        // Only the relayed candidates are exchanged: no direct pair exists.
        auto na = asio::co_spawn(io, a->negotiate(ca, {cb[1]}), asio::use_future);
        // Both negotiations are started before either is waited on, since the checks of one side
        // need the other side to answer.
        auto nb = asio::co_spawn(io, b->negotiate(cb, {ca[1]}), asio::use_future);
        ICEPath pa, pb;
        try {
            pa = within(std::move(na), server);
            pb = within(std::move(nb), server);
        } catch (...) {
            FAIL() << core::errorText(std::current_exception()) << "\n" << server.logText();
        }
        EXPECT_EQ(pa.pathType, core::PathType::relay);
        EXPECT_EQ(pb.pathType, core::PathType::relay);

        // The stream is captured by value, and co_spawn keeps the lambda alive until its coroutine
        // ends, so the capture outlives the suspended next().
        auto receive = [&](core::AsyncStream<Bytes> s) {
            return asio::co_spawn(
                io, [s]() -> asio::awaitable<std::optional<Bytes>> { co_return co_await s.next(); },
                asio::use_future);
        };
        // All 20 go out before the first read, so the path has to hold them; the last byte numbers
        // them for the order check.
        for (int i = 0; i < 20; ++i) pa.transmit(Bytes{'Q', 'X', static_cast<std::uint8_t>(i)});
        pb.transmit(Bytes{'Q', 'X', 'G', '1'});
        for (int i = 0; i < 20; ++i) {
            auto got = within(receive(pb.receive), server);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, (Bytes{'Q', 'X', static_cast<std::uint8_t>(i)})) << "in order";
        }
        EXPECT_EQ(within(receive(pa.receive), server), (Bytes{'Q', 'X', 'G', '1'}));

        a->close();
        b->close();
        // The single payload for A was read above, so an empty result here means that close()
        // ended the stream.
        EXPECT_EQ(within(receive(pa.receive), server), std::nullopt);
    }
    // The agents are let go while the context still runs. Only then is the guard released, which
    // lets run() return; joining before that would hang.
    a.reset();
    b.reset();
    work.reset();
    runner.join();
}

}  // namespace
}  // namespace nimbrel::transport::wan
