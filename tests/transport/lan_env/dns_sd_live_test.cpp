// Against a real avahi-daemon, inside the private network namespace that scripts/netns-run makes:
// our advert is seen by our browser and by avahi-browse, a taken name is renamed, the advert goes
// on stop, and a restart brings a new port.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "../lan_test_support.hpp"
#include "client/lan_browser.hpp"
#include "client/pairing_browser.hpp"
#include "client/pairing_client.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/pairing_phrase.hpp"
#include "transport/lan/lan_advertiser.hpp"
#include "transport/lan/pairing_server.hpp"

// POSIX leaves this declaration to the program; it is handed to posix_spawnp so that children
// inherit our environment.
extern char** environ;

using namespace nimbrel::transport::lan;
using namespace std::chrono_literals;

namespace {

// Only the presence of the variable counts; its value is not looked at, so an empty one passes
// too.
bool insidePrivateNamespace() {
    return std::getenv("NIMBREL_NETNS") != nullptr;
}

#define REQUIRE_NETNS() \
    if (!insidePrivateNamespace()) GTEST_SKIP() << "needs the namespace of scripts/netns-run"

// Long enough to look like a real fingerprint in the TXT record; the tests only compare it as
// text.
const std::string kFingerprint(64, 'a');

// A child process we started, stopped by its pid.
class Child {
  public:
    // argv is taken by value because posix_spawnp wants writable char pointers; those in args
    // point into these strings, which live until the constructor returns.
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        // The argument array has to end with a null pointer, or the spawn would read past it.
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Descriptors 1 and 2 go to /dev/null so that the child's output does not mix with the
        // test's.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawnp searches PATH and returns an error number, not -1. On failure the pid's
        // content is unspecified, so it is reset for ok() and the destructor to rely on.
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        // Without this check a failed spawn would call kill(-1, SIGTERM), which signals every
        // process we are permitted to signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaps the child so that it leaves no zombie, and blocks until it has really exited.
            waitpid(pid_, nullptr, 0);
        }
    }
    // Says that the spawn succeeded, not that the program is still running; tests wait for its
    // effect separately.
    bool ok() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// Runs cmd through the shell and collects its standard output. A failed popen gives an empty
// string, and the exit status is dropped, so callers must judge by the text.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

struct LiveFixture : ::testing::Test {
    test::IoThread io;
    std::shared_ptr<DnsSd> dns;
    std::shared_ptr<LANBrowser> browser;
    // Guards hosts, which the browser's callback replaces while the test thread reads it.
    std::mutex mutex;
    LANBrowser::HostSet hosts;

    void SetUp() override {
        // A skip here bypasses the test body, but TearDown still runs, with browser null.
        if (!insidePrivateNamespace()) GTEST_SKIP() << "needs the namespace of scripts/netns-run";
        dns = DnsSd::system();
        browser = std::make_shared<LANBrowser>(io.executor(), dns);
        browser->start([this](LANBrowser::HostSet s) {
            std::lock_guard l(mutex);
            // Each callback carries the complete set, so replacing the old one also removes hosts
            // that have gone.
            hosts = std::move(s);
        });
    }
    void TearDown() override {
        if (browser) browser->stop();
    }
    // Returns a copy, which stays valid after the lock is released and a later callback replaces
    // the set.
    std::optional<DiscoveredHost> find(const std::string& machineName) {
        std::lock_guard l(mutex);
        for (const auto& h : hosts)
            if (h.machineName == machineName) return h;
        return std::nullopt;
    }
    // Looks up by instance, type and domain, which tells apart two services that give the same
    // machine name.
    std::optional<DiscoveredHost> findById(const std::string& id) {
        std::lock_guard l(mutex);
        for (const auto& h : hosts)
            if (h.id == id) return h;
        return std::nullopt;
    }
};

}  // namespace

TEST_F(LiveFixture, AdvertIsSeenByOurBrowserAndByAvahiBrowse) {
    auto adv = std::make_shared<LANAdvertiser>(io.executor(), kFingerprint, "live-host", 1, dns);
    adv->start();
    const auto port = adv->port();
    ASSERT_TRUE(port);
    ASSERT_TRUE(test::eventually(
        [&] {
            auto h = find("live-host");
            // The port is part of the condition so that the wait ends only on an entry that
            // matches this advertiser's current socket.
            return h && h->endpoint.port == *port;
        },
        10s));
    auto h = *find("live-host");
    EXPECT_EQ(h.id, "live-host._nimbrel._udp.local");
    EXPECT_EQ(h.fingerprint, kFingerprint);
    EXPECT_EQ(h.protocolVersion, 1);
    ASSERT_TRUE(h.endpoint.address);
    EXPECT_EQ(h.endpoint.address->to_string(), "127.0.0.1");

    // An independent client sees the same record.
    const std::string out = run("avahi-browse -rpt _nimbrel._udp 2>/dev/null");
    // In this output format a line that starts with = is a resolved service, as opposed to one
    // merely seen.
    EXPECT_NE(out.find("=;lo;IPv4;live-host;_nimbrel._udp;local;"), std::string::npos) << out;
    EXPECT_NE(out.find(";" + std::to_string(*port) + ";"), std::string::npos) << out;
    EXPECT_NE(out.find("\"fp=" + kFingerprint + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"name=live-host\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"v=1\""), std::string::npos) << out;

    // A restart binds a new port; the browser follows it.
    adv->restart();
    const auto port2 = adv->port();
    ASSERT_TRUE(port2);
    EXPECT_NE(*port2, *port);
    EXPECT_TRUE(test::eventually(
        [&] {
            auto h2 = find("live-host");
            // Comparing with the new port keeps the old entry, which may still be listed for a
            // moment, from ending the wait.
            return h2 && h2->endpoint.port == *port2;
        },
        10s));

    adv->stop();
    EXPECT_TRUE(test::eventually([&] { return !find("live-host"); }, 10s))
        << "the advert is withdrawn on stop";
}

