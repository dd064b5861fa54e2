// Resident memory of the real nimbrel-host program while every session it admits (16: four
// paired devices, four sessions each) stops acknowledging and asks for the host's clipboard item
// as fast as it can, pinging between requests. A session the host ends is opened again at once,
// so 16 such sessions run for the whole window. The baseline is the host's resident size with the
// same 16 sessions streaming and acknowledging; the goal is that the flood adds at most the host's
// send budget plus 50 MB.
//   bench_unacknowledged_sessions [item MiB, default 8] [seconds, default 20] [once]
// ratio: peak growth over the baseline / (send budget + 50 MB); lower is better, 1 is the goal.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/linux_backends.hpp"
#include "hostkit/x11/x11_clipboard.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/keychain_store.hpp"
#include "support/process_ports.hpp"
#include "support/process_resources.hpp"
#include "support/service_process.hpp"
#include "support/test_client.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
using protocol::ControlMessage;
namespace fs = std::filesystem;

namespace {

constexpr const char* kText = "public.utf8-plain-text";
constexpr int kDevices = 4;
constexpr int kSessionsPerDevice = 4;

// One session of a device: open, said hello, heard the offer of the clipboard item.
std::unique_ptr<testsupport::TestClient> openSession(const protocol::PrivateKey& key,
                                                     std::uint16_t port) {
    auto c = std::make_unique<testsupport::TestClient>(key);
    c->connect(port);
    if (c->handshake(5s) != testsupport::TestClient::HandshakeResult::ok) return nullptr;
    c->startSession();
    c->sendHello();
    if (!c->waitForControl<ControlMessage::clipboardOffer>(5s)) return nullptr;
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t itemMiB = argc > 1 ? std::stoul(argv[1]) : 8;
    const int seconds = argc > 2 ? std::stoi(argv[2]) : 20;
    // "once": an ended session is not opened again (what the flood costs without session churn).
    const bool reopen = !(argc > 3 && std::string(argv[3]) == "once");
    nimbrel::testing::XvfbServer xvfb("1280x720x24");
    char tmpl[] = "/tmp/nimbrel-bench-unacked-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path home = tmpl;

    // The desktop's clipboard holds one text item, which the host offers to every session.
    hostkit::x11::X11Clipboard desktop(core::Clock::system(), xvfb.display());
    desktop.write(kText, core::Bytes(itemMiB * 1024 * 1024, 'q'));

    nimbrel::testing::ChildProcess host;
    auto env = nimbrel::testing::privateHomeEnvironment(home);
    env.insert(env.end(), {{"DISPLAY", xvfb.display()}, {"NIMBREL_ALLOW_UNSIGNED", "1"}});
    host.start({NIMBREL_HOST_EXE}, -1, env);
    const auto port = testsupport::waitForUdpPort(host.pid(), std::chrono::seconds(5));
    if (!port) {
        std::fprintf(stderr, "bench_unacknowledged_sessions: the host opened no session port\n");
        host.stop();
        return 1;
    }
    const double idle = testsupport::residentMiB(host.pid());
    const fs::path keys = home / "data" / std::string(protocol::KeychainStore::kProductFolderName);
    std::vector<protocol::PrivateKey> devices;
    for (int d = 0; d < kDevices; ++d) {
        devices.push_back(platform::crypto::x25519::generatePrivateKey());
        testsupport::TestClient(devices.back()).pairInto(keys);
    }

    // The baseline: all 16 sessions streaming and acknowledging.
    std::vector<std::unique_ptr<testsupport::TestClient>> sessions;
    for (int d = 0; d < kDevices; ++d)
        for (int s = 0; s < kSessionsPerDevice; ++s) {
            auto c = openSession(devices[d], *port);
            if (!c) {
                std::fprintf(stderr, "bench_unacknowledged_sessions: session %d.%d failed\n", d, s);
                host.stop();
                return 1;
            }
            sessions.push_back(std::move(c));
        }
    std::this_thread::sleep_for(3s);
    const double baseline = testsupport::residentMiB(host.pid());

    // The flood: nobody acknowledges; every session asks for the item and pings, round after
    // round; an ended session is replaced by a new one of the same device.
    std::atomic<bool> running{true};
    double peak = baseline;
    std::thread sampler([&] {
        while (running) {
            peak = std::max(peak, testsupport::residentMiB(host.pid()));
            std::this_thread::sleep_for(20ms);
        }
    });
    for (auto& c : sessions) c->setAcknowledging(false);
    std::size_t requests = 0, ended = 0, refused = 0;
    std::uint32_t pingID = 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            auto& c = sessions[i];
            if (!c || !c->controls<ControlMessage::goodbye>().empty() || c->sessionDisconnected()) {
                // The ended session's slot comes back once the host has torn it down: until
                // then the new one may be refused, and is tried again next round.
                if (!reopen) {
                    if (c && !c->sessionDisconnected()) {
                        ++ended;
                        c->closeSession();
                    }
                    continue;
                }
                if (c) ++ended;
                c.reset();
                c = openSession(devices[i / kSessionsPerDevice], *port);
                if (!c) {
                    ++refused;
                    continue;
                }
                c->setAcknowledging(false);
            }
            const auto offers = c->controls<ControlMessage::clipboardOffer>();
            c->send(
                ControlMessage{ControlMessage::clipboardRequest{kText, offers.back().generation}});
            c->send(ControlMessage{ControlMessage::ping{pingID++, 0}});
            ++requests;
        }
        std::this_thread::sleep_for(5ms);
    }
    const double atEnd = testsupport::residentMiB(host.pid());
    running = false;
    sampler.join();
    sessions.clear();
    // The sessions' clients are gone: what the host still holds once it has ended them all.
    std::this_thread::sleep_for(35s);
    const double settled = testsupport::residentMiB(host.pid());
    host.stop();
    std::error_code ec;
    fs::remove_all(home, ec);

    const double budgetMB = static_cast<double>(app::kHostSendBudgetBytes) / 1e6;
    std::printf(
        "item %zu MiB, %d s: idle %.1f MB, 16 sessions %.1f MB, flood peak %.1f MB (at end %.1f, "
        "%.1f when all ended), "
        "growth %.1f MB; budget %.1f MB; %zu requests, %zu sessions ended and opened again (%zu "
        "attempts refused while slots were freed)\n",
        itemMiB, seconds, idle, baseline, peak, atEnd, settled, peak - baseline, budgetMB, requests,
        ended, refused);
    std::printf("ratio bench_unacknowledged_sessions/rss_growth_%zuMiB_vs_budget_plus_50MB %.3f\n",
                itemMiB, (peak - baseline) / (budgetMB + 50.0));
    return 0;
}
