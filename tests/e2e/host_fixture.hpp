#pragma once
// One real host in-process per test: a private Xvfb (640x480) as $DISPLAY, the HostServer with
// the Linux session services, a key store folder of its own and a DNS-SD seam that publishes
// nothing. The test client reaches it over loopback UDP.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/linux_backends.hpp"
#include "core/clock.hpp"
#include "hostapp/host_server.hpp"
#include "hostapp/lan_handshake.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/settings/user_defaults.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/keychain_store.hpp"
#include "support/service_process.hpp"
#include "support/silent_dns_sd.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "transport/lan/dns_sd.hpp"
// Xlib's macros must come after every other header.
#include "support/x11_scene.hpp"

namespace nimbrel::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::SilentDnsSd;

// The host program assembled by scripts/build-app.sh into `folder` (with a team, so a stable
// copy); the bundle's executable.
inline fs::path assembleBundle(const fs::path& folder) {
    fs::create_directories(folder);
    const std::string cmd = std::string("NIMBREL_TEAM_ID=E2ETEAM '") + NIMBREL_SOURCE_DIR +
                            "/scripts/build-app.sh' '" + NIMBREL_HOST_EXE + "' '" +
                            folder.string() + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return folder / "NimbrelHost.app" / "Contents" / "MacOS" / "NimbrelHost";
}

// A private HOME and XDG folders for the whole executable (the user defaults file is located once
// per process), and no session bus, so that a received file is never shown on a real desktop.
class PrivateHome : public ::testing::Environment {
  public:
    void SetUp() override {
        const fs::path& root = root_.emplace("nimbrel-e2e").path;
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nimbrel-e2e-bus", 1);
        unsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override { root_.reset(); }

  private:
    std::optional<testsupport::TempDir> root_;
};

class HostFixture : public ::testing::Test {
  protected:
    struct HostOptions {
        bool virtualClock = false;
        bool allowUnsigned = true;
        bool systemAudio = false;
        // Pairings complete, and store the client's key the way the host application does.
        bool acceptPairing = false;
    };

    HostFixture() : xvfb_("640x480x24", {}, /*restartable=*/true) {
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        scene = std::make_unique<testing::X11Scene>(xvfb_.display());
    }

    ~HostFixture() override {
        endSessions();
        client.reset();
        if (server) server->stop();
        server.reset();
        stopHost();
        scene.reset();
        platform::UserDefaults::standard().remove("nimbrel.captureSystemAudio");
        platform::UserDefaults::standard().remove("nimbrel.fileTransferDestination");
    }

    const std::string& display() const { return xvfb_.display(); }

    // The X server goes away (the scene's Xlib connection first: Xlib ends the process when its
    // server dies under it), and later comes back on the same display number.
    void stopXServer() {
        scene.reset();
        nudgeWindow_ = 0;
        xvfb_.stop();
    }
    void startXServerAgain() {
        xvfb_.startAgain();
        scene = std::make_unique<testing::X11Scene>(xvfb_.display());
    }

    // Eight bars over the top half, four blocks under them; every edge on an even pixel so that
    // chroma subsampling cannot blur one colour into the next.
    struct Rect {
        int x, y, w, h, r, g, b;
    };
    std::vector<Rect> pattern() const {
        static const int bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                       {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                       {16, 16, 235},   {16, 16, 16}};
        static const int blocks[4][3] = {
            {128, 64, 32}, {32, 128, 200}, {200, 180, 120}, {90, 90, 90}};
        std::vector<Rect> out;
        for (int i = 0; i < 8; ++i)
            out.push_back({i * 80, 0, 80, 240, bars[i][0], bars[i][1], bars[i][2]});
        for (int i = 0; i < 4; ++i)
            out.push_back({i * 160, 240, 160, 240, blocks[i][0], blocks[i][1], blocks[i][2]});
        return out;
    }
    void drawPattern() {
        for (const auto& r : pattern())
            scene->fill(r.x, r.y, r.w, r.h, testing::X11Scene::rgb(r.r, r.g, r.b));
    }

    // Changes a small corner of the screen so that the capture pipeline yields a frame (and the
    // session loop looks at its flags) without waiting for its longest skip.
    void nudge() {
        if (!scene) return;  // no X server at the moment
        if (!nudgeWindow_)
            nudgeWindow_ = scene->fill(632, 472, 8, 8, testing::X11Scene::rgb(1, 2, 3));
        nudgeColor_ = (nudgeColor_ + 40) % 256;
        scene->recolor(nudgeWindow_, testing::X11Scene::rgb(nudgeColor_, 255 - nudgeColor_, 90));
    }