TEST_F(LiveFixture, TakenNameIsRenamedButTxtKeepsTheMachineName) {
    // This service has no name entry in its TXT data, so its machine name also falls back to
    // twin-host. The test therefore looks hosts up by id.
    Child other({"avahi-publish", "-s", "twin-host", "_nimbrel._udp", "4000", "fp=other"});
    ASSERT_TRUE(other.ok());
    // The other service must hold the name before our advertiser starts, or ours might get it and
    // no rename would happen.
    ASSERT_TRUE(test::eventually(
        [&] { return findById("twin-host._nimbrel._udp.local").has_value(); }, 10s));

    auto adv = std::make_shared<LANAdvertiser>(io.executor(), kFingerprint, "twin-host", 1, dns);
    adv->start();
    ASSERT_TRUE(test::eventually([&] { return adv->advertisedName() != "twin-host"; }, 10s));
    const std::string renamed = *adv->advertisedName();
    // Checks only that the new name begins with the wanted one; the suffix is left to the daemon.
    EXPECT_EQ(renamed.rfind("twin-host", 0), 0u) << renamed;
    ASSERT_TRUE(test::eventually(
        [&] {
            auto h = findById(renamed + "._nimbrel._udp.local");
            return h && h->fingerprint == kFingerprint;
        },
        10s));
    // The rename touches the instance name and so the id, while the TXT name still carries what
    // the user called the machine.
    EXPECT_EQ(findById(renamed + "._nimbrel._udp.local")->machineName, "twin-host");
    EXPECT_EQ(findById("twin-host._nimbrel._udp.local")->fingerprint, "other");
}

TEST_F(LiveFixture, PairingBrowserSeesOnlyPairingServices) {
    auto pairing = std::make_shared<PairingBrowser>(io.executor(), dns);
    std::mutex m;
    PairingBrowser::HostSet seen;
    pairing->start([&](PairingBrowser::HostSet s) {
        std::lock_guard l(m);
        seen = std::move(s);
    });
    // The instance name and the TXT name differ on purpose, so finding "Pair Host" proves that the
    // TXT data was read.
    Child svc({"avahi-publish", "-s", "pair-host", "_nimbrel-pair._tcp", "4100", "fp=ff",
               "name=Pair Host", "v=1"});
    ASSERT_TRUE(svc.ok());
    ASSERT_TRUE(test::eventually(
        [&] {
            std::lock_guard l(m);
            // A size of exactly 1 also fails the wait if any other service turns up in the pairing
            // browse.
            return seen.size() == 1 && seen.begin()->machineName == "Pair Host" &&
                   seen.begin()->endpoint.port == 4100;
        },
        10s));
    EXPECT_FALSE(find("Pair Host")) << "the session browser does not list pairing services";
    pairing->stop();
}

