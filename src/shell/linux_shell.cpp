/*
 * Implements the shell's service interfaces on X11, environment variables, the process-wide stores
 * and Boost.Asio, and bundles them into a HostStateServices. makeLinuxServices() starts a pool of
 * io threads that runs the background executor, the poll timer's clock and the servers; timer
 * ticks cross from there to the main-thread executor. The executor, the timer and the server
 * factory's shutdown callback share ownership of the pool, so it lives as long as one of them
 * needs it. Shutting the factory down stops the pool for all three.
 */
#include "shell/linux_shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/task.hpp"
#include "hostapp/host_server.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "platform/settings/paths.hpp"
#include "platform/x11/x11_connection.hpp"
#include "platform/x11/x11_permissions.hpp"
#include "protocol/keychain_store.hpp"
#include "shell/headless_banner.hpp"
#include "shell/login_agent_installer.hpp"
#include "transport/wan/ice_relay.hpp"
#include "transport/wan/relay_settings.hpp"

namespace nimbrel::shell {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The value of a KEY=VALUE line in the shell-like syntax of /etc/machine-info.
std::string unquote(std::string_view v) {
    // Quotes are dropped and may open and close anywhere in the value. In single quotes everything
    // is literal; elsewhere a backslash makes the next character literal, whatever it is, and one
    // at the very end is kept. So "Anna's \"PC\"" becomes Anna's "PC": the apostrophe is plain
    // text because a double quote is open. A quote left open is no error.
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out.push_back(c);
        } else if (c == '\\' && i + 1 < v.size()) {
            out.push_back(v[++i]);
        } else if (quote == '"' && c == '"') {
            quote = 0;
        } else if (!quote && (c == '"' || c == '\'')) {
            quote = c;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// The first non-empty PRETTY_HOSTNAME wins; an empty one does not end the search. A file that
// cannot be opened yields no lines, so the system's host name is used, and a fixed name if that is
// missing too.
std::string machineName(const fs::path& machineInfo) {
    std::ifstream in(machineInfo);
    std::string line;
    while (std::getline(in, line)) {
        static constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = unquote(std::string_view(line).substr(key.size()));
        if (!v.empty()) return v;
    }
    // The array is zeroed and one byte is kept back from gethostname, so the name is terminated
    // even if it was cut to fit.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "Quorrel Host";
    return name;
}

fs::path downloadFolder() {
    return platform::downloadFolder();
}

namespace {

// Queues work and never runs it inside post(). An Asio executor does not own its context, so
// either keepAlive holds the context or the caller must keep it alive.
class AsioExecutor : public Executor {
  public:
    explicit AsioExecutor(asio::any_io_executor ex, std::shared_ptr<void> keepAlive = {})
        : ex_(std::move(ex)), keepAlive_(std::move(keepAlive)) {}
    void post(std::function<void()> fn) override { asio::post(ex_, std::move(fn)); }

  private:
    asio::any_io_executor ex_;
    std::shared_ptr<void> keepAlive_;  // what runs ex_
};

// Sleeps on the io threads but runs the tick on the main thread. A small State, shared by the
// coroutine and the posted functions, joins the two, so a function still queued when the timer is
// gone has something valid to look at. start(), stop() and destruction belong on the main thread,
// because State::stopped is a plain bool that the posted functions read there.
class ClockPollTimer : public PollTimer {
  public:
    ClockPollTimer(std::shared_ptr<core::Clock> clock, asio::any_io_executor ex,
                   std::shared_ptr<Executor> main, std::shared_ptr<void> keepAlive = {})
        : keepAlive_(std::move(keepAlive)),
          clock_(std::move(clock)),
          strand_(asio::make_strand(ex)),
          main_(std::move(main)) {}
    ~ClockPollTimer() override { stop(); }

    void start(core::Duration interval, std::function<void()> tick) override {
        // Each run gets its own State. A tick the previous run had already queued still sees that
        // run's stopped flag and does nothing, even though a new run has begun.
        stop();
        auto state = std::make_shared<State>();
        state->tick = std::move(tick);
        state_ = state;
        // loop() is static and takes its arguments by value, so the coroutine keeps its own
        // references and never reaches into the timer object.
        task_ = core::Task::spawn(
            strand_, loop(clock_, interval, state, main_), [](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const boost::system::system_error& se) {
                    // Cancellation by stop() is the normal end of a poll and is not logged.
                    if (se.code() == asio::error::operation_aborted) return;
                    core::log::error(std::string("[HostState] poll ended: ") + se.what());
                } catch (const std::exception& ex) {
                    core::log::error(std::string("[HostState] poll ended: ") + ex.what());
                }
            });
    }

    void stop() override {
        if (state_) state_->stopped = true;  // the main thread's flag: no tick after this
        state_.reset();
        // Cancelling ends the sleeping loop, but cannot call back a tick that is already queued;
        // the flag above covers that one.
        task_.cancel();
    }

  private:
    struct State {
        std::function<void()> tick;
        bool stopped = false;              // main thread only
        std::atomic<bool> pending{false};  // one tick waits on the main thread at most
    };

    static asio::awaitable<void> loop(std::shared_ptr<core::Clock> clock, core::Duration interval,
                                      std::shared_ptr<State> state,
                                      std::shared_ptr<Executor> main) {
        for (;;) {
            // The sleep comes first, so the first tick is due one interval after start(), not at
            // once.
            co_await core::sleepFor(*clock, interval);
            // With a 1 s interval and a main thread busy from 0.5 s to 3.5 s, the tick queued at 1
            // s waits, those at 2 s and 3 s are skipped, and one runs at 3.5 s instead of three in
            // a row.
            if (state->pending.exchange(true)) continue;  // a busy main thread skips a tick
            main->post([state] {
                // Cleared before the tick runs, so a tick that takes longer than the interval can
                // have one successor queued behind it.
                state->pending.store(false);
                if (!state->stopped) state->tick();
            });
        }
    }

    std::shared_ptr<void> keepAlive_;  // what runs the strand: destroyed last
    std::shared_ptr<core::Clock> clock_;
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Executor> main_;
    std::shared_ptr<State> state_;
    core::Task task_;
};

// Either sign is enough: a non-empty WAYLAND_DISPLAY counts even when XDG_SESSION_TYPE names
// something else.
bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && std::string_view(type) == "wayland") return true;
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    return wl && *wl;
}

