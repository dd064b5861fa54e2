// The session port's front door under floods: how long a paired client's whole handshake (knock,
// hello, Noise message 1 and 2) takes on loopback while one thread floods the port, against the
// same handshake on a quiet host, and how much the host's resident memory grows meanwhile. The
// floods: a stranger's well-formed knocks with fresh keys from a thousand source addresses, at
// 50,000 knocks/s and then as fast as the sender goes; and the sniffed-key flood, knocks with the
// paired client's own key (seen in clear on the wire) each followed by a garbage 96-byte Noise
// message 1, as fast as the sender goes, from a thousand addresses and then from one. The client
// knocks again after 50 ms without an answer; it completed handshakes before each flood.
// The host is the real HostServer (listener, front door, handshake); only the session after the
// handshake is left out.
//
// ratio bench_front_door/handshake_under_flood_vs_quiet (the unpaced flood),
// .../handshake_under_50k_flood_vs_quiet, .../handshake_under_sniffed_key_flood_vs_quiet and
// .../handshake_under_sniffed_key_flood_one_address_vs_quiet: median handshake time during the
// flood divided by the quiet median; lower is better, 1 means the flood costs a paired client
// nothing (goal: at most 2). rss_growth_mib lines: resident memory growth during each flood, in
// MiB (goal: at most 20). Each flood line also says how many handshakes took at most 1 s.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "hostapp/host_server.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/keychain_store.hpp"
#include "support/knock_flood.hpp"
#include "support/silent_dns_sd.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace crypto = nimbrel::platform::crypto;

namespace {

constexpr int kHandshakes = 40;

struct FrontDoorBenchStats {
    double median = 0, p10 = 0, p90 = 0;
    int failed = 0;
    int withinOneSecond = 0;
};

FrontDoorBenchStats frontDoorBenchRun(std::uint16_t port, const protocol::PrivateKey& clientKey,
                                      const protocol::PublicKey& hostPub) {
    std::vector<double> ms;
    FrontDoorBenchStats st;
    for (int i = 0; i < kHandshakes; ++i) {
        const auto took = testsupport::pairedHandshake(port, clientKey, hostPub, 5000ms, 50ms);
        if (!took) {
            ++st.failed;
            continue;
        }
        ms.push_back(took->count() * 1e3);
        if (took->count() <= 1.0) ++st.withinOneSecond;
        std::this_thread::sleep_for(20ms);
    }
    if (ms.empty()) return st;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
    };
    st.median = at(0.5);
    st.p10 = at(0.1);
    st.p90 = at(0.9);
    return st;
}

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("nimbrel-bench-frontdoor-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    const auto hostKey = crypto::x25519::generatePrivateKey();
    const auto clientKey = crypto::x25519::generatePrivateKey();
    const auto clientPub = crypto::x25519::publicKey(clientKey);
    protocol::KeychainStore::savePeer(clientPub, nimbrel::protocol::makeFingerprint(clientPub),
                                      folder);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    hostapp::HostServer::Options o;
    o.clock = core::Clock::system();
    o.keyFolder = folder;
    o.dnsSd = std::make_shared<testsupport::SilentDnsSd>();
    // Each session ends at once, giving its flow back as the session loop's teardown does.
    o.sessionRunner = [](std::shared_ptr<transport::UDPSession> session,
                         std::vector<hostkit::DisplayDescriptor>,
                         hostapp::OnCount) -> asio::awaitable<void> {
        session->close();
        co_return;
    };
    auto server = hostapp::HostServer::create(io.get_executor(), hostKey, o);
    server->start("bench front door", {}, nullptr, nullptr);
    const std::uint16_t port = server->sessionPort().value_or(0);
    const auto hostPub = crypto::x25519::publicKey(hostKey);

    (void)frontDoorBenchRun(port, clientKey, hostPub);  // warm-up
    const auto quiet = frontDoorBenchRun(port, clientKey, hostPub);
    std::printf("quiet host: handshake median %.3f ms (p10 %.3f, p90 %.3f), %d of %d failed\n",
                quiet.median, quiet.p10, quiet.p90, quiet.failed, kHandshakes);

    struct FloodCase {
        const char* name;
        testsupport::KnockFlood::Options flood;
        const char* ratio;
    };
    const auto sniffed = std::optional<protocol::PublicKey>(clientPub);
    for (const FloodCase& c : {
             FloodCase{"flood_50k",
                       {50000, 1000, false, std::nullopt},
                       "handshake_under_50k_flood_vs_quiet"},
             FloodCase{
                 "flood_unpaced", {0, 1000, false, std::nullopt}, "handshake_under_flood_vs_quiet"},
             FloodCase{"sniffed_key_flood",
                       {0, 1000, false, sniffed},
                       "handshake_under_sniffed_key_flood_vs_quiet"},
             FloodCase{"sniffed_key_flood_one_address",
                       {0, 1000, true, sniffed},
                       "handshake_under_sniffed_key_flood_one_address_vs_quiet"},
         }) {
        testsupport::KnockFlood flood(port, c.flood);
        const double idleMiB = testsupport::residentMiB();
        const auto floodStart = std::chrono::steady_clock::now();
        flood.start();
        std::this_thread::sleep_for(500ms);
        const auto loud = frontDoorBenchRun(port, clientKey, hostPub);
        const double floodMiB = testsupport::residentMiB();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
        flood.stop();
        std::printf(
            "%s: %.0f datagrams/s from %zu sources%s for %.1f s: handshake median %.3f ms (p10 "
            "%.3f, p90 %.3f), %d of %d failed, %d within 1 s; RSS %.1f -> %.1f MiB\n",
            c.name, static_cast<double>(flood.sent()) / seconds, flood.sources(),
            c.flood.oneAddress ? " on one address" : "", seconds, loud.median, loud.p10, loud.p90,
            loud.failed, kHandshakes, loud.withinOneSecond, idleMiB, floodMiB);
        if (quiet.median > 0 && loud.failed < kHandshakes)
            std::printf("ratio bench_front_door/%s %.3f\n", c.ratio, loud.median / quiet.median);
        std::printf("rss_growth_mib bench_front_door/%s %.1f\n", c.name, floodMiB - idleMiB);
        std::fflush(stdout);
        std::this_thread::sleep_for(1s);
    }

    server->stop();
    server->waitForSessions(5s);
    server.reset();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::filesystem::remove_all(folder);
    return 0;
}
