// The program's composition root: the one file that names the Linux backends the host runs on.
// Everything below src/app takes its backend as a parameter; this file builds the real ones and
// hands them down.
#include "app/linux_backends.hpp"

#include <boost/asio/co_spawn.hpp>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "hostapp/file_transfer_receiver.hpp"
#include "hostapp/mac_address.hpp"
#include "hostkit/audio/pulse_audio_capture.hpp"
#include "hostkit/capture_with_system_audio.hpp"
#include "hostkit/clipboard_monitor.hpp"
#include "hostkit/cursor_tracker.hpp"
#include "hostkit/media/ffmpeg_compression_session.hpp"
#include "hostkit/system_display_source.hpp"
#include "hostkit/x11/x11_capture_service.hpp"
#include "hostkit/x11/x11_clipboard.hpp"
#include "hostkit/x11/x11_cursor_source.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "hostkit/x11/x11_event_poster.hpp"
#include "platform/secrets/secret_service.hpp"
#include "platform/settings/paths.hpp"
#include "platform/settings/user_defaults.hpp"
#include "platform/x11/x11_connection.hpp"
#include "platform/x11/x11_permissions.hpp"
#include "platform/x11/x11_probe.hpp"
#include "protocol/keychain_store.hpp"
#include "protocol/paired_device_store.hpp"
#include "shell/headless_banner.hpp"
#include "shell/login_agent_installer.hpp"
#include "transport/lan/dns_sd.hpp"
#include "transport/lan/wake_on_lan.hpp"
#include "transport/wan/ice_relay.hpp"
#include "transport/wan/relay_settings.hpp"

namespace nimbrel::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::shared_ptr<hostkit::InputBackend> linuxInputBackend(std::shared_ptr<core::Clock> clock) {
    return std::make_shared<hostkit::x11::X11EventPoster>(std::move(clock));
}

namespace {

hostkit::media::FfmpegEncoderOptions linuxEncoderOptions(bool allowHardwareEncoder) {
    hostkit::media::FfmpegEncoderOptions options;
    options.allowHardware = allowHardwareEncoder;
    options.calibrateSoftwareHevc = true;
    // Tests and benchmarks pin the codec; the host otherwise picks the best one it can sustain.
    if (const char* forced = std::getenv("NIMBREL_VIDEO_CODEC"); forced && *forced) {
        options.forcedCodec = hostkit::media::videoCodecNamed(forced);
        if (!options.forcedCodec)
            core::log::warn(std::string("[NimbrelHost] NIMBREL_VIDEO_CODEC=") + forced +
                            " is neither hevc nor h264; ignored");
    }
    return options;
}

// How long after start the host waits before it times its screens' encoders.
constexpr auto kEncoderTimingGrace = std::chrono::seconds(2);

// Readies the encoders (software HEVC's timing run) for every screen attached now, as a session
// on it would, on a thread of its own, after the grace above; joined when the handle goes. A
// session that comes before it ends takes H.264 at once, and the timing stands aside until that
// session's first picture is out; one on a screen attached later times its own.
std::shared_ptr<void> prepareEncodersInBackground(std::shared_ptr<core::Clock> clock) {
    return std::make_shared<std::jthread>([clock](std::stop_token stop) {
        std::vector<hostkit::CompressionSettings> screens;
        const auto options = linuxEncoderOptions(true);
        try {
            hostkit::PipelineConfiguration config;
            const double fps =
                platform::UserDefaults::standard().number("nimbrel.captureTargetFPS").value_or(0);
            // As a session reads the setting: absent, zero or negative is the default rate.
            config.targetFPS = (std::isfinite(fps) && fps > 0) ? fps : 60;
            for (const auto& d : hostkit::x11::X11DisplayEnumerator().currentDisplays())
                screens.push_back(hostkit::CapturePipeline::preparedEncoderSettings(config, d));
        } catch (const std::exception&) {
            // No screen to list yet: the first session readies its own encoder.
            return;
        }
        // Seen as running from now on, so a session that comes first takes H.264 at once.
        for (const auto& s : screens) hostkit::media::reserveFfmpegEncoderTiming(s, options);
        struct Unreserve {
            ~Unreserve() { hostkit::media::dropFfmpegEncoderTimingReservations(); }
        } unreserve;
        // A client that was connected before the host (re)started knocks as soon as the port
        // opens: its session starts on quiet cores, and the timing follows.
        {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, kEncoderTimingGrace, [] { return false; });
        }
        for (const auto& s : screens) {
            if (stop.stop_requested()) return;
            hostkit::media::prepareFfmpegEncoder(s, clock, options, stop);
        }
    });
}

}  // namespace

