// The real host program when its files and locks meet odd conditions: a FIFO where the handshake
// replay memory lives, a home it cannot write to, a full disk while it makes its key, and a
// second start of the user's host on another display or on none. A read-only home and a full
// disk are made in a private mount namespace (root and unshare); without one the full disk is
// skipped, and the read-only home is made of folders without write permission (not for root).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/host_terminal.hpp"
#include "support/process_ports.hpp"
#include "transport/lan/handshake_datagrams.hpp"
// Last: it brings Xlib, whose macros must come after every other header.
#include "e2e/host_fixture.hpp"

using namespace nimbrel;
using namespace nimbrel::e2e;
using nimbrel::testing::ChildProcess;
using nimbrel::testing::Environment;
using testsupport::HostProcessTerminal;
using testsupport::occurrences;
using testsupport::TestClient;

namespace {

// The exit status when the process ended with a status of its own.
std::optional<int> exitCode(const std::optional<int>& status) {
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
}

// Standard error of a short-lived process: a pipe read once the process has ended.
class ErrorPipe {
  public:
    ErrorPipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~ErrorPipe() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    int writeEnd() const { return fds_[1]; }
    // Everything written, once the writer has ended.
    std::string text() {
        if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
        std::string out;
        char buf[1024];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

  private:
    int fds_[2];
};

class HostFilesE2E : public HostFixture {
  protected:
    fs::path home = dir / "home";
    fs::path exe = NIMBREL_HOST_EXE;

    fs::path productFolder() const {
        return home / "data" / std::string(protocol::KeychainStore::kProductFolderName);
    }

    // This test's home and XDG folders; `changes` replace or add variables.
    Environment environment(const Environment& changes = {}) const {
        Environment env = nimbrel::testing::privateHomeEnvironment(home);
        env.emplace_back("NIMBREL_ALLOW_UNSIGNED", "1");
        for (const auto& [k, v] : changes) {
            bool replaced = false;
            for (auto& [ek, ev] : env)
                if (ek == k) {
                    ev = v;
                    replaced = true;
                }
            if (!replaced) env.emplace_back(k, v);
        }
        return env;
    }

    static bool canMakeMountNamespaces() {
        return ::geteuid() == 0 &&
               std::system("unshare --mount --propagation private true >/dev/null 2>&1") == 0;
    }

    // `argv` run in a mount namespace of its own after the shell commands `setup` (which see
    // `folder` as "$0"); unshare and sh exec in place, so the pid is the host's.
    static std::vector<std::string> inMountNamespace(const std::string& setup,
                                                     const fs::path& folder,
                                                     std::vector<std::string> argv) {
        std::vector<std::string> out{
            "unshare", "--mount", "--propagation",           "private",
            "sh",      "-c",      setup + " && exec \"$@\"", folder.string()};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    // A start that is expected to find the user's host running: its exit status (nothing while
    // it still runs after 10 s) and what it said on standard error.
    std::pair<std::optional<int>, std::string> secondStart(const fs::path& program,
                                                           const Environment& env,
                                                           std::vector<std::string> args = {}) {
        args.insert(args.begin(), program.string());
        ChildProcess second;
        ErrorPipe said;
        second.start(args, -1, env, said.writeEnd());
        const auto status = second.waitFor(10s);
        if (!status) return {std::nullopt, ""};
        return {exitCode(status), said.text()};
    }

    // Whether a mapped top-level window of this title is on the test's display.
    bool windowShown(const std::string& title) const {
        Display* dpy = XOpenDisplay(display().c_str());
        if (!dpy) return false;
        bool found = false;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) {
                XWindowAttributes a{};
                char* name = nullptr;
                if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable &&
                    XFetchName(dpy, children[i], &name) && name)
                    found = title == name;
                if (name) XFree(name);
            }
            if (children) XFree(children);
        }
        XCloseDisplay(dpy);
        return found;
    }
    bool waitForWindow(const std::string& title) const {
        for (int i = 0; i < 100; ++i) {
            if (windowShown(title)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

}  // namespace

// A FIFO where the replay memory lives made the host open it for writing under the guard's lock
// at the first handshake, and wait there for a reader for ever: no handshake completed and
// SIGTERM could not end the host. Now the memory stays in the process and the log says so once.
TEST_F(HostFilesE2E, AFifoWhereTheReplayMemoryLivesNeitherHangsHandshakesNorTheExit) {
    const fs::path memory = productFolder() / transport::lan::Noise1ReplayGuard::kFileName;
    fs::create_directories(productFolder());
    ASSERT_EQ(::mkfifo(memory.c_str(), 0600), 0);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<TestClient>());
        clients.back()->pairInto(productFolder());
    }
    HostProcessTerminal terminal;
    ChildProcess host;
    host.start({exe.string(), "--headless"}, -1, environment(), terminal.slave());
    terminal.closeSlave();
    const auto port = testsupport::waitForUdpPort(host.pid(), 5s);
    ASSERT_TRUE(port) << "the host opened no session port";
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i]->connect(*port);
        EXPECT_EQ(clients[i]->handshake(3s), TestClient::HandshakeResult::ok) << "handshake " << i;
    }
    const auto stopAsked = std::chrono::steady_clock::now();
    const auto status = host.terminate(15s);
    ASSERT_TRUE(status) << "SIGTERM did not end the host";
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 5s);
    EXPECT_EQ(exitCode(status), 0);
    const std::string log = terminal.finish();
    EXPECT_EQ(occurrences(log, "is not a regular file"), 1u) << log;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(memory))) << "left as it was";
}

