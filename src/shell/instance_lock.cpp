/*
 * Keeps a single host per user by locking files, and lets a later start find the holder and talk
 * to it. InstanceLock takes flock locks on the files named by userInstanceLockFiles and keeps the
 * descriptors open, since closing one gives up its lock. The holder writes a RunningHost record
 * into them with describe(); a start that finds heldElsewhere() set goes through
 * answerSecondStart(), which reads the record with holder() and may call askRunningTray(). The
 * lock alone decides who runs; the record only informs and may be absent or stale.
 */
#include "shell/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/console.hpp"
#include "core/log.hpp"
#include "platform/settings/regular_file.hpp"
#include "protocol/keychain_store_files.hpp"
#include "shell/terminal_pairing_prompt.hpp"

namespace nimbrel::shell {

namespace fs = std::filesystem;

namespace {

constexpr int kStepMilliseconds = 50;
// A record is a few short lines; anything longer is not one.
constexpr std::size_t kMaxRecord = 4096;

void pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMilliseconds));
}

// The lock file opened for writing, else (a read-only home, a folder not ours to write) an
// existing one for reading; -1 when neither. Only a regular file is used.
int openLockFile(const fs::path& file, bool& writable) {
    try {
        protocol::detail::createFolders(file.parent_path());
    } catch (const std::system_error&) {
        // the open below says whether the file can be had
    }
    auto opened = platform::openRegularFile(file, O_RDWR | O_CREAT);
    // Noted before the read-only fallback, so that describe() and the destructor never write
    // through a descriptor opened for reading. The fallback has no O_CREAT: it can only lock a
    // file that already exists.
    writable = opened.fd >= 0;
    if (opened.fd < 0 && !opened.notRegular) opened = platform::openRegularFile(file, O_RDONLY);
    if (opened.fd < 0)
        core::log::debug("[NimbrelHost] instance lock " + file.string() +
                         " not usable: " + std::strerror(opened.error));
    return opened.fd;
}

}  // namespace

std::vector<fs::path> userInstanceLockFiles(const fs::path& productFolder,
                                            const fs::path& runtimeFolder) {
    std::vector<fs::path> files;
    if (!productFolder.empty()) files.push_back(productFolder / kInstanceLockName);
    // Equal folders must give one entry: flock treats two opens of one file as rivals even within
    // a process, so the constructor would find its own first lock in the way.
    if (!runtimeFolder.empty() && runtimeFolder != productFolder)
        files.push_back(runtimeFolder / kInstanceLockName);
    return files;
}

// Unset optional fields are left out; port=0 would make decode() refuse the whole record. The last
// line ends in a newline too, which is how decode() knows it was not cut short.
std::string RunningHost::encode() const {
    std::string out = "pid=" + std::to_string(pid) + "\n";
    out += std::string("kind=") + (kind == Kind::tray ? "tray" : "headless") + "\n";
    if (!display.empty()) out += "display=" + display + "\n";
    if (!socket.empty()) out += "socket=" + socket.string() + "\n";
    if (sessionPort) out += "port=" + std::to_string(sessionPort) + "\n";
    return out;
}