hostkit::PipelineBackends linuxPipelineBackends(std::shared_ptr<core::Clock> clock,
                                                bool allowHardwareEncoder) {
    hostkit::PipelineBackends b;
    b.clock = clock;
    // The screen through X11, system audio through PulseAudio: two services, joined here.
    b.capture = std::make_shared<hostkit::CaptureWithSystemAudio>(
        std::make_shared<hostkit::x11::X11CaptureService>(clock),
        hostkit::audio::pulseAudioFactory(clock));
    const hostkit::media::FfmpegEncoderOptions options = linuxEncoderOptions(allowHardwareEncoder);
    b.encoderFactory = [options, clock](const hostkit::CompressionSettings& s) {
        return hostkit::media::makeFfmpegCompressionSession(s, clock, options);
    };
    b.prepareEncoder = [options, clock](const hostkit::CompressionSettings& s) {
        hostkit::media::prepareFfmpegEncoder(s, clock, options);
    };
    b.holdBackgroundWork = [] { return hostkit::media::holdEncoderTiming(); };
    return b;
}

hostapp::SessionServices linuxSessionServices(std::shared_ptr<core::Clock> clock) {
    hostapp::SessionServices s;
    s.clock = clock;
    s.sendBudget = std::make_shared<transport::SendBudget>(kHostSendBudgetBytes);
    s.makeInjector = [clock](asio::any_io_executor, std::uint32_t displayID) {
        // X round trips wait on the server: on threads of their own, not the sessions'.
        return hostkit::InputInjector::make(hostkit::InputInjector::sharedInputExecutor(),
                                            displayID, {std::chrono::seconds(2)},
                                            linuxInputBackend(clock), clock);
    };
    // One clipboard connection for every session: the item is read from its owner once however
    // many sessions ask for it, and what a client pasted stays on the desktop when its session
    // ends. A connection the X server dropped is replaced for the next session.
    struct SharedClipboard {
        std::mutex mutex;
        std::shared_ptr<hostkit::x11::X11Clipboard> board;
    };
    auto clipboard = std::make_shared<SharedClipboard>();
    s.makeClipboardMonitor = [clock, clipboard](asio::any_io_executor ex) {
        std::shared_ptr<hostkit::x11::X11Clipboard> board;
        {
            std::lock_guard lock(clipboard->mutex);
            if (!clipboard->board || !clipboard->board->connected())
                clipboard->board = std::make_shared<hostkit::x11::X11Clipboard>(clock);
            board = clipboard->board;
        }
        return hostkit::ClipboardMonitor::make(ex, std::move(board), clock);
    };
    s.makeFileReceiver = [](asio::any_io_executor ex) {
        return hostapp::FileTransferReceiver::create(ex);
    };
    s.makeDisplaySource = [clock] {
        return std::make_unique<hostkit::SystemDisplaySource>(
            std::make_shared<hostkit::x11::X11DisplayEnumerator>(),
            std::make_unique<hostkit::x11::X11ReconfigWatcher>(clock));
    };
    s.makeCursorTracker = [clock](asio::any_io_executor ex) {
        return hostkit::CursorTracker::make(ex, std::make_shared<hostkit::x11::X11CursorSource>(),
                                            clock);
    };
    s.makePipeline = [clock](asio::any_io_executor ex,
                             const hostkit::PipelineConfiguration& config) {
        return hostkit::CapturePipeline::make(ex, config, linuxPipelineBackends(clock));
    };
    s.identity = [] { return hostapp::HostIdentity::current(); };
    s.getenv = [](const char* name) { return hostapp::hostIdentityEnvironment().getenv(name); };
    s.accessibilityTrusted = [] { return platform::x11::inputInjectionTrusted(); };
    s.macAddress = [] { return hostapp::primaryMACAddress(); };
    s.wakeOnLAN = [](asio::any_io_executor ex, std::string mac) {
        asio::co_spawn(
            ex, transport::lan::WakeOnLAN::send(std::move(mac)), [](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    core::log::warn(std::string("[NimbrelHost] wake-on-LAN failed: ") + ex.what());
                } catch (...) {
                }
            });
    };
    s.hostScreenFrame = [](std::uint32_t displayID) {
        try {
            auto monitors = hostkit::x11::listMonitors({});
            for (const auto& m : monitors)
                if (m.id == displayID)
                    return hostkit::Rect{double(m.x), double(m.y), double(m.width),
                                         double(m.height)};
            if (!monitors.empty()) {
                const auto& m = monitors.front();
                return hostkit::Rect{double(m.x), double(m.y), double(m.width), double(m.height)};
            }
        } catch (const std::exception&) {
        }
        return hostkit::Rect{};
    };
    s.currentDisplays = [] { return hostkit::x11::X11DisplayEnumerator().currentDisplays(); };
    s.displayServerReachable = [] {
        try {
            platform::x11::Connection probe({});
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    s.targetFPS = [] {
        return platform::UserDefaults::standard().number("nimbrel.captureTargetFPS").value_or(0);
    };
    s.captureSystemAudio = [] {
        return platform::UserDefaults::standard()
            .boolean("nimbrel.captureSystemAudio")
            .value_or(false);
    };
    return s;
}

hostapp::HostServer::Options linuxHostServerOptions(std::shared_ptr<core::Clock> clock) {
    hostapp::HostServer::Options o;
    o.clock = clock;
    o.services = linuxSessionServices(clock);
    o.dnsSd = transport::lan::DnsSd::system();
    return o;
}

namespace {

bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && std::string_view(type) == "wayland") return true;
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    return wl && *wl;
}