// A home that cannot be written to: the lock file could not be created for writing, the host ran
// unguarded and a second one started on the same key. Now the lock is taken on the lock file an
// earlier run left (opened for reading), or in a runtime folder outside the home. The home is a
// read-only bind mount of itself; where no mount namespace can be made, a user other than root
// gets folders without write permission instead (for root they would change nothing).
TEST_F(HostFilesE2E, OnAHomeItCannotWriteToTheInstanceLockIsStillTaken) {
    const bool mount = canMakeMountNamespaces();
    if (!mount && ::geteuid() == 0) GTEST_SKIP() << "root without unshare: no read-only home";
    {
        // A first run, on a writable home, makes the key (and leaves its lock files).
        ChildProcess first;
        first.start({exe.string(), "--headless"}, -1, environment());
        ASSERT_TRUE(testsupport::waitForUdpPort(first.pid(), 5s));
        ASSERT_EQ(exitCode(first.terminate(15s)), 0);
    }
    const fs::path outsideRuntime = dir / "run";
    fs::create_directories(outsideRuntime);
    fs::permissions(outsideRuntime, fs::perms::owner_all, fs::perm_options::replace);
    struct Case {
        const char* what;
        bool lockFilesLeft;
        bool runtimeOutsideHome;
    };
    const Case cases[] = {
        {"lock files from the earlier run; the runtime folder is read-only too", true, false},
        {"no lock file in the home; a writable runtime folder elsewhere", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.lockFilesLeft) {
            fs::remove(productFolder() / "nimbrel-host.lock");
            fs::remove(home / "runtime" / "nimbrel-host.lock");
        }
        const Environment env = c.runtimeOutsideHome
                                    ? environment({{"XDG_RUNTIME_DIR", outsideRuntime.string()}})
                                    : environment();
        std::vector<std::string> argv{exe.string(), "--headless"};
        // The folders a host writes to, made read-only for the user when no mount can be.
        const std::vector<fs::path> readOnly{home, home / "runtime", home / "data",
                                             productFolder()};
        if (mount)
            argv = inMountNamespace(R"(mount --bind "$0" "$0" && mount -o remount,bind,ro "$0")",
                                    home, argv);
        else
            for (const auto& f : readOnly)
                fs::permissions(f, fs::perms::owner_write, fs::perm_options::remove);
        ChildProcess serving;
        serving.start(argv, -1, env);
        const bool served = testsupport::waitForUdpPort(serving.pid(), 5s).has_value();
        const auto [second, said] =
            secondStart(argv.front(), env, std::vector<std::string>(argv.begin() + 1, argv.end()));
        const bool stillServing = serving.running();
        const auto status = serving.terminate(15s);
        for (const auto& f : readOnly)
            fs::permissions(f, fs::perms::owner_write, fs::perm_options::add);
        ASSERT_TRUE(served) << "the first host serves";
        ASSERT_TRUE(second) << "a second host runs beside the first on the same key";
        EXPECT_EQ(second, 1);
        EXPECT_NE(said.find("already running"), std::string::npos) << said;
        EXPECT_TRUE(stillServing);
        EXPECT_EQ(exitCode(status), 0);
    }
}