// Gives up at the first malformed line, so a caller gets a whole record or none. Keys may come in
// any order, the last of a repeated key counts, and a key no branch names is passed over. Only pid
// and kind are required, so empty text gives nullopt.
std::optional<RunningHost> RunningHost::decode(std::string_view text) {
    RunningHost host;
    bool kindSeen = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // cut short while written
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, eq);
        const std::string value(line.substr(eq + 1));
        if (key == "pid") {
            try {
                std::size_t used = 0;
                host.pid = std::stol(value, &used);
                // stol stops at the first character that is no digit: "12x" gives 12 with used 2
                // of 3 and is refused. An empty value throws.
                if (used != value.size()) return std::nullopt;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else if (key == "kind") {
            if (value != "tray" && value != "headless") return std::nullopt;
            host.kind = value == "tray" ? Kind::tray : Kind::headless;
            kindSeen = true;
        } else if (key == "display") {
            host.display = value;
        } else if (key == "socket") {
            host.socket = value;
        } else if (key == "port") {
            try {
                std::size_t used = 0;
                const unsigned long port = std::stoul(value, &used);
                if (used != value.size() || port == 0 || port > 65535) return std::nullopt;
                host.sessionPort = static_cast<std::uint16_t>(port);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    // To the kill() in holder(), a pid of 0 or below would mean a group of processes, not one
    // host.
    if (host.pid < 1 || !kindSeen) return std::nullopt;
    return host;
}

std::string RunningHost::whatRuns() const {
    std::string process = "(process " + std::to_string(pid);
    if (sessionPort) process += ", session port " + std::to_string(sessionPort) + "/udp";
    process += ")";
    if (kind == Kind::tray)
        return "the tray on display " + terminalSafeText(display.empty() ? "?" : display) + " " +
               process;
    return "a headless host " + process;
}

InstanceLock::InstanceLock(const std::vector<fs::path>& files, int waitMilliseconds) {
    // Taken in the same order by every start, holding what is taken while waiting for the rest,
    // so two starts never each hold a part and wait for the other's.
    int waited = 0;
    // The wait is shared by all files, not granted to each. With 120 ms the pauses bring `waited`
    // to 50, 100 and 150, so a lock that stays taken is tried four times.
    for (const auto& file : files) {
        bool writable = false;
        const int fd = openLockFile(file, writable);
        if (fd < 0) continue;
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locks_.push_back({fd, writable});
                break;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || waited >= waitMilliseconds) {
                if (errno == EWOULDBLOCK) heldElsewhere_ = file;
                ::close(fd);
                break;
            }
            pause();
            waited += kStepMilliseconds;
        }
        if (heldElsewhere_) break;
    }
    if (heldElsewhere_) {
        // A second start holds nothing.
        for (const Held& h : locks_) ::close(h.fd);
        locks_.clear();
        return;
    }
    if (locks_.empty() && !files.empty()) {
        std::string where;
        for (const auto& f : files) where += (where.empty() ? "" : ", ") + f.string();
        // Running unguarded beats not running at all.
        core::log::warn("[NimbrelHost] cannot take the instance lock (" + where +
                        "); a second host of this user would not be stopped");
    }
}

// Each record is cleared while its lock is still held; after close() another host may have written
// its own, which a late ftruncate would wipe.
InstanceLock::~InstanceLock() {
    for (const Held& h : locks_) {
        // The record goes with the host; one left by a crash names a process that is gone.
        if (h.writable) (void)::ftruncate(h.fd, 0);
        ::close(h.fd);
    }
}

// Each call replaces the whole record. Truncating first keeps the tail of a longer old record from
// surviving, and a short write is cleared again so that no partial record stays.
void InstanceLock::describe(const RunningHost& host) {
    const std::string text = host.encode();
    for (const Held& h : locks_) {
        if (!h.writable) continue;
        // A reader that comes between the two sees no record and waits for one.
        if (::ftruncate(h.fd, 0) != 0) continue;
        if (::pwrite(h.fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            (void)::ftruncate(h.fd, 0);
    }
}

// Takes no lock. Each pass opens the files anew and returns the first record, in file order, whose
// process exists. A wait of 0 still gives one pass; 3000 gives at most 61.
std::optional<RunningHost> InstanceLock::holder(const std::vector<fs::path>& files,
                                                int waitMilliseconds) {
    for (int waited = 0;; waited += kStepMilliseconds) {
        for (const auto& file : files) {
            const auto opened = platform::openRegularFile(file, O_RDONLY);
            if (opened.fd < 0) continue;
            // One byte more than a record may have, so a file over the limit shows as got == 4097
            // and is passed over instead of being decoded in part.
            std::string text(kMaxRecord + 1, '\0');
            std::size_t got = 0;
            for (;;) {
                const ssize_t n = ::read(opened.fd, text.data() + got, text.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
                if (got == text.size()) break;
            }
            ::close(opened.fd);
            if (got > kMaxRecord) continue;
            text.resize(got);
            // A record a host could not clear (a crash; a home it could not write to) names a
            // process that has ended.
            auto host = RunningHost::decode(text);
            // Signal 0 sends nothing and only tests that the process exists; EPERM means it does,
            // but this user may not signal it.
            if (host && (::kill(static_cast<pid_t>(host->pid), 0) == 0 || errno == EPERM))
                return host;
        }
        if (waited >= waitMilliseconds) return std::nullopt;
        pause();
    }
}

// True only for exactly kRequestAnswer. Connecting and waiting for the answer draw on one budget:
// with 3000 ms and four failed connects, 2800 ms are left for the answer. The calling thread
// blocks throughout.
bool askRunningTray(const fs::path& socket, std::string_view request, int waitMilliseconds) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The length must leave room for a closing zero, which the zeroed addr supplies after the
    // memcpy. A record without a socket line ends here, before any waiting.
    if (socket.empty() || socket.string().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socket.c_str(), socket.string().size());
    int left = waitMilliseconds;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            // The tray may still be starting: it listens a moment after taking its lock.
            if (left <= 0) return false;
            pause();
            left -= kStepMilliseconds;
            continue;
        }
        bool answered = false;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            std::string answer;
            // Time is counted in whole slices, so an answer never stretches the wait.
            for (int budget = std::max(left, kStepMilliseconds); budget > 0;) {
                pollfd p{fd, POLLIN, 0};
                // A budget of 250 is spent as 100, 100 and 50. A slice is charged in full even
                // when data comes early, so that budget allows at most three reads.
                const int slice = std::min(budget, 100);
                const int ready = ::poll(&p, 1, slice);
                budget -= slice;
                if (ready < 0 && errno == EINTR) continue;
                if (ready <= 0) continue;
                char buf[64];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<std::size_t>(n));
                if (answer.find('\n') != std::string::npos || answer.size() > 64) break;
            }
            answered = answer == kRequestAnswer;
        }
        ::close(fd);
        return answered;
    }
}

