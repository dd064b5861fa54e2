// A paired client reaching the host through the relay while strangers flood the host, against the
// same with nobody else about, in the same run: the real WAN host listener, the relay fixture
// (tests/support/relay_fixture.py) and coturn on loopback, the connector as the paired client.
// Each flood is sent by the relay fixture as fast as it can while the client connects, with the
// client's messages forwarded in between as a relay serving many connections would ("fair"; a
// relay that holds them back is not ours to measure):
//   candidates     3,000 fresh identities, one candidate each (a sustained flood of new ones)
//   hostile_burst  50,000 candidates from made-up identities in one burst
//   init_burst     1,500 pairing "init"s from one sender
//   init_senders   3,000 pairing "init"s from as many senders
//   exchanges      600 fresh identities, each a candidate nobody answers and "done" (exchanges
//                  that hold descriptors and TURN allocations)
// ratio bench_wan_flood/<case>_vs_quiet: median connect time during the flood / median quiet
// connect time. Goal: at most 2.0 for every case.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/wan_connector.hpp"
#include "core/clock.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/keychain_store.hpp"
#include "support/coturn_server.hpp"
#include "support/relay_fixture.hpp"
#include "transport/lan_test_support.hpp"
#include "transport/wan/wan_host_listener.hpp"
#include "transport/wan/wan_path.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace crypto = platform::crypto;
using transport::wan::RelayRegistrationStatus;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;

struct WanFloodParty {
    crypto::SecretKey32 key = crypto::x25519::generatePrivateKey();
    protocol::PublicKey pub = crypto::x25519::publicKey(key);
    std::string fingerprint = nimbrel::protocol::makeFingerprint(pub);
};

struct WanFloodCase {
    const char* name;
    int count;
    int senders;
    const char* candidate;
    const char* sdpMid;  // nullptr: none
    bool thenDone;       // each sender also sends "done" after its candidate
};

