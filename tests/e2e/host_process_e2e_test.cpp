// The real nimbrel-host program, bare and assembled into a bundle by scripts/build-app.sh: the
// launch identity decides whether a session streams when NIMBREL_ALLOW_UNSIGNED is not "1".
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/host_fixture.hpp"
#include "protocol/keychain_store.hpp"
#include "protocol/pairing_phrase.hpp"
#include "support/host_terminal.hpp"
#include "support/process_ports.hpp"
#include "support/process_resources.hpp"

using namespace nimbrel;
using namespace nimbrel::e2e;
using protocol::ControlMessage;
using testsupport::HostProcessTerminal;
using testsupport::occurrences;
using testsupport::TestClient;

namespace {

using testsupport::tcpListenPortOf;

class HostProcessE2E : public HostFixture {
  protected:
    // Runs the program at `exe` with this test's HOME, XDG folders and display, out of reach of
    // any DNS-SD daemon.
    void launch(const fs::path& exe, std::optional<std::string> allowUnsigned,
                std::vector<std::string> args = {}, int stderrFd = -1, int stdinFd = -1) {
        process_.stop();
        udpPort_.reset();
        args.insert(args.begin(), {exe.string(), "--headless"});
        if (allowUnsigned)
            setenv("NIMBREL_ALLOW_UNSIGNED", allowUnsigned->c_str(), 1);
        else
            unsetenv("NIMBREL_ALLOW_UNSIGNED");
        const fs::path home = dir / "home";
        process_.start(args, -1, nimbrel::testing::privateHomeEnvironment(home), stderrFd, stdinFd);
        keyFolder = home / "data" / std::string(protocol::KeychainStore::kProductFolderName);
        udpPort_ = testsupport::waitForUdpPort(process_.pid(), 5s);
        ASSERT_TRUE(udpPort_) << "the host opened no session port";
    }

    // A paired client that says hello; what came back within the wait.
    std::unique_ptr<TestClient> session() {
        auto c = std::make_unique<TestClient>();
        c->pairInto(keyFolder);
        c->connect(*udpPort_);
        EXPECT_EQ(c->handshake(), TestClient::HandshakeResult::ok);
        c->startSession();
        c->sendHello();
        c->waitFor(
            [&] { return !c->frames().empty() || !c->controls<ControlMessage::goodbye>().empty(); },
            10s);
        return c;
    }

    fs::path bundle(bool tamperAfterSigning) {
        const fs::path exe = assembleBundle(dir / "bundle");
        if (tamperAfterSigning) {
            // The signature record no longer describes the executable: an ad-hoc copy.
            fs::permissions(exe, fs::perms::owner_write, fs::perm_options::add);
            std::ofstream(exe, std::ios::app | std::ios::binary) << '\0';
        }
        return exe;
    }

    ~HostProcessE2E() override { process_.stop(); }

    // SIGTERM; the wait status once the host has ended on its own.
    std::optional<int> terminate() { return process_.terminate(15s); }
    std::uint16_t sessionPort() const { return *udpPort_; }
    pid_t hostPid() const { return process_.pid(); }
    std::optional<std::uint16_t> pairingPort() {
        std::optional<std::uint16_t> port;
        for (int i = 0; i < 500 && !port; ++i) {
            port = tcpListenPortOf(process_.pid());
            if (!port) std::this_thread::sleep_for(10ms);
        }
        return port;
    }
    // The phrase anyone can work out: the offer carries the host key it derives from.
    static std::string phraseFromOffer(std::uint16_t port) {
        boost::asio::io_context cio;
        boost::asio::ip::tcp::socket s(cio);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        std::array<std::uint8_t, 2 + 65> offer{};
        boost::asio::read(s, boost::asio::buffer(offer));
        protocol::PublicKey hostKey{};
        std::copy(offer.begin() + 2 + 33, offer.end(), hostKey.begin());
        return protocol::PairingPhrase::derive(hostKey);
    }

  private:
    nimbrel::testing::ChildProcess process_;
    std::optional<std::uint16_t> udpPort_;
};

}  // namespace