// Each call asks the X server again, so a change in the session shows at the next poll. Any
// permission other than screenRecording is answered as input injection, which is not refused under
// Wayland here.
class X11PermissionProbe : public PermissionProbe {
  public:
    bool granted(Permission p) override {
        if (p == Permission::screenRecording) {
            // Under Wayland an X server (XWayland) answers, but it shows no one's desktop.
            if (waylandSession()) return false;
            return platform::x11::screenCapturePreflight();
        }
        return platform::x11::inputInjectionTrusted();
    }

    // Tests run from the most basic cause to the most specific, and the first that fails gives the
    // text. Moving the XTEST or capture test ahead of the connection test would blame the wrong
    // thing when no server can be reached. nullopt means that no obstacle was found.
    std::optional<std::string> help(Permission p) override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display)
            return std::string(
                "No X display: DISPLAY is not set. Quorrel Host must run inside a logged-in X11 "
                "session to capture the screen and inject input.");
        if (p == Permission::screenRecording && waylandSession())
            return std::string(
                "This is a Wayland session. Quorrel Host captures the screen through X11 only; log "
                "in to an X11 (Xorg) session instead.");
        platform::x11::ShortConnection x;
        if (!x.ok())
            return "The X display " + std::string(display) +
                   " cannot be reached. Check that the session is running and that this user may "
                   "connect to it (XAUTHORITY).";
        if (p == Permission::accessibility && !platform::x11::inputInjectionTrusted())
            return std::string(
                "The X server does not offer the XTEST extension, which Quorrel Host needs to "
                "inject keyboard and mouse events. Enable XTEST in the X server's configuration.");
        if (p == Permission::screenRecording && !platform::x11::screenCapturePreflight())
            return std::string(
                "The X server refused to read the screen. Check the X server's access control "
                "(xhost, XAUTHORITY).");
        return std::nullopt;
    }
};

