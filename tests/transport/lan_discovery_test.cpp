// LANDiscovery's path handling with a scripted path monitor and a DNS-SD fake.
#include "client/lan_discovery.hpp"

#include <gtest/gtest.h>

#include "lan_test_support.hpp"

using namespace nimbrel::transport::lan;

namespace {

// Holds the handler that start is given so a test can call push whenever it likes. The mutex stays
// locked while the handler runs, so a handler that called start or cancel directly would deadlock.
// A push before start or after cancel is dropped.
struct ScriptedMonitor final : PathMonitor {
    void start(UpdateHandler h) override {
        std::lock_guard l(mutex);
        handler = std::move(h);
        ++starts;
    }
    void cancel() override {
        std::lock_guard l(mutex);
        handler = nullptr;
    }
    void push(NetworkPath p) {
        std::lock_guard l(mutex);
        if (handler) handler(std::move(p));
    }
    std::mutex mutex;
    UpdateHandler handler;
    int starts = 0;
};

// Interfaces are named if0, if1 and so on in the order of types; an empty list gives a path
// without interfaces.
NetworkPath path(bool satisfied, std::vector<InterfaceType> types) {
    NetworkPath p;
    p.status = satisfied ? NetworkPath::Status::satisfied : NetworkPath::Status::unsatisfied;
    int i = 0;
    for (auto t : types) p.availableInterfaces.push_back({"if" + std::to_string(i++), t});
    return p;
}

struct DiscoveryFixture : ::testing::Test {
    test::IoThread io;
    std::shared_ptr<test::FakeDnsSd> dns = std::make_shared<test::FakeDnsSd>();
    // The factory below appends one entry for each monitor the discovery asks for, so the size
    // counts creations and back() is the newest.
    std::vector<std::shared_ptr<ScriptedMonitor>> monitors;
    std::shared_ptr<LANDiscovery> discovery = std::make_shared<LANDiscovery>(
        io.executor(), LANDiscovery::Configuration::lanOnly(), dns, [this] {
            monitors.push_back(std::make_shared<ScriptedMonitor>());
            return monitors.back();
        });

    // Path updates hop to the discovery's strand: push, then wait for them to be handled.
    void pushAndSettle(NetworkPath p) {
        // The update goes to the newest monitor, so a start call that creates one must come first.
        monitors.back()->push(std::move(p));
        io.run([]() -> boost::asio::awaitable<int> { co_return 0; }());
        io.run([]() -> boost::asio::awaitable<int> { co_return 0; }());
    }
};

}  // namespace

TEST_F(DiscoveryFixture, AdvertIsRenewedOnlyWhenInterfaceTypesChange) {
    discovery->startAdvertising("fp", "Desk", 1);
    ASSERT_EQ(monitors.size(), 1u);
    const auto port0 = discovery->advertiser()->port();
    const auto publishes0 = dns->publishCount;

    pushAndSettle(path(true, {InterfaceType::wifi}));
    ASSERT_TRUE(test::eventually([&] { return discovery->advertRenewals() == 1; }))
        << "the first satisfied path always counts as a change";
    // One more publish but still one live advert: the renewal replaced the old advert instead of
    // adding a second.
    EXPECT_EQ(dns->publishCount, publishes0 + 1);
    EXPECT_EQ(dns->liveAdverts().size(), 1u);
    EXPECT_EQ(dns->liveAdverts()[0].port, *discovery->advertiser()->port());
    (void)port0;

    pushAndSettle(path(true, {InterfaceType::wifi}));
    // The unsatisfied path between two equal wifi paths must not clear the remembered types, or
    // the next push would count as a change and make the total 2.
    pushAndSettle(path(false, {}));
    pushAndSettle(path(true, {InterfaceType::wifi}));
    EXPECT_EQ(discovery->advertRenewals(), 1u) << "same types, or an unsatisfied path: no renewal";

    pushAndSettle(path(true, {InterfaceType::wifi, InterfaceType::wiredEthernet}));
    EXPECT_EQ(discovery->advertRenewals(), 2u);

    // The counter runs on across stop. The path pushed after the restart has the same two types as
    // the last one, so reaching 3 proves that stop cleared them.
    discovery->stop();
    EXPECT_TRUE(dns->liveAdverts().empty());
    discovery->startAdvertising("fp", "Desk", 1);
    ASSERT_EQ(monitors.size(), 2u) << "a new monitor after stop";
    pushAndSettle(path(true, {InterfaceType::wifi, InterfaceType::wiredEthernet}));
    EXPECT_EQ(discovery->advertRenewals(), 3u) << "stop forgot the remembered types";
}

TEST_F(DiscoveryFixture, BrowsingAloneRenewsNothing) {
    EXPECT_TRUE(discovery->discoveredHosts().empty());
    discovery->startBrowsing([](LANBrowser::HostSet) {});
    discovery->startBrowsing([](LANBrowser::HostSet) {});
    EXPECT_EQ(monitors.size(), 1u) << "one monitor at most";
    EXPECT_EQ(dns->browseCount(), 1u);
    // This is a first satisfied path, which would renew an advert if there were one; with browsing
    // alone the count stays 0.
    pushAndSettle(path(true, {InterfaceType::wiredEthernet}));
    EXPECT_EQ(discovery->advertRenewals(), 0u);
    dns->report(kSessionServiceType,
                {test::instance("H", kSessionServiceType, "local", TxtRecord{{"name", "H"}})});
    ASSERT_TRUE(test::eventually([&] { return discovery->discoveredHosts().size() == 1; }));
}
