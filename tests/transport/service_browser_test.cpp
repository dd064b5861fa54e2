// The browsers' set logic against a DNS-SD fake: complete sets after every change, one host per
// id, stale browses ignored, and the two browsers' different restarts.
#include <gtest/gtest.h>

#include "client/lan_browser.hpp"
#include "client/pairing_browser.hpp"
#include "lan_test_support.hpp"

using namespace nimbrel::transport::lan;
using test::instance;

namespace {

struct BrowserFixture : ::testing::Test {
    test::IoThread io;
    std::shared_ptr<test::FakeDnsSd> dns = std::make_shared<test::FakeDnsSd>();

    struct Recorder {
        std::mutex mutex;
        std::vector<std::size_t> sizes;
        void add(std::size_t n) {
            std::lock_guard l(mutex);
            sizes.push_back(n);
        }
        std::size_t calls() {
            std::lock_guard l(mutex);
            return sizes.size();
        }
    };

    // Waits until everything posted so far to the io thread has run.
    void drain() {
        // One empty coroutine flushes what is queued ahead of it; the second gives work that was
        // itself posted during that first pass a chance to run too.
        io.run([]() -> boost::asio::awaitable<int> { co_return 0; }());
        io.run([]() -> boost::asio::awaitable<int> { co_return 0; }());
    }
};

// Builds the same three keys that the advertiser publishes. The browser takes a host's machineName
// from "name", as the replaced-browse test shows.
TxtRecord txt(std::string name) {
    return TxtRecord{{"fp", "f"}, {"name", std::move(name)}, {"v", "1"}};
}

}  // namespace

TEST_F(BrowserFixture, ReportsWholeSetAfterEveryChange) {
    auto browser = std::make_shared<LANBrowser>(io.executor(), dns);
    Recorder rec;
    std::unordered_set<DiscoveredHost> last;
    std::mutex lastMutex;
    browser->start([&](LANBrowser::HostSet set) {
        {
            std::lock_guard l(lastMutex);
            last = set;
        }
        // The size is recorded only after last holds the new set, so a test that has seen calls()
        // reach a count can read the set belonging to it.
        rec.add(set.size());
    });
    const std::string t = kSessionServiceType;
    auto a = instance("A", t, "local", txt("Alpha"), 1);
    auto a2 = instance("A", t, "local", txt("Alpha"), 2);  // same service, other interface
    auto aOther = instance("A", t, "other", txt("Alpha"), 1);
    auto unresolved = instance("B", t, "local", std::nullopt);
    // Four instances make two hosts: a and a2 differ only in interface and share an id, aOther has
    // another domain and so another id, and B has no TXT record yet and is left out.
    dns->report(t, {a, a2, aOther, unresolved});
    ASSERT_TRUE(test::eventually([&] { return rec.calls() == 1; }));
    {
        std::lock_guard l(lastMutex);
        EXPECT_EQ(last.size(), 2u) << "one host per id; the two domains are two hosts";
        // A host built from its id alone finds the reported one, which also has a machine name, so
        // equality and hash go by the id: name, type and domain joined by dots.
        EXPECT_TRUE(last.count(DiscoveredHost{"A._nimbrel._udp.local"}));
        EXPECT_TRUE(last.count(DiscoveredHost{"A._nimbrel._udp.other"}));
    }
    dns->report(t, {a, a2, aOther, unresolved});  // nothing changed: still reported
    ASSERT_TRUE(test::eventually([&] { return rec.calls() == 2; }));
    // A report is the full current set and not a change to it: "A" in "local" is gone simply
    // because it is not listed, which leaves one host.
    dns->report(t, {aOther});
    ASSERT_TRUE(test::eventually([&] { return rec.calls() == 3; }));
    EXPECT_EQ(browser->discoveredHosts().size(), 1u);

    browser->stop();
    dns->report(t, {a});
    // A call that must not happen cannot be waited for, so the io thread is flushed first; without
    // this the count could be read before a late handler had run.
    drain();
    EXPECT_EQ(rec.calls(), 3u) << "no handler call after stop";
    EXPECT_TRUE(browser->discoveredHosts().empty());
    EXPECT_EQ(dns->browseCount(), 0u);
}

TEST_F(BrowserFixture, SetFromAReplacedBrowseIsNotApplied) {
    auto browser = std::make_shared<LANBrowser>(io.executor(), dns);
    const std::string t = kSessionServiceType;
    browser->start([](LANBrowser::HostSet) {});
    // The generation is read before the second start, which moves it on; results carrying this
    // older value must then be turned away.
    const auto oldGeneration = browser->generation();
    Recorder rec;
    browser->start([&](LANBrowser::HostSet set) { rec.add(set.size()); });
    // A set that the old browse reported before it was cancelled, arriving late.
    browser->handleResults({instance("Old", t, "local", txt("Old"))}, oldGeneration);
    // The late set must change neither the stored hosts nor reach the new handler, although the
    // browser is running and the instance itself is well formed.
    EXPECT_TRUE(browser->discoveredHosts().empty());
    EXPECT_EQ(rec.calls(), 0u);
    dns->report(t, {instance("New", t, "local", txt("New"))});
    ASSERT_TRUE(test::eventually([&] { return rec.calls() == 1; }));
    EXPECT_EQ(browser->discoveredHosts().begin()->machineName, "New");
}

TEST_F(BrowserFixture, RestartKeepsOrDropsEarlierHosts) {
    const std::string lt = kSessionServiceType;
    const std::string pt = kPairingServiceType;
    auto lan = std::make_shared<LANBrowser>(io.executor(), dns);
    auto pairing = std::make_shared<PairingBrowser>(io.executor(), dns);
    Recorder lr, pr;
    lan->start([&](auto s) { lr.add(s.size()); });
    pairing->start([&](auto s) { pr.add(s.size()); });
    dns->report(lt, {instance("H", lt, "local", txt("H"))});
    dns->report(pt, {instance("H", pt, "local", txt("H"))});
    ASSERT_TRUE(test::eventually([&] { return lr.calls() == 1 && pr.calls() == 1; }));

    // Starting again without a stop replaces both the browse and the handler. The new handlers
    // record nothing, so the checks from here on read discoveredHosts() directly.
    lan->start([](auto) {});
    pairing->start([](auto) {});
    EXPECT_TRUE(lan->discoveredHosts().empty()) << "the session browser starts afresh";
    EXPECT_EQ(pairing->discoveredHosts().size(), 1u)
        << "the pairing browser shows the earlier hosts until the new browse reports";
    // An empty report is a complete set too, so it clears the host carried over from before the
    // restart.
    dns->report(pt, {});
    ASSERT_TRUE(test::eventually([&] { return pairing->discoveredHosts().empty(); }));
    // Four starts on two browsers leave one live browse each; a restart that left its old browse
    // running would give 3 or 4.
    EXPECT_EQ(dns->browseCount(), 2u) << "each restart replaced its browse";
}