// The whole client path: find the host's pairing service by browsing, then pair with what the
// browse resolved.
TEST_F(LiveFixture, PairsWithAServiceFoundByBrowsing) {
    namespace crypto = nimbrel::platform::crypto;
    auto hostKey = crypto::x25519::generatePrivateKey();
    // The server's fingerprint and the client's phrase both come from this one key, which is why
    // the two sides agree.
    auto hostPub = crypto::x25519::publicKey(hostKey);
    // Atomic because the server's completion coroutine increments it while the test thread polls
    // it.
    std::atomic<int> completed{0};
    auto server = std::make_shared<PairingServer>(
        io.executor(), hostKey, nimbrel::protocol::makeFingerprint(hostPub), "pairing-host", dns,
        nimbrel::core::Clock::system());
    server->arm();
    server->start([&](nimbrel::protocol::PublicKey, std::string) -> boost::asio::awaitable<void> {
        ++completed;
        co_return;
    });

    auto pairing = std::make_shared<PairingBrowser>(io.executor(), dns);
    std::mutex m;
    std::optional<DiscoveredPairingHost> found;
    pairing->start([&](PairingBrowser::HostSet s) {
        std::lock_guard l(m);
        // Entries without an address are passed over, since the pairing below connects with what
        // the browse found. A later set that lacks the host does not clear found.
        for (const auto& h : s)
            if (h.machineName == "pairing-host" && h.endpoint.address) found = h;
    });
    ASSERT_TRUE(test::eventually(
        [&] {
            std::lock_guard l(m);
            return found.has_value();
        },
        10s));
    DiscoveredPairingHost host;
    {
        // Later callbacks may still write found, so the host is copied out under the lock and the
        // pairing uses the copy.
        std::lock_guard l(m);
        host = *found;
    }
    EXPECT_EQ(host.endpoint.port, *server->port());
    auto peer = io.run(PairingClient::pairLAN(
        host, nimbrel::protocol::PairingPhrase::derive(hostPub), "Phone",
        crypto::x25519::generatePrivateKey(), nimbrel::core::Clock::system()));
    EXPECT_EQ(peer.hostStaticKey, hostPub);
    // Polled because the client can finish before the server's completion coroutine has run.
    EXPECT_TRUE(test::eventually([&] { return completed == 1; }));
    pairing->stop();
    server->stop();
}

// The daemon goes away and comes back (netns-run restarts it): our browse empties, then the
// advert and the browse both return by themselves.
TEST_F(LiveFixture, AdvertReturnsWhenTheDaemonDoes) {
    auto adv = std::make_shared<LANAdvertiser>(io.executor(), kFingerprint, "phoenix-host", 1, dns);
    adv->start();
    ASSERT_TRUE(test::eventually([&] { return find("phoenix-host").has_value(); }, 10s));

    std::ifstream pidFile("/run/avahi-daemon/pid");
    pid_t daemon = 0;
    ASSERT_TRUE(pidFile >> daemon) << "no daemon pid";
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    // The host has to disappear first; otherwise the old entry would satisfy the next wait without
    // any re-publishing.
    ASSERT_TRUE(test::eventually([&] { return !find("phoenix-host"); }, 10s))
        << "a lost daemon leaves no stale hosts";
    EXPECT_TRUE(test::eventually(
        [&] {
            auto h = find("phoenix-host");
            // The port is read again in each poll, so the match is always against the advertiser's
            // current socket.
            return h && h->endpoint.port == *adv->port();
        },
        20s))
        << "re-published and re-browsed once the daemon is back";
    adv->stop();
}

// The host starts while no daemon runs: one line says that it is not discoverable, and no more
// while the absence lasts; when the daemon starts, the advert appears.
TEST_F(LiveFixture, AdvertiserStartedBeforeTheDaemonSaysSoOnceThenAdvertises) {
    // Counted as a whole line, so a change to the logged wording must be made here as well.
    const std::string line =
        "[DnsSd] avahi-daemon is not running, so this host is not discoverable on the LAN; it will "
        "advertise as soon as the daemon starts";
    // Has to exist before the advertiser starts, or the single message could be missed.
    nimbrel::core::log::CaptureSink logs;
    // Keep netns-run from starting the daemon again, then stop it.
    const char* hold = "/run/nimbrel-avahi-hold";
    // The temporary stream creates the file and closes it within this statement; only its
    // existence matters.
    ASSERT_TRUE(std::ofstream(hold).good());
    // Removes the hold file however the test ends, including an early return from a failed
    // assertion. After the explicit removal below, this second one simply finds nothing.
    struct Release {
        const char* path;
        ~Release() { std::remove(path); }
    } release{hold};
    {
        std::ifstream pidFile("/run/avahi-daemon/pid");
        pid_t daemon = 0;
        ASSERT_TRUE(pidFile >> daemon) << "no daemon pid";
        ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    }
    // The file is opened afresh in each poll; once the daemon has gone and taken its pid file
    // along, the open fails and the wait ends.
    ASSERT_TRUE(
        test::eventually([] { return !std::ifstream("/run/avahi-daemon/pid").good(); }, 10s));

    auto adv = std::make_shared<LANAdvertiser>(io.executor(), kFingerprint, "early-host", 1, dns);
    adv->start();
    ASSERT_TRUE(test::eventually([&] { return logs.count(line) == 1; }, 10s)) << "nothing said";
    // Leaves time for any retries while the daemon is away, so that a repeated message would show
    // in the count.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(logs.count(line), 1u) << "said again while the daemon stayed away";
    EXPECT_FALSE(find("early-host"));

    // Lifts the hold, after which netns-run may start the daemon again.
    std::remove(hold);
    EXPECT_TRUE(test::eventually(
        [&] {
            auto h = find("early-host");
            return h && h->endpoint.port == *adv->port();
        },
        20s))
        << "advertised once the daemon started";
    // The daemon's return must not log the line again either.
    EXPECT_EQ(logs.count(line), 1u);
    adv->stop();
}