class X11PermissionProbe : public shell::PermissionProbe {
  public:
    bool granted(shell::Permission p) override {
        if (p == shell::Permission::screenRecording) {
            // Under Wayland an X server (XWayland) answers, but it shows no one's desktop.
            if (waylandSession()) return false;
            return platform::x11::screenCapturePreflight();
        }
        return platform::x11::inputInjectionTrusted();
    }

    std::optional<std::string> help(shell::Permission p) override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display)
            return std::string(
                "No X display: DISPLAY is not set. Quorrel Host must run inside a logged-in X11 "
                "session to capture the screen and inject input.");
        if (p == shell::Permission::screenRecording && waylandSession())
            return std::string(
                "This is a Wayland session. Quorrel Host captures the screen through X11 only; log "
                "in to an X11 (Xorg) session instead.");
        platform::x11::ShortConnection x;
        if (!x.ok())
            return "The X display " + std::string(display) +
                   " cannot be reached. Check that the session is running and that this user may "
                   "connect to it (XAUTHORITY).";
        if (p == shell::Permission::accessibility && !platform::x11::inputInjectionTrusted())
            return std::string(
                "The X server does not offer the XTEST extension, which Quorrel Host needs to "
                "inject keyboard and mouse events. Enable XTEST in the X server's configuration.");
        if (p == shell::Permission::screenRecording && !platform::x11::screenCapturePreflight())
            return std::string(
                "The X server refused to read the screen. Check the X server's access control "
                "(xhost, XAUTHORITY).");
        return std::nullopt;
    }
};

class X11ScreenSource : public shell::ScreenSource {
  public:
    std::vector<shell::ScreenInfo> screens() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return {};
        std::vector<shell::ScreenInfo> out;
        try {
            for (const auto& d : hostkit::x11::X11DisplayEnumerator().currentDisplays())
                out.push_back({d.id, d.name, d.pixelSize.width, d.pixelSize.height, 1.0});
        } catch (const std::exception&) {
            return {};  // no X server answering: no screen
        }
        return out;
    }
    std::uint32_t mainDisplayID() override { return 0; }
};

class LinuxIdentityProbe : public shell::IdentityProbe {
  public:
    hostapp::HostIdentity current() override { return hostapp::HostIdentity::current(); }
    std::optional<fs::path> signedCopyURL(const hostapp::HostIdentity& identity) override {
        const auto bundle = hostapp::mainBundle();
        if (identity.kind == hostapp::HostIdentity::Kind::stableApp) return bundle.bundleURL;
        return hostapp::HostIdentity::signedCopy(bundle.executableURL,
                                                 hostapp::kHostBundleIdentifier);
    }
    bool relaunchFromSignedCopy(const std::vector<std::string>& arguments) override {
        return hostapp::HostIdentity::relaunchFromSignedCopy(hostapp::kHostBundleIdentifier,
                                                             arguments);
    }
};

class FileKeyStore : public shell::KeyStore {
  public:
    explicit FileKeyStore(std::shared_ptr<platform::SecretStore> secrets)
        : secrets_(std::move(secrets)) {}
    protocol::PrivateKey loadOrGenerate() override {
        return protocol::KeychainStore::loadOrGenerate(protocol::KeychainStore::kHostStaticLabel);
    }
    void savePeer(const protocol::PublicKey& key, const std::string& label) override {
        protocol::KeychainStore::savePeer(key, label);
    }
    void deletePeer(const std::string& label) override {
        protocol::KeychainStore::deletePeer(label, protocol::KeychainStore::productFolder(),
                                            secrets_.get());
    }