// Having no display is an ordinary state here: an unset DISPLAY and a failing enumeration both
// give an empty list, never an exception or a partly filled list.
class X11ScreenSource : public ScreenSource {
  public:
    std::vector<ScreenInfo> screens() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return {};
        std::vector<ScreenInfo> out;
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

class LinuxIdentityProbe : public IdentityProbe {
  public:
    hostapp::HostIdentity current() override { return hostapp::HostIdentity::current(); }
    std::optional<fs::path> signedCopyURL(const hostapp::HostIdentity& identity) override {
        const auto bundle = hostapp::mainBundle();
        // A stable app is already the copy to use, so its own bundle is returned; for other kinds
        // a signed copy is looked up from the running executable.
        if (identity.kind == hostapp::HostIdentity::Kind::stableApp) return bundle.bundleURL;
        return hostapp::HostIdentity::signedCopy(bundle.executableURL,
                                                 hostapp::kHostBundleIdentifier);
    }
    bool relaunchFromSignedCopy(const std::vector<std::string>& arguments) override {
        return hostapp::HostIdentity::relaunchFromSignedCopy(hostapp::kHostBundleIdentifier, arguments);
    }
};

class FileKeyStore : public KeyStore {
  public:
    protocol::PrivateKey loadOrGenerate() override {
        return protocol::KeychainStore::loadOrGenerate(protocol::KeychainStore::kHostStaticLabel);
    }
    void savePeer(const protocol::PublicKey& key, const std::string& label) override {
        protocol::KeychainStore::savePeer(key, label);
    }
    void deletePeer(const std::string& label) override {
        protocol::KeychainStore::deletePeer(label);
    }
};

class SharedPairedDevices : public PairedDeviceList {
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
class StoredRelaySettings : public RelaySettingsSource {
  public:
    std::string relayHost() override { return transport::wan::NimbrelRelaySettings::relayHost(); }
};

// The io threads every server of this process runs on.
class IoRuntime {
  public:
    // The work guard keeps run() from returning while nothing is queued; without it the threads
    // would end before the first job arrived. They start in the constructor's body, when all
    // members, including those declared after pool_, exist.
    explicit IoRuntime(unsigned threads) : work_(asio::make_work_guard(io_)) {
        for (unsigned i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
    }
    ~IoRuntime() { shutdown(); }
    asio::any_io_executor executor() { return io_.get_executor(); }
    // io_.stop() lets handlers in progress finish but leaves queued ones unrun, and later posts to
    // executor() are accepted without ever running. Whatever still needs the pool must therefore
    // be finished before this.
    void shutdown() {
        std::lock_guard lock(mutex_);
        work_.reset();
        io_.stop();
        for (auto& t : pool_)
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        pool_.clear();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> pool_;
    std::mutex mutex_;
};

}  // namespace

// The real server behind the model's interface.
class HostServerAdapter : public ShellServer {
  public:
    explicit HostServerAdapter(std::shared_ptr<hostapp::HostServer> s) : server_(std::move(s)) {}
    ~HostServerAdapter() override { stop(); }
    const std::string& fingerprint() const override { return server_->fingerprint(); }
    void start(const std::string& machineName, std::vector<hostkit::DisplayDescriptor> displays,
               OnSessionCount onCount, OnPairingComplete onPairing) override {
        server_->start(machineName, std::move(displays), std::move(onCount), std::move(onPairing));
    }
    void setPairingApprover(transport::lan::PairingApprover approver) override {
        server_->setPairingApprover(std::move(approver));
    }
    void armPairing() override { server_->armPairing(); }
    void disarmPairing() override { server_->disarmPairing(); }
    void setAccepting(bool accepting) override { server_->setAccepting(accepting); }
    void endSessionsOf(const std::string& fp) override { server_->endSessionsOf(fp); }
    void observeRelayStatus(std::function<void(RelayRegistrationStatus)> handler) override {
        server_->observeRelayStatus(std::move(handler));
    }
    void refreshWANListener() override { server_->refreshWANListener(); }
    std::optional<std::uint16_t> sessionPort() const override { return server_->sessionPort(); }
    std::optional<std::uint16_t> pairingPort() const override { return server_->pairingPort(); }
    // Runs once: the destructor calls it again, and the flag is set before the server is touched.
    // Sessions get up to ten seconds to end, so this call, or destroying an adapter not yet
    // stopped, can block that long; after that it logs a warning and goes on. The flag is a plain
    // bool, so calls must not overlap.
    void stop() override {
        if (stopped_) return;
        stopped_ = true;
        server_->stop();
        if (!server_->waitForSessions(std::chrono::seconds(10)))
            core::log::warn("[HostState] sessions still running at exit");
    }

  private:
    std::shared_ptr<hostapp::HostServer> server_;
    bool stopped_ = false;
};

namespace {

// Each make() creates a separate server from the same executor and a copy of the same options;
// only the key differs. shutdown() does not stop those servers, it only runs the callback.
class HostServerFactory : public ServerFactory {
  public:
    HostServerFactory(asio::any_io_executor ex, hostapp::HostServer::Options options,
                      std::function<void()> onShutdown)
        : ex_(std::move(ex)), options_(std::move(options)), onShutdown_(std::move(onShutdown)) {}
    std::shared_ptr<ShellServer> make(const protocol::PrivateKey& key) override {
        return std::make_shared<HostServerAdapter>(hostapp::HostServer::create(ex_, key, options_));
    }
    void shutdown() override {
        if (auto f = std::move(onShutdown_)) f();
    }