double wanFloodMedian(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    // Lots of exchanges and sockets: the common desktop limit, as the host would meet it.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);

    testing::TestPki pki;
    pki.makeCA("bench-ca");
    const auto leaf = pki.issue("bench-ca", "relay", "localhost", {"DNS:localhost"});
    ::setenv("SSL_CERT_FILE", (pki.dir() / "bench-ca.pem").c_str(), 1);

    testing::CoturnServer turn;
    testing::RelayFixture relay(
        leaf, testing::RelayTurn{turn.address(), turn.port(), turn.user(), turn.password(), 600});
    // The host's thread, and the client's own (it would be another machine).
    transport::lan::test::IoThread io;
    transport::lan::test::IoThread clientIo;

    char tmpl[] = "/tmp/nimbrel-bench-wan-XXXXXX";
    const std::filesystem::path keyFolder = ::mkdtemp(tmpl);
    WanFloodParty host, client;
    protocol::KeychainStore::savePeer(client.pub, "bench-client", keyFolder);

    const auto clock = core::Clock::system();
    transport::wan::ICEAgent::Config ice;
    ice.clock = clock;
    ice.relayFactory = transport::wan::turnRelayFactory(io.executor(), clock);
    ice.hostAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };

    transport::wan::WANHostListener::Config hc;
    hc.relayHost = [] { return std::string("localhost"); };
    hc.signalingPort = relay.port();
    hc.clock = clock;
    hc.ice = ice;
    hc.keyFolder = keyFolder;
    auto listener =
        transport::wan::WANHostListener::create(io.executor(), host.key, host.fingerprint, hc);
    std::mutex mutex;
    RelayRegistrationStatus last;
    std::atomic<int> disconnects{0};
    auto listening =
        asio::co_spawn(io.executor(),
                       listener->start(
                           [](std::shared_ptr<transport::UDPSession> s, protocol::PublicKey,
                              core::PathType) -> asio::awaitable<void> {
                               s->close();
                               co_return;
                           },
                           {},
                           [&](const RelayRegistrationStatus& s) {
                               std::lock_guard lock(mutex);
                               last = s;
                               if (s.kind == RelayRegistrationStatus::Case::disconnected)
                                   ++disconnects;
                           }),
                       asio::use_future);
    if (!transport::lan::test::eventually(
            [&] {
                std::lock_guard lock(mutex);
                return last == RelayRegistrationStatus::registered(host.fingerprint, true);
            },
            20s)) {
        std::fprintf(stderr, "the host never registered with the relay\n");
        return 1;
    }
    const auto proof = relay.waitFor(
        [](const nlohmann::json& e) { return e["event"] == "proof" && e["ok"] == true; });
    const int hostConn = (*proof)["conn"].get<int>();

    transport::wan::WANConnector::Config cc;
    cc.relayHost = [] { return std::string("localhost"); };
    cc.signalingPort = relay.port();
    cc.clock = clock;
    cc.ice = ice;
    cc.ice.relayFactory = transport::wan::turnRelayFactory(clientIo.executor(), clock);
    const transport::wan::WANConnector connector(clientIo.executor(), cc);

    // Seconds for one paired connect; negative when it failed.
    auto connectOnce = [&]() -> double {
        const auto start = SteadyClock::now();
        auto f = asio::co_spawn(clientIo.executor(),
                                connector.connect(host.fingerprint, "Bench Host", client.key),
                                asio::use_future);
        if (f.wait_for(60s) != std::future_status::ready) return -1;
        try {
            auto c = f.get();
            const double s = std::chrono::duration<double>(SteadyClock::now() - start).count();
            c.session->close();
            return s;
        } catch (const std::exception& e) {
            std::printf("  connect failed: %s\n", e.what());
            return -1;
        }
    };
    // Lets the previous flood's exchanges and table entries run out before the next measurement.
    auto settle = [&] {
        transport::lan::test::eventually([&] { return listener->activeExchanges() == 0; }, 40s);
        std::this_thread::sleep_for(transport::wan::CandidateTable::kLifetime / 10);
    };

    const WanFloodCase cases[] = {
        {"candidates", 3000, 3000, "host:127.0.0.1:9", nullptr, false},
        {"hostile_burst", 50000, 50000, "host:127.0.0.1:9", nullptr, false},
        {"init_burst", 1500, 1, "init", "nimbrel:pair", false},
        {"init_senders", 3000, 3000, "init", "nimbrel:pair", false},
        {"exchanges", 600, 600, "host:127.0.0.1:9", nullptr, true},
    };
    std::vector<std::string> ratios;
    int seed = 0;
    for (const auto& c : cases) {
        std::vector<double> quiet, flooded;
        int failures = 0;
        for (int run = 0; run < kRuns; ++run) {
            settle();
            const double q = connectOnce();
            if (q < 0)
                ++failures;
            else
                quiet.push_back(q);
            settle();
            const std::string floodSeed =
                std::string("bench-") + c.name + "-" + std::to_string(seed++);
            std::thread flood([&] {
                nlohmann::json cmd{{"cmd", "floodIce"}, {"conn", hostConn},
                                   {"count", c.count},  {"senders", c.senders},
                                   {"seed", floodSeed}, {"candidate", c.candidate},
                                   {"fair", true}};
                if (c.sdpMid) cmd["sdpMid"] = c.sdpMid;
                relay.command(cmd);
                if (c.thenDone)
                    relay.command({{"cmd", "floodIce"},
                                   {"conn", hostConn},
                                   {"count", c.count},
                                   {"senders", c.senders},
                                   {"seed", floodSeed},
                                   {"candidate", ""},
                                   {"sdpMid", "done"},
                                   {"fair", true}});
            });
            // The flood is under way (the first part of it is at the host) when the client starts.
            std::this_thread::sleep_for(50ms);
            const double f = connectOnce();
            flood.join();
            if (f < 0)
                ++failures;
            else
                flooded.push_back(f);
        }
        if (quiet.empty() || flooded.empty()) {
            std::printf("%-14s no successful connects (%d failed)\n", c.name, failures);
            continue;
        }
        const double mq = wanFloodMedian(quiet), mf = wanFloodMedian(flooded);
        std::printf(
            "%-14s quiet median %.3f s [%.3f..%.3f], flood median %.3f s [%.3f..%.3f], "
            "failed connects %d of %d\n",
            c.name, mq, *std::min_element(quiet.begin(), quiet.end()),
            *std::max_element(quiet.begin(), quiet.end()), mf,
            *std::min_element(flooded.begin(), flooded.end()),
            *std::max_element(flooded.begin(), flooded.end()), failures, 2 * kRuns);
        std::fflush(stdout);
        char line[128];
        std::snprintf(line, sizeof line, "ratio bench_wan_flood/%s_vs_quiet %.3f", c.name,
                      failures ? 99.0 : mf / mq);
        ratios.emplace_back(line);
    }
    std::printf("relay disconnects during the run: %d\n", disconnects.load());
    for (const auto& r : ratios) std::printf("%s\n", r.c_str());
    std::fflush(stdout);

    listener->stop();
    listening.wait_for(10s);
    std::error_code ec;
    std::filesystem::remove_all(keyFolder, ec);
    return 0;
}