TEST_F(HostProcessE2E, SignedBundleStreamsWithoutTheOverride) {
    drawPattern();
    launch(bundle(false), std::nullopt);
    auto c = session();
    EXPECT_TRUE(c->controls<ControlMessage::goodbye>().empty());
    ASSERT_FALSE(c->frames().empty());
    EXPECT_TRUE(c->frames().front().envelope.isKeyframe);
    EXPECT_EQ(c->controls<ControlMessage::welcome>().size(), 1u);
    c->send(ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
}

TEST_F(HostProcessE2E, CopiesThatCannotHoldTheGrantAreRefused) {
    struct Case {
        const char* what;
        bool bundled;
        bool tampered;
        std::optional<std::string> allowUnsigned;
    };
    // The in-process tests cover the bare executable without and with the override set to "1".
    const Case cases[] = {
        {"ad-hoc bundle", true, true, std::nullopt},
        {"bare executable, override not exactly 1", false, false, std::string("true")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        launch(k.bundled ? bundle(k.tampered) : fs::path(NIMBREL_HOST_EXE), k.allowUnsigned);
        auto c = session();
        const auto goodbyes = c->controls<ControlMessage::goodbye>();
        ASSERT_EQ(goodbyes.size(), 1u);
        EXPECT_EQ(goodbyes[0].reason, protocol::DisconnectReason::permissionDenied);
        EXPECT_TRUE(c->controls<ControlMessage::welcome>().empty());
        EXPECT_TRUE(c->frames().empty());
    }
}

TEST_F(HostProcessE2E, TerminationEndsSessionsAndExitsCleanly) {
    drawPattern();
    // Right after a session's goodbye (its capture threads still winding down), and while a
    // session streams: the client hears goodbye, and the host exits 0 instead of crashing.
    for (const bool goodbyeFirst : {true, false, true}) {
        SCOPED_TRACE(goodbyeFirst ? "after a goodbye" : "while streaming");
        launch(NIMBREL_HOST_EXE, std::string("1"));
        auto c = session();
        ASSERT_FALSE(c->frames().empty());
        if (goodbyeFirst)
            c->send(ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
        const auto status = terminate();
        ASSERT_TRUE(status) << "the host did not end within the grace time";
        EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        if (WIFEXITED(*status)) {
            EXPECT_EQ(WEXITSTATUS(*status), 0);
        }
        if (!goodbyeFirst) {
            auto bye = c->waitForControl<ControlMessage::goodbye>(5s);
            ASSERT_TRUE(bye);
            EXPECT_EQ(bye->reason, protocol::DisconnectReason::userRequested);
        }
    }
}

TEST_F(HostProcessE2E, TerminationLogsTheLiveSessionsEndBeforeExit) {
    drawPattern();
    HostProcessTerminal terminal;
    ASSERT_GE(terminal.slave(), 0);
    launch(NIMBREL_HOST_EXE, std::string("1"), {}, terminal.slave());
    terminal.closeSlave();
    auto c = session();
    ASSERT_FALSE(c->frames().empty());
    const auto status = terminate();
    ASSERT_TRUE(status) << "the host did not end within the grace time";
    EXPECT_TRUE(WIFEXITED(*status));
    const std::string log = terminal.finish();
    const auto started = log.find("[NimbrelHost] session started");
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_NE(log.find("[NimbrelHost] session ended", started), std::string::npos) << log;
}

// Started without the flag the program pairs nobody, even with the phrase; started with it, it
// pairs exactly one device.
TEST_F(HostProcessE2E, PairsOnlyWhenStartedToPairAndThenOnlyOnce) {
    const fs::path exe(NIMBREL_HOST_EXE);
    launch(exe, std::string("1"));
    auto port = pairingPort();
    ASSERT_TRUE(port);
    const std::string phrase = phraseFromOffer(*port);
    TestClient early;
    EXPECT_FALSE(early.pairThroughService(*port, phrase));
    // The host runs on a display with its output going nowhere a person reads: the phrase is
    // needed only once pairing is armed, and then it must be in the private log.
    const fs::path pairLog = dir / "home" / "state" / "nimbrel" / "nimbrel-pair.log";
    EXPECT_FALSE(fs::exists(pairLog)) << "pairing closed: no phrase is written";

    launch(exe, std::string("1"), {"--pair"});
    port = pairingPort();
    ASSERT_TRUE(port);
    {
        std::ifstream in(pairLog);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("] phrase=" + phrase + " fp="), std::string::npos)
            << "armed without a window, the phrase goes to " << pairLog;
    }
    TestClient first, second;
    EXPECT_TRUE(first.pairThroughService(*port, phrase, "first"));
    EXPECT_FALSE(second.pairThroughService(*port, phrase, "second")) << "one arming, one pairing";
    ASSERT_TRUE(first.waitFor(
        [&] { return protocol::KeychainStore::loadAllPeers(keyFolder).size() == 1; }, 5s));
    first.connect(sessionPort());
    EXPECT_EQ(first.handshake(), TestClient::HandshakeResult::ok);
}

// Started to pair on a terminal, the headless host asks there about each device before it lets
// it pair: a denied device is declined and leaves the pairing open for the one that is allowed.
TEST_F(HostProcessE2E, OnATerminalTheHostAsksBeforeADevicePairs) {
    int user = -1, terminal = -1;
    ASSERT_EQ(::openpty(&user, &terminal, nullptr, nullptr, nullptr), 0);
    ::fcntl(user, F_SETFL, O_NONBLOCK);
    launch(fs::path(NIMBREL_HOST_EXE), std::string("1"), {"--pair"}, -1, terminal);
    auto port = pairingPort();
    ASSERT_TRUE(port);
    const std::string phrase = phraseFromOffer(*port);
    auto screenShows = [&](const std::string& text, std::string& seen) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            char buf[512];
            const ssize_t n = ::read(user, buf, sizeof buf);
            if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
            if (seen.find(text) != std::string::npos) return true;
            if (n <= 0) std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    for (const char* answer : {"n\n", "y\n"}) {
        SCOPED_TRACE(answer);
        TestClient device;
        auto paired = std::async(std::launch::async,
                                 [&] { return device.pairThroughService(*port, phrase, "Den"); });
        std::string seen;
        ASSERT_TRUE(screenShows("Den wants to pair on the local network", seen)) << seen;
        EXPECT_NE(seen.find("Device key "), std::string::npos) << seen;
        ASSERT_EQ(::write(user, answer, 2), 2);
        ASSERT_EQ(paired.wait_for(15s), std::future_status::ready);
        EXPECT_EQ(paired.get().has_value(), answer[0] == 'y');
    }
    ASSERT_TRUE(TestClient().waitFor(
        [&] { return protocol::KeychainStore::loadAllPeers(keyFolder).size() == 1; }, 5s));
    terminate();
    ::close(user);
    ::close(terminal);
}

// scripts/run-host.sh, which the identity texts tell users to run, starts the copy that streams:
// it assembles the bundle around the build's executable (again when that executable changed)
// and passes its arguments on.
TEST_F(HostProcessE2E, RunHostScriptStartsTheBundleAndKeepsItCurrent) {
    const fs::path build = dir / "build";
    const fs::path exe = build / "src" / "app" / "nimbrel-host";
    fs::create_directories(exe.parent_path());
    fs::copy_file(NIMBREL_HOST_EXE, exe);
    const fs::path bundled = build / "NimbrelHost.app" / "Contents" / "MacOS" / "NimbrelHost";
    auto run = [&] {
        const std::string cmd = "NIMBREL_BUILD_DIR='" + build.string() + "' '" +
                                NIMBREL_SOURCE_DIR + "/scripts/run-host.sh' --identity-check 2>&1";
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return std::make_pair(-1, out);
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        const int status = ::pclose(p);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    };
    for (const char* round : {"first start assembles", "a rebuilt executable is assembled again"}) {
        SCOPED_TRACE(round);
        auto [status, out] = run();
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("identity:      stableApp"), std::string::npos) << out;
        EXPECT_NE(out.find("path=" + bundled.string()), std::string::npos) << out;
        EXPECT_EQ(fs::file_size(bundled), fs::file_size(exe))
            << "the bundle holds the build's program";
        // As a rebuild does: the same program, other bytes.
        std::ofstream(exe, std::ios::app | std::ios::binary) << '\0';
    }
}

// "Relaunch Signed Copy" starts the bundle and ends this copy half a second later. The new copy
// finds the instance lock still held; told that it was relaunched, it waits for the lock and
// becomes the one host, where a plain second start gives up.
TEST_F(HostProcessE2E, ARelaunchedTrayTakesOverTheLockFromTheCopyThatStartedIt) {
    const fs::path exe = bundle(false);
    auto env = nimbrel::testing::privateHomeEnvironment(dir / "home");
    // The user's lock in the runtime folder, as a running host holds it.
    const fs::path lock = dir / "home" / "runtime" / "nimbrel-host.lock";
    for (bool relaunched : {false, true}) {
        SCOPED_TRACE(relaunched);
        const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        auto trayEnv = env;
        if (relaunched) trayEnv.emplace_back("NIMBREL_RELAUNCHED_FROM", std::to_string(::getpid()));
        nimbrel::testing::ChildProcess tray;
        tray.start({exe.string()}, -1, trayEnv);
        // The copy that started it ends 0.5 s after the start and then shuts its sessions down;
        // held this long, the lock is surely still taken when the new copy first looks.
        std::this_thread::sleep_for(2s);
        ::close(held);
        if (!relaunched) {
            EXPECT_TRUE(tray.waitFor(10s)) << "a second start leaves";
            continue;
        }
        EXPECT_TRUE(testsupport::waitForUdpPort(tray.pid(), 10s)) << "the relaunched copy serves";
        EXPECT_TRUE(tray.running());
        auto status = tray.terminate(15s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
}

// One headless host per user: a second start, on this display or on none, would serve the same
// key on other ports; it says so and leaves while the first goes on serving.
TEST_F(HostProcessE2E, ASecondHeadlessHostOfTheUserLeaves) {
    const fs::path exe(NIMBREL_HOST_EXE);
    launch(exe, std::string("1"));
    const std::string display = std::getenv("DISPLAY");
    for (const std::string& where : {display, std::string()}) {
        SCOPED_TRACE("DISPLAY=" + where);
        auto env = nimbrel::testing::privateHomeEnvironment(dir / "home");
        env.emplace_back("DISPLAY", where);
        nimbrel::testing::ChildProcess second;
        second.start({exe.string(), "--headless"}, -1, env);
        const auto status = second.waitFor(10s);
        ASSERT_TRUE(status) << "the second host is still running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    }
    EXPECT_TRUE(terminate()) << "the first host went on running";
}

// A hung audio server (SIGSTOP) accepts connections and answers nothing. It holds no session:
// each ends right after its goodbye, whether its audio was streaming or still connecting; the
// host gives back the threads and descriptors the sessions took; and SIGTERM ends it promptly,
// with the live session's end logged.
TEST_F(HostProcessE2E, AFrozenAudioServerHoldsNeitherSessionsNorTheExit) {
    drawPattern();
    nimbrel::testing::PulseAudioServer pulse;
    setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    const fs::path defaults = dir / "home" / "config" / "nimbrel" / "defaults.json";
    fs::create_directories(defaults.parent_path());
    std::ofstream(defaults) << "{\"nimbrel.captureSystemAudio\": true}";
    HostProcessTerminal terminal;
    ASSERT_GE(terminal.slave(), 0);
    launch(NIMBREL_HOST_EXE, std::string("1"), {}, terminal.slave());
    terminal.closeSlave();

    const std::string ended = "[NimbrelHost] session ended";
    // Sends goodbye; how long the host took to log the session's end (at most `limit`).
    auto endSession = [&](TestClient& c, std::chrono::milliseconds limit) {
        const std::size_t before = occurrences(terminal.text(), ended);
        const auto t0 = std::chrono::steady_clock::now();
        c.send(ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
        while (occurrences(terminal.text(), ended) == before &&
               std::chrono::steady_clock::now() - t0 < limit)
            std::this_thread::sleep_for(10ms);
        return std::chrono::steady_clock::now() - t0;
    };

    // One session while the server answers: the host's lasting threads (its shared input
    // executor) exist from then on, and the audio is known to stream.
    {
        auto c = session();
        ASSERT_FALSE(c->frames().empty());
        ASSERT_TRUE(c->waitFor([&] { return c->audioPackets().size() >= 10; }, 5s));
        endSession(*c, 5s);
    }
    std::this_thread::sleep_for(1s);
    const auto idle = testsupport::resourcesOf(hostPid());

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto c = session();
        ASSERT_FALSE(c->frames().empty());
        if (round == 0) {
            // Audio streams, then the server hangs under it; later sessions find it hung.
            EXPECT_TRUE(c->waitFor([&] { return c->audioPackets().size() >= 10; }, 5s));
            pulse.freeze();
        }
        std::this_thread::sleep_for(300ms);  // the session's audio now waits on the server
        EXPECT_LT(endSession(*c, 5s), 3s) << "the session outlived its goodbye";
    }
    const auto after = testsupport::waitForIdle(idle, 3s, hostPid());
    EXPECT_LE(after.threads, idle.threads) << "threads left behind by the sessions";
    EXPECT_LE(after.fds, idle.fds) << "descriptors left behind by the sessions";

    auto c = session();
    ASSERT_FALSE(c->frames().empty());
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    const auto status = terminate();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(status) << "the host did not end within the grace time";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_LT(took, 5s) << "the exit waited on the audio server";
    const std::string log = terminal.finish();
    EXPECT_EQ(occurrences(log, ended), 6u) << log;
    EXPECT_EQ(log.find("sessions still running at exit"), std::string::npos) << log;
    unsetenv("PULSE_SERVER");
}
