// The ICE path as a datagram flow: its receives complete on the connection's own executor.
#include "transport/wan/wan_path.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "support/io_pump.hpp"
#include "transport/wan/ice_agent.hpp"

using nimbrel::testsupport::pollReady;

using namespace nimbrel;
using namespace nimbrel::transport::wan;
namespace asio = boost::asio;

namespace {

struct PathReceive {
    boost::system::error_code ec;
    core::Bytes data;
};

// The completion is queued on the connection's executor the moment the path delivers or ends, so
// the owner's io_context runs it (or releases it when it is destroyed); no other thread holds it
// meanwhile. A receive parked elsewhere outlived the owner's io_context and released the agent
// from the process's exit handlers.
TEST(ICEPathConnectionTest, ReceivesCompleteOnTheConnectionsExecutorAtOnce) {
    asio::io_context io;
    ICEAgent::Config config;
    config.clock = nimbrel::core::Clock::system();
    config.relayFactory = [](const HostPort&, const TurnCredentials&) {
        return std::shared_ptr<ICERelayClient>();
    };
    auto agent = ICEAgent::create(io.get_executor(), config);
    core::AsyncStream<core::Bytes> stream;
    auto connection = ICEPathConnection::create(io.get_executor(), agent,
                                                ICEPath{core::PathType::relay, {}, stream});

    std::optional<PathReceive> got;
    auto record = [&](boost::system::error_code ec, core::ByteSpan d) {
        got = PathReceive{ec, core::Bytes(d.begin(), d.end())};
    };

    // Runs what is ready on the connection's executor, and nothing that comes later.
    auto runReady = [&] { return pollReady(io); };

    connection->asyncReceive(record);
    EXPECT_EQ(runReady(), 0u);  // nothing before the path has a datagram
    stream.yield(core::Bytes{1, 2, 3});
    runReady();
    ASSERT_TRUE(got) << "the datagram is not waiting on the connection's executor";
    EXPECT_FALSE(got->ec);
    EXPECT_EQ(got->data, (core::Bytes{1, 2, 3}));

    got.reset();
    connection->asyncReceive(record);
    stream.finish();  // the agent closed
    runReady();
    ASSERT_TRUE(got) << "the end of the path is not waiting on the connection's executor";
    EXPECT_EQ(got->ec, asio::error::operation_aborted);
}

}  // namespace