    void startHost() { startHost(HostOptions()); }
    void startHost(HostOptions options) {
        if (options.allowUnsigned)
            setenv("NIMBREL_ALLOW_UNSIGNED", "1", 1);
        else
            unsetenv("NIMBREL_ALLOW_UNSIGNED");
        if (options.systemAudio)
            platform::UserDefaults::standard().setBoolean("nimbrel.captureSystemAudio", true);
        hostapp::HostServer::Options o;
        o.clock = core::Clock::system();
        if (options.virtualClock) {
            virtualClock = std::make_shared<core::VirtualClock>();
            o.clock = virtualClock;
        }
        o.keyFolder = keyFolder;
        o.dnsSd = std::make_shared<SilentDnsSd>();
        o.services = nimbrel::app::linuxSessionServices(core::Clock::system());
        displays = hostkit::x11::X11DisplayEnumerator(display()).currentDisplays();
        work_.emplace(io_.get_executor());
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        hostKey = platform::crypto::x25519::generatePrivateKey();
        server = hostapp::HostServer::create(io_.get_executor(), hostKey, o);
        server->start(
            "e2e host", displays,
            [this](int delta) {
                std::lock_guard lock(countMutex_);
                counts_.push_back(delta);
            },
            [this](protocol::PublicKey clientKey, std::string) {
                protocol::KeychainStore::savePeer(
                    clientKey, nimbrel::protocol::makeFingerprint(clientKey), keyFolder);
            });
        if (options.acceptPairing) server->armPairing();
        ASSERT_TRUE(server->sessionPort());
        port = *server->sessionPort();
    }

    // A paired client with a running session that has sent its hello.
    std::unique_ptr<testsupport::TestClient> connectClient(bool sendHello = true) {
        auto c = std::make_unique<testsupport::TestClient>();
        c->pairInto(keyFolder);
        c->connect(port);
        const auto result = c->handshake();
        EXPECT_EQ(result, testsupport::TestClient::HandshakeResult::ok);
        if (result != testsupport::TestClient::HandshakeResult::ok) return nullptr;
        c->startSession();
        if (sendHello) c->sendHello();
        return c;
    }

    std::vector<int> counts() const {
        std::lock_guard lock(countMutex_);
        return counts_;
    }
    int endedSessions() const {
        const auto c = counts();
        return static_cast<int>(std::count(c.begin(), c.end(), -1));
    }
    // Nudges the screen until `ended` sessions have reported their end.
    bool waitForEnded(int ended, std::chrono::milliseconds timeout = 8s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (endedSessions() >= ended) return true;
            nudge();
            std::this_thread::sleep_for(30ms);
        }
        return endedSessions() >= ended;
    }

    // The decoded RGB of a picture's pixel (BT.709, limited range, as the stream signals).
    static std::array<double, 3> rgbAt(const testsupport::Picture& p, int x, int y) {
        const double yy = (p.y[static_cast<std::size_t>(y * p.width + x)] - 16.0) * 255.0 / 219.0;
        const std::size_t ci = static_cast<std::size_t>((y / 2) * ((p.width + 1) / 2) + x / 2);
        const double pb = (p.cb[ci] - 128.0) * 255.0 / 224.0;
        const double pr = (p.cr[ci] - 128.0) * 255.0 / 224.0;
        return {yy + 1.5748 * pr, yy - 0.1873 * pb - 0.4681 * pr, yy + 1.8556 * pb};
    }
    // PSNR of the decoded picture against the drawn pattern, over R, G and B.
    double psnrAgainstPattern(const testsupport::Picture& p) const {
        double se = 0;
        std::size_t n = 0;
        for (const auto& r : pattern())
            for (int y = r.y; y < r.y + r.h; ++y)
                for (int x = r.x; x < r.x + r.w; ++x) {
                    const auto rgb = rgbAt(p, x, y);
                    const double want[3] = {double(r.r), double(r.g), double(r.b)};
                    for (int k = 0; k < 3; ++k) {
                        const double got = std::clamp(rgb[static_cast<std::size_t>(k)], 0.0, 255.0);
                        se += (got - want[k]) * (got - want[k]);
                        ++n;
                    }
                }
        const double mse = se / double(n);
        return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    }

    std::unique_ptr<testing::X11Scene> scene;
    testsupport::TempDir tmp_{"nimbrel-e2e"};
    fs::path dir = tmp_.path;
    fs::path keyFolder = dir / "keys";
    std::shared_ptr<core::VirtualClock> virtualClock;
    std::shared_ptr<hostapp::HostServer> server;
    std::vector<hostkit::DisplayDescriptor> displays;
    protocol::PrivateKey hostKey;
    std::uint16_t port = 0;
    std::unique_ptr<testsupport::TestClient> client;

  private:
    // Ends what is still running so that no session outlives its X server.
    void endSessions() {
        const auto c = counts();
        const int open = std::accumulate(c.begin(), c.end(), 0);
        if (open <= 0) return;
        if (client)
            client->send(
                protocol::ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
        if (virtualClock) virtualClock->advance(60s);
        waitForEnded(endedSessions() + open);
    }
    void stopHost() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    testing::XvfbServer xvfb_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    mutable std::mutex countMutex_;
    std::vector<int> counts_;
    std::uint32_t nudgeWindow_ = 0;
    int nudgeColor_ = 0;
};

}  // namespace nimbrel::e2e
