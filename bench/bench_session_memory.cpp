// Resident memory of the real nimbrel-host program over many sessions: one paired client after
// another knocks, streams until its first whole frame, and says goodbye (60 in all, 1920x1080
// Xvfb, a screen that keeps changing). The baseline is the host's own resident size after the
// first session; the goal is that 60 sessions later it has grown by less than 50 MB.
// ratio: resident size after the last session / after the first; lower is better, 1 is flat.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "protocol/keychain_store.hpp"
#include "support/process_ports.hpp"
#include "support/process_resources.hpp"
#include "support/service_process.hpp"
#include "support/test_client.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kSessions = 60;

}  // namespace

int main() {
    nimbrel::testing::XvfbServer xvfb("1920x1080x24");
    char tmpl[] = "/tmp/nimbrel-bench-memory-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path home = tmpl;
    // A painter keeps the screen changing so every session encodes real frames.
    std::atomic<bool> painting{true};
    std::thread painter([&] {
        const std::string cmd = "DISPLAY=" + xvfb.display() + " xsetroot -solid '#";
        for (int i = 0; painting; ++i) {
            char colour[8];
            std::snprintf(colour, sizeof colour, "%02x%02x%02x", (i * 37) & 255, (i * 11) & 255,
                          90);
            (void)std::system((cmd + colour + "'").c_str());
            std::this_thread::sleep_for(50ms);
        }
    });

    nimbrel::testing::ChildProcess host;
    auto env = nimbrel::testing::privateHomeEnvironment(home);
    env.insert(env.end(), {{"DISPLAY", xvfb.display()}, {"NIMBREL_ALLOW_UNSIGNED", "1"}});
    host.start({NIMBREL_HOST_EXE}, -1, env);
    const auto port = testsupport::waitForUdpPort(host.pid(), std::chrono::seconds(5));
    int status = 0;
    if (!port) {
        std::fprintf(stderr, "bench_session_memory: the host opened no session port\n");
        status = 1;
    }
    const fs::path keys = home / "data" / std::string(protocol::KeychainStore::kProductFolderName);
    double afterFirst = 0, afterLast = 0, peak = 0;
    for (int i = 0; port && i < kSessions; ++i) {
        testsupport::TestClient client;
        client.pairInto(keys);
        client.connect(*port);
        if (client.handshake() != testsupport::TestClient::HandshakeResult::ok) {
            std::fprintf(stderr, "bench_session_memory: handshake %d failed\n", i);
            status = 1;
            break;
        }
        client.startSession();
        client.sendHello();
        client.waitFor([&] { return !client.frames().empty(); }, 10s);
        client.send(protocol::ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
        std::this_thread::sleep_for(300ms);  // the host tears the session down
        const double rss = testsupport::residentMiB(host.pid());
        peak = std::max(peak, rss);
        if (i == 0) afterFirst = rss;
        afterLast = rss;
    }
    painting = false;
    painter.join();
    host.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    if (status != 0) return status;
    std::printf(
        "resident MB after session 1: %.1f, after session %d: %.1f (peak %.1f), growth %.1f MB\n",
        afterFirst, kSessions, afterLast, peak, afterLast - afterFirst);
    std::printf("ratio bench_session_memory/rss_after_%d_vs_after_1 %.3f\n", kSessions,
                afterFirst > 0 ? afterLast / afterFirst : 0.0);
    return 0;
}