  private:
    asio::any_io_executor ex_;
    hostapp::HostServer::Options options_;
    std::function<void()> onShutdown_;
};

}  // namespace

std::shared_ptr<ServerFactory> makeHostServerFactory(asio::any_io_executor ex,
                                                     hostapp::HostServer::Options options,
                                                     std::function<void()> onShutdown) {
    return std::make_shared<HostServerFactory>(std::move(ex), std::move(options),
                                               std::move(onShutdown));
}

// Passes no keepAlive, unlike makeLinuxServices(), so the caller must keep the context behind
// timerExecutor alive and running as long as the timer is used.
std::shared_ptr<PollTimer> makeClockPollTimer(std::shared_ptr<core::Clock> clock,
                                              asio::any_io_executor timerExecutor,
                                              std::shared_ptr<Executor> mainThread) {
    return std::make_shared<ClockPollTimer>(std::move(clock), std::move(timerExecutor),
                                            std::move(mainThread));
}

std::shared_ptr<Executor> makeAsioExecutor(asio::any_io_executor ex) {
    return std::make_shared<AsioExecutor>(std::move(ex));
}

std::shared_ptr<PermissionProbe> makeX11PermissionProbe() {
    return std::make_shared<X11PermissionProbe>();
}

std::shared_ptr<ScreenSource> makeX11ScreenSource() {
    return std::make_shared<X11ScreenSource>();
}

// The io threads are already running when this returns, while the poll timer stays idle until its
// start(). The caller supplies and drives mainThread; no thread is made for it here.
HostStateServices makeLinuxServices(std::shared_ptr<Executor> mainThread,
                                    LinuxShellOptions options) {
    // An ioThreads of 0 means choose: 16 cores give 4 threads, 3 give 3, and 1 gives 2.
    // hardware_concurrency() may return 0 when it does not know, which also ends at 2.
    const unsigned threads = options.ioThreads
                                 ? options.ioThreads
                                 : std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    auto runtime = std::make_shared<IoRuntime>(threads);
    const auto clock = core::Clock::system();
    HostStateServices s;
    s.clock = clock;
    s.mainThread = mainThread;
    s.background = std::make_shared<AsioExecutor>(runtime->executor(), runtime);
    s.pollTimer = std::make_shared<ClockPollTimer>(clock, runtime->executor(),
                                                   mainThread, runtime);
    // The empty deleter matters: standard() hands out a reference to an object this code does not
    // own, so the shared_ptr must never delete it.
    s.settings = std::shared_ptr<platform::UserDefaults>(&platform::UserDefaults::standard(),
                                                         [](platform::UserDefaults*) {});
    s.permissions = makeX11PermissionProbe();
    s.screens = makeX11ScreenSource();
    s.identity = std::make_shared<LinuxIdentityProbe>();
    s.keys = std::make_shared<FileKeyStore>();
    s.pairedDevices = std::make_shared<SharedPairedDevices>();
    // The WAN listener reads the relay setting itself and stays idle while it names no relay.
    hostapp::HostServer::Options serverOptions;
    // The same clock goes into the server, WAN and ICE options and the relay factory, so all of
    // them measure time alike.
    serverOptions.clock = clock;
    serverOptions.wan = transport::wan::WANHostListener::Config{};
    serverOptions.wan->clock = clock;
    serverOptions.wan->ice.clock = clock;
    serverOptions.wan->ice.relayFactory = transport::wan::turnRelayFactory(runtime->executor(), clock);
    // The callback holds the pool as well as stopping it. Call the factory's shutdown() last:
    // background jobs and poll ticks depend on the same threads and no longer run afterwards.
    s.servers = makeHostServerFactory(runtime->executor(), std::move(serverOptions),
                                      [runtime] { runtime->shutdown(); });
    s.loginAgent = std::make_shared<LaunchAgentInstaller>();
    s.banner = std::make_shared<HeadlessPairingBanner>();
    s.relay = std::make_shared<StoredRelaySettings>();
    // Looked up at each call, so a changed machine name is picked up, whereas the download folder
    // below is fixed once here.
    s.machineName = [] { return machineName(); };
    s.defaultFileTransferDestination = platform::downloadFolder();
    s.pairRequested = options.pairRequested;
    return s;
}

}  // namespace nimbrel::shell