// A disk with no room while the host makes its key (a tiny tmpfs, filled): every try failed the
// same way, but the text named another temporary file each time, so the same error was logged
// every 3 s for ever. Now one line, and the tries come ever less often.
TEST_F(HostFilesE2E, AFullDiskWhileTheKeyIsMadeIsLoggedOnce) {
    if (!canMakeMountNamespaces()) GTEST_SKIP() << "needs root and unshare for a tmpfs";
    const fs::path data = dir / "full";
    fs::create_directories(data);
    const auto argv = inMountNamespace(
        R"(mount -t tmpfs -o size=16k,mode=0700 tmpfs "$0" && { head -c 1048576 /dev/zero > "$0/filler" 2>/dev/null; true; })",
        data, {exe.string(), "--headless"});
    HostProcessTerminal terminal;
    ChildProcess host;
    host.start(argv, -1, environment({{"XDG_DATA_HOME", data.string()}}), terminal.slave());
    terminal.closeSlave();
    // Long enough for three tries at the old pace of one per poll.
    std::this_thread::sleep_for(7s);
    EXPECT_TRUE(host.running());
    EXPECT_EQ(exitCode(host.terminate(15s)), 0);
    const std::string log = terminal.finish();
    EXPECT_EQ(occurrences(log, "cannot load or create the host key"), 1u) << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
}

// One host per user, whatever the display: the tray on this display, then starts without a
// display (as over SSH) on the same home; then a tray after a headless host. The later start
// says which host runs and how to reach it, and with --pair the running tray opens its pairing
// window (it opened setup before).
TEST_F(HostFilesE2E, OneHostPerUserWhateverTheDisplay) {
    const fs::path app = assembleBundle(dir / "bundle");
    const Environment onDisplay = environment();
    const Environment noDisplay = environment({{"DISPLAY", ""}});
    {
        ChildProcess tray;
        tray.start({app.string()}, -1, onDisplay);
        ASSERT_TRUE(testsupport::waitForUdpPort(tray.pid(), 10s)) << "the tray serves";
        const std::string trayRuns =
            "the tray on display " + display() + " (process " + std::to_string(tray.pid()) + ")";

        const auto [overSsh, said] = secondStart(app, noDisplay);
        ASSERT_TRUE(overSsh) << "a headless host runs beside the tray on the same key";
        EXPECT_EQ(overSsh, 1);
        EXPECT_NE(said.find(trayRuns), std::string::npos) << said;

        const bool setupBefore = windowShown("Quorrel Host Setup");
        EXPECT_FALSE(windowShown("Pair New Client"));
        EXPECT_EQ(secondStart(app, noDisplay, {"--pair"}).first, 0);
        EXPECT_TRUE(waitForWindow("Pair New Client"))
            << "the running tray opens its pairing window";
        EXPECT_EQ(windowShown("Quorrel Host Setup"), setupBefore) << "and not setup";
        EXPECT_EQ(exitCode(tray.terminate(15s)), 0);
    }
    ChildProcess headless;
    headless.start({app.string()}, -1, noDisplay);
    const auto port = testsupport::waitForUdpPort(headless.pid(), 10s);
    ASSERT_TRUE(port) << "the headless host serves";
    const auto [tray, said] = secondStart(app, onDisplay);
    ASSERT_TRUE(tray) << "a tray runs beside the headless host on the same key";
    EXPECT_EQ(tray, 1);
    EXPECT_NE(said.find("a headless host (process " + std::to_string(headless.pid()) +
                        ", session port " + std::to_string(*port) + "/udp)"),
              std::string::npos)
        << said;
    EXPECT_EQ(exitCode(headless.terminate(15s)), 0);
}