  private:
    // Where other builds kept peer keys: deleting a peer clears its item there too.
    std::shared_ptr<platform::SecretStore> secrets_;
};

class SharedPairedDevices : public shell::PairedDeviceList {
  public:
    std::vector<protocol::PairedDevice> load() override {
        return protocol::PairedDeviceStore::shared().load();
    }
    void upsert(const protocol::PairedDevice& d) override {
        protocol::PairedDeviceStore::shared().upsert(d);
    }
    void remove(const std::string& fp) override {
        protocol::PairedDeviceStore::shared().remove(fp);
    }
};

// The relay host the user set ("nimbrel.relayHost"); empty: the host is on the local network only.
class StoredRelaySettings : public shell::RelaySettingsSource {
  public:
    std::string relayHost() override { return transport::wan::NimbrelRelaySettings::relayHost(); }
};

}  // namespace

shell::HostStateServices linuxHostStateServices(std::shared_ptr<shell::Executor> mainThread,
                                                bool pairRequested) {
    auto runtime = std::make_shared<shell::IoRuntime>(shell::defaultIoThreads());
    const auto clock = core::Clock::system();
    shell::HostStateServices s;
    s.clock = clock;
    s.mainThread = mainThread;
    s.background = shell::makeAsioExecutor(runtime->executor(), runtime);
    s.pollTimer = shell::makeClockPollTimer(clock, runtime->executor(), mainThread, runtime);
    s.settings = std::shared_ptr<platform::UserDefaults>(&platform::UserDefaults::standard(),
                                                         [](platform::UserDefaults*) {});
    s.permissions = std::make_shared<X11PermissionProbe>();
    s.screens = std::make_shared<X11ScreenSource>();
    s.identity = std::make_shared<LinuxIdentityProbe>();
    s.keys =
        std::make_shared<FileKeyStore>(std::make_shared<platform::secrets::SecretServiceStore>());
    s.pairedDevices = std::make_shared<SharedPairedDevices>();
    // The WAN listener reads the relay setting itself and stays idle while it names no relay.
    hostapp::HostServer::Options serverOptions = linuxHostServerOptions(clock);
    serverOptions.wan = transport::wan::WANHostListener::Config{};
    serverOptions.wan->clock = clock;
    serverOptions.wan->ice.clock = clock;
    serverOptions.wan->ice.relayFactory =
        transport::wan::turnRelayFactory(runtime->executor(), clock);
    // The first session of a screen size would otherwise wait for the encoder's timing run.
    auto encoderTiming = prepareEncodersInBackground(clock);
    s.servers = shell::makeHostServerFactory(
        runtime->executor(), std::move(serverOptions),
        [runtime, encoderTiming = std::move(encoderTiming)] { runtime->shutdown(); });
    s.loginAgent = std::make_shared<shell::LaunchAgentInstaller>();
    s.banner = std::make_shared<shell::HeadlessPairingBanner>();
    s.relay = std::make_shared<StoredRelaySettings>();
    s.machineName = [] { return shell::machineName(); };
    s.defaultFileTransferDestination = platform::downloadFolder();
    s.pairRequested = pairRequested;
    return s;
}

hostapp::DiagnosisServices linuxDiagnosisServices() {
    hostapp::DiagnosisServices d;
    d.displays = [] {
        std::vector<hostapp::DiagnosisServices::Display> out;
        for (const auto& m : hostkit::x11::listMonitors({}))
            out.push_back({m.id, m.x, m.y, m.width, m.height});
        return out;
    };
    d.grabScreen = [](int x, int y, int width, int height) {
        const auto image = platform::x11::grabRootImage(x, y, width, height);
        return hostapp::DiagnosisServices::ScreenImage{image.error, image.width, image.height};
    };
    d.screenCapturePreflight = [] { return platform::x11::screenCapturePreflight(); };
    d.inputInjectionTrusted = [] { return platform::x11::inputInjectionTrusted(); };
    d.pointerLocation = []() -> std::optional<hostkit::Point> {
        const auto p = platform::x11::pointerLocation();
        if (!p) return std::nullopt;
        return hostkit::Point{p->x, p->y};
    };
    d.warpPointer = [](int x, int y) { platform::x11::warpPointer(x, y); };
    d.clock = core::Clock::system();
    d.inputBackend = [clock = d.clock] { return linuxInputBackend(clock); };
    return d;
}

void configureLogging() {
    core::log::useFileWithoutSyslog({platform::stateHome() / "nimbrel" / "nimbrel.log"});
}

bool displayAvailable() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    return platform::x11::ShortConnection().ok();
}

}  // namespace nimbrel::app
