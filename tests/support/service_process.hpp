#pragma once
// Real services for integration tests: a private Xvfb and a private PulseAudio, each started as
// a child process and stopped by its pid.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace nimbrel::testing {

using Environment = std::vector<std::pair<std::string, std::string>>;

// For a host program run by a test or benchmark: HOME and the XDG folders under `home`, and a
// system bus that cannot be reached, so nothing is advertised on a real network. The runtime
// folder (made here, 0700) holds the one-host-per-user lock, so hosts of separate tests never
// take each other for a second start. Callers add the display and whatever else the run needs.
inline Environment privateHomeEnvironment(const std::filesystem::path& home) {
    const std::filesystem::path runtime = home / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return {{"HOME", home.string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_STATE_HOME", (home / "state").string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nimbrel-test-system-bus"}};
}

class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Starts argv[0] from PATH; `fd3` (if >= 0) becomes the child's descriptor 3, `stderrFd` (if
    // >= 0) its standard error. Everything the child needs is made before fork: between fork and
    // exec a child of a threaded test may only make async-signal-safe calls (another thread may
    // have held the allocator's lock at fork). Standard input is `fd0` when given (a terminal a
    // test plays the user on), else /dev/null.
    void start(const std::vector<std::string>& argv, int fd3 = -1,
               const std::vector<std::pair<std::string, std::string>>& env = {}, int stderrFd = -1,
               int fd0 = -1) {
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& [k, v] : env) replaced = replaced || k == name;
            if (!replaced) envText.push_back(entry);
        }
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);

        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (fd3 >= 0 && fd3 != 3) {
                dup2(fd3, 3);
                close(fd3);
            }
            // No terminal unless a test plays the user: a host never waits for a person's answer.
            int devin = fd0 >= 0 ? fd0 : open("/dev/null", O_RDONLY);
            if (devin >= 0 && devin != 0) dup2(devin, 0);
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(stderrFd >= 0 ? stderrFd : devnull, 2);
            }
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
    }

    void stop() { (void)terminate(std::chrono::seconds(2)); }

    // SIGTERM, then SIGKILL when the process has not ended within `grace`; the wait status, or
    // nothing when no process ran or it had to be killed.
    std::optional<int> terminate(std::chrono::milliseconds grace) {
        if (pid_ <= 0) return std::nullopt;
        kill(pid_, SIGTERM);
        if (auto status = waitFor(grace)) return status;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return std::nullopt;
    }

    // Waits up to `limit` for the process to end on its own; the wait status, or nothing when
    // no process ran or it is still running.
    std::optional<int> waitFor(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// `Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset` (another screen geometry and
// further arguments, such as "-extension MIT-SHM", when given); the display name comes back on
// descriptor 3 once the server is ready.
class XvfbServer {
  public:
    // `restartable`: a display number of its own choosing, far above those that servers picking
    // the lowest free number take, so that no other test's server takes it while this one is
    // stopped for a restart.
    explicit XvfbServer(const std::string& screen = "1280x720x24",
                        const std::vector<std::string>& extraArgs = {}, bool restartable = false)
        : screen_(screen), extraArgs_(extraArgs) {
        if (!restartable) {
            launch({});
            return;
        }
        unsigned seed =
            static_cast<unsigned>(getpid()) * 2654435761u ^
            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (int attempt = 0;; ++attempt) {
            seed = seed * 1103515245u + 12345u;
            const int number = 400 + static_cast<int>((seed >> 8) % 500);
            const std::string n = std::to_string(number);
            if (std::filesystem::exists("/tmp/.X" + n + "-lock") ||
                std::filesystem::exists("/tmp/.X11-unix/X" + n))
                continue;
            try {
                launch(":" + n);
                return;
            } catch (const std::runtime_error&) {
                if (attempt >= 8) throw;
            }
        }
    }
    const std::string& display() const { return display_; }
    void stop() { proc_.stop(); }
    // A new server on the same display number, after stop() (a server restart as users see it).
    void startAgain() { launch(display_); }

  private:
    void launch(const std::string& display) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> argv{"Xvfb"};
        if (!display.empty()) argv.push_back(display);
        for (const char* a : {"-displayfd", "3", "-screen", "0"}) argv.push_back(a);
        argv.push_back(screen_);
        for (const char* a : {"-nolisten", "tcp", "-noreset"}) argv.push_back(a);
        argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
        proc_.start(argv, fds[1]);
        close(fds[1]);
        std::string number;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
        close(fds[0]);
        if (number.empty()) {
            proc_.stop();
            throw std::runtime_error("Xvfb did not start");
        }
        display_ = ":" + number;
    }

    ChildProcess proc_;
    std::string screen_;
    std::vector<std::string> extraArgs_;
    std::string display_;
};

// `pulseaudio -n --daemonize=no --exit-idle-time=-1` with its native socket in a private folder
// and one null sink, which is therefore the default sink.
class PulseAudioServer {
  public:
    // `startNow` false: the socket is chosen but nothing listens on it until start().
    explicit PulseAudioServer(bool startNow = true) {
        socket_ = dir_ + "/native";
        server_ = "unix:" + socket_;
        if (startNow) start();
    }
    ~PulseAudioServer() {
        thaw();
        proc_.stop();
    }
    // SIGSTOP, as when the audio server hangs: its socket still accepts connections, and nothing
    // is answered until thaw().
    void freeze() {
        if (proc_.pid() > 0) ::kill(proc_.pid(), SIGSTOP);
    }
    void thaw() {
        if (proc_.pid() > 0) ::kill(proc_.pid(), SIGCONT);
    }
    // SIGKILL, as when the audio server crashes; start() brings a new one on the same socket.
    void kill() {
        if (proc_.pid() > 0) ::kill(proc_.pid(), SIGKILL);
        proc_.stop();
        std::error_code ec;
        std::filesystem::remove(socket_, ec);
    }
    void start() {
        proc_.start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                     "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "-L",
                     "module-native-protocol-unix auth-anonymous=1 socket=" + socket_, "-L",
                     "module-null-sink sink_name=nimbrel_null rate=48000"},
                    -1, {{"HOME", dir_}, {"XDG_RUNTIME_DIR", dir_}, {"XDG_CONFIG_HOME", dir_}});
        for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!std::filesystem::exists(socket_)) throw std::runtime_error("PulseAudio did not start");
    }
    // For PULSE_SERVER.
    const std::string& server() const { return server_; }

  private:
    ChildProcess proc_;
    testsupport::TempDir home_{"nimbrel-pulse"};
    std::string dir_ = home_.path.string();
    std::string socket_, server_;
};

}  // namespace nimbrel::testing