// Call only when lock.heldElsewhere() is true, since takenFile() reads an optional that is
// otherwise empty. Returns 0 only when a running tray confirmed the request; the other paths print
// an error and return 1. May block for 3000 ms on the record and about as long again on the tray.
int answerSecondStart(const InstanceLock& lock, const std::vector<fs::path>& files,
                      bool pairRequested, bool onADesktop) {
    // The holder writes its record a moment after taking the lock.
    const auto host = InstanceLock::holder(files, 3000);
    if (!host) {
        core::console::printError(
            "nimbrel-host: another Quorrel Host of this user is already running (it holds " +
            lock.takenFile().string() + "); stop it before starting another.");
        return 1;
    }
    const std::string who = host->whatRuns();
    const std::string pid = std::to_string(host->pid);
    if (host->kind == RunningHost::Kind::tray && (pairRequested || onADesktop)) {
        if (askRunningTray(host->socket, pairRequested ? kShowPairingRequest : kShowSetupRequest,
                           3000)) {
            core::console::print("Quorrel Host is already running: " + who + "; its " +
                                 (pairRequested ? "pairing" : "setup") +
                                 " window was brought up there.");
            return 0;
        }
        core::console::printError("nimbrel-host: Quorrel Host is already running: " + who +
                                  ", but it does not answer; stop it (kill " + pid +
                                  ") before starting another.");
        return 1;
    }
    // Neither pairing nor a desktop start brought us here, so the tray is sent nothing and the
    // user is told how to reach it.
    if (host->kind == RunningHost::Kind::tray) {
        core::console::printError("nimbrel-host: Quorrel Host is already running: " + who +
                                  ". Use its menu there, or start nimbrel-host --pair to open "
                                  "its pairing window.");
        return 1;
    }
    core::console::printError("nimbrel-host: Quorrel Host is already running: " + who + ". " +
                              (pairRequested
                                   ? "Pairing is opened by its own start: stop it (kill " + pid +
                                         ") and start it again with --pair."
                                   : "Stop it (kill " + pid + ") before starting another."));
    return 1;
}

}  // namespace nimbrel::shell
