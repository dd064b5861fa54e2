/*
 * Shows a host's pairing phrase and fingerprint on an output stream and appends them to a private
 * log file. emit and record both go through logOnce, whose mutex-guarded set lets each pair
 * through once per object, so a pair already recorded is not printed by a later emit. emit logs
 * before it prints, because the text for an output that is no terminal says whether the phrase
 * reached the file.
 */
#include "shell/headless_banner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/console.hpp"
#include "platform/settings/paths.hpp"

namespace nimbrel::shell {

namespace fs = std::filesystem;

namespace {

std::string rule() {
    std::string s;
    for (int i = 0; i < 45; ++i) s += "\u2500";
    return s;
}

// The folder, made 0700 when missing; an existing one must be a real folder of ours and is set
// to 0700.
bool ensurePrivateFolder(const fs::path& folder) {
    // ENOENT means a parent is missing: the parents are created with default permissions, then
    // mkdir runs again so that the last folder is made 0700. The error in ec can be ignored, as
    // the second mkdir fails if the parents are still absent.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT) return false;
        std::error_code ec;
        fs::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // Owner and mode are handled through this descriptor, not the path, so the folder checked is
    // the one changed even if the path is replaced meanwhile. O_NOFOLLOW refuses a link as the
    // last path component.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                    ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

HeadlessPairingBanner::HeadlessPairingBanner(Options options) : options_(std::move(options)) {}

fs::path HeadlessPairingBanner::defaultLogFile() {
    return platform::stateHome() / "nimbrel" / "nimbrel-pair.log";
}

fs::path HeadlessPairingBanner::logFile() const {
    return options_.logFile.empty() ? defaultLogFile() : options_.logFile;
}

std::string HeadlessPairingBanner::bannerText(const std::string& phrase,
                                              const std::string& fingerprint) {
    return rule() + "\nNimbrel pairing phrase : " + phrase +
           "\nHost fingerprint       : " + fingerprint + "\n" + rule();
}

std::string HeadlessPairingBanner::logLine(std::chrono::system_clock::time_point when,
                                           const std::string& phrase,
                                           const std::string& fingerprint) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return std::string("[") + stamp + "] phrase=" + phrase + " fp=" + fingerprint + "\n";
}

bool HeadlessPairingBanner::appendLogLine(const fs::path& file, const std::string& line) {
    if (!ensurePrivateFolder(file.parent_path())) return false;
    // Never through a link, and only into a regular file of ours: the phrase is a secret.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    // The mode passed to open counts only for a new file; fchmod also narrows an existing one
    // before the phrase is written. It comes last, after the type and owner tests have passed.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // write may take only part of the line: if 30 of 80 bytes go out, the next call starts at byte
    // 30 with 50 left. An interrupted call is repeated; any other error, or zero bytes written,
    // ends the loop with false.
    while (ok && done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

std::optional<bool> HeadlessPairingBanner::logOnce(const std::string& phrase,
                                                   const std::string& fingerprint) {
    {
        std::lock_guard lock(mutex_);
        // A server restarted after a failure repeats the same phrase: once is enough.
        if (!emitted_.insert(phrase + "\n" + fingerprint).second) return std::nullopt;
    }
    // Runs after the lock is released, so file access does not hold up other callers. The pair is
    // already in the set, so a failed append is not tried again.
    return appendLogLine(logFile(), logLine(options_.now(), phrase, fingerprint));
}

void HeadlessPairingBanner::record(const std::string& phrase, const std::string& fingerprint) {
    logOnce(phrase, fingerprint);
}

void HeadlessPairingBanner::emit(const std::string& phrase, const std::string& fingerprint) {
    const auto once = logOnce(phrase, fingerprint);
    // No value means the pair was handled before; false means the append failed, and the banner is
    // still printed.
    if (!once) return;
    const bool logged = *once;
    const fs::path file = logFile();
    const bool terminal = options_.outIsTerminal.value_or(::isatty(::fileno(options_.out)) == 1);
    // Standard output may be a journal or a file others can read: there only where to look.
    std::string text;
    if (terminal) {
        text = bannerText(phrase, fingerprint);
    } else {
        text = rule() + "\nNimbrel pairing phrase : " +
               (logged ? "in " + file.string()
                       : std::string("(could not be written to ") + file.string() + ")") +
               "\nHost fingerprint       : " + fingerprint + "\n" + rule();
    }
    core::console::print(text, options_.out);
}

}  // namespace nimbrel::shell
