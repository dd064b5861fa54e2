// Network changes and broadcast inside the private namespace of scripts/netns-run: the path
// monitor sees a veth pair come up, and wake-on-LAN reaches its real default destination.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdlib>

#include "../lan_test_support.hpp"
#include "client/lan_discovery.hpp"
#include "client/path_monitor.hpp"
#include "core/clock.hpp"
#include "transport/lan/wake_on_lan.hpp"

using namespace nimbrel::transport::lan;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Only ever run inside the namespace: these commands change the network.
struct NetnsFixture : ::testing::Test {
    // Shell commands that undo a test's network changes, run in order by TearDown.
    std::vector<std::string> cleanup;

    void SetUp() override {
        if (!std::getenv("NIMBREL_NETNS"))
            GTEST_SKIP() << "needs the namespace of scripts/netns-run";
    }
    void TearDown() override {
        // Results are ignored: an interface may already be gone, and one failed removal should not
        // stop the others.
        for (auto& c : cleanup) std::system(c.c_str());
    }
    // ASSERT_EQ returns only from sh itself, so a failed command fails the test but the caller
    // goes on to its next line.
    static void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

    // A veth pair, both ends up, the first with an address (and optionally the default route).
    void addVeth(const std::string& a, const std::string& b, const std::string& cidr,
                 bool defaultRoute) {
        sh("ip link add " + a + " type veth peer name " + b);
        // Queued right after the link is created, so a failure in a later step still removes it.
        // Deleting one end of a veth pair deletes the other as well.
        cleanup.push_back("ip link del " + a + " 2>/dev/null");
        sh("ip addr add " + cidr + " dev " + a);
        sh("ip link set " + a + " up");
        // A veth end has carrier only while its peer is up too, so b is raised although it gets no
        // address.
        sh("ip link set " + b + " up");
        if (defaultRoute) sh("ip route add default dev " + a);
    }
};

}  // namespace

TEST_F(NetnsFixture, PathMonitorSeesVethAndDiscoveryRenewsTheAdvertOnce) {
    test::IoThread io;
    // Has to run before any veth is added; it also shows that loopback alone does not make a path
    // satisfied.
    EXPECT_EQ(NetworkPath::current().status, NetworkPath::Status::unsatisfied) << "only lo so far";

    std::mutex m;
    std::vector<NetworkPath> updates;
    auto monitor =
        std::make_shared<NetlinkPathMonitor>(io.executor(), nimbrel::core::Clock::system());
    monitor->start([&](NetworkPath p) {
        std::lock_guard l(m);
        updates.push_back(std::move(p));
    });
    auto count = [&] {
        std::lock_guard l(m);
        return updates.size();
    };
    // The monitor reports the current state once after start, without waiting for a change.
    ASSERT_TRUE(test::eventually([&] { return count() == 1; }));

    // The factory captures the executor by value, so it does not depend on this local or on io by
    // reference.
    const auto ex = io.executor();
    auto discovery = std::make_shared<LANDiscovery>(
        ex, LANDiscovery::Configuration::lanOnly(), DnsSd::system(),
        [ex] { return std::make_shared<NetlinkPathMonitor>(ex, nimbrel::core::Clock::system()); });
    discovery->startAdvertising(std::string(64, 'b'), "netns-host", 1);
    // False is the wanted result, so this always waits the full 300 ms.
    EXPECT_FALSE(test::eventually([&] { return discovery->advertRenewals() > 0; }, 300ms))
        << "an unsatisfied path renews nothing";

    addVeth("nbpath0", "nbpath1", "10.77.0.1/24", false);
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard l(m);
        // Adding, addressing and raising the link are separate changes that may each cause an
        // update, so the test looks for a satisfied latest state, not a number of updates.
        return !updates.empty() && updates.back().status == NetworkPath::Status::satisfied;
    }));
    {
        std::lock_guard l(m);
        const auto types = updates.back().interfaceTypes();
        EXPECT_EQ(types, std::set<InterfaceType>{InterfaceType::wiredEthernet});
        // The types form a set, in which several wired interfaces would collapse into one entry;
        // the name shows which interface was reported.
        EXPECT_EQ(updates.back().availableInterfaces.at(0).name, "nbpath0");
    }
    ASSERT_TRUE(test::eventually([&] { return discovery->advertRenewals() == 1; }));
    // A further address on the same interface keeps the set of types: no second renewal.
    sh("ip addr add 10.77.0.2/24 dev nbpath0");
    EXPECT_FALSE(test::eventually([&] { return discovery->advertRenewals() > 1; }, 500ms));
    discovery->stop();
    monitor->cancel();
}

TEST_F(NetnsFixture, WakeOnLANReachesBroadcastOnPorts9And7) {
    addVeth("nbwol0", "nbwol1", "10.78.0.1/24", true);
    asio::io_context rx;
    std::vector<asio::ip::udp::socket> receivers;
    // Ports below 1024 normally need privilege to bind on Linux, another reason for the private
    // namespace.
    for (std::uint16_t port : {9, 7}) {
        // Bound to the wildcard address, because a socket bound to one unicast address would not
        // receive broadcasts.
        receivers.emplace_back(rx, asio::ip::udp::endpoint(asio::ip::udp::v4(), port));
        receivers.back().non_blocking(true);
    }
    test::IoThread io;
    // No target is passed, so the default address and ports are what is tested.
    io.run(WakeOnLAN::send("01:23:45:67:89:AB"));
    for (auto& r : receivers) {
        ASSERT_TRUE(test::eventually([&] { return r.available() > 0; })) << r.local_endpoint();
        std::array<std::uint8_t, 256> buf{};
        asio::ip::udp::endpoint from;
        const auto n = r.receive_from(asio::buffer(buf), from);
        ASSERT_EQ(n, 102u);
        EXPECT_EQ(buf[0], 0xFF);
        EXPECT_EQ(buf[6], 0x01);
        // Bytes 6 to 11 hold the first copy of the address, so 11 is its last byte, and 101 ends
        // the sixteenth copy.
        EXPECT_EQ(buf[11], 0xAB);
        EXPECT_EQ(buf[101], 0xAB);
    }
}
