/*
 * Sends each line to one main destination, syslog or the fallback file, then optionally to stderr,
 * then to the registered capture sinks. A single registry holds the sink list and the choice of
 * destination, and its mutex is held for the whole of a write, so concurrent lines reach every
 * output in the same order. Sinks guard their entries with a mutex of their own, taken after the
 * registry's when both are needed. The fallback is chosen once per useFileWithoutSyslog call, not
 * per line.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace nimbrel::core::log {

struct CaptureSink::Impl {
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

namespace {

// The fallback file while no syslog socket answers.
struct LogFile {
    FileFallback options;
    int fd = -1;
    std::uintmax_t size = 0;

    ~LogFile() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Does nothing while a descriptor is held, so write() can call it for each line; after a
    // failure the next line tries again.
    bool open() {
        if (fd >= 0) return true;
        const auto folder = options.file.parent_path();
        std::error_code ec;
        if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            ::chmod(folder.c_str(), 0700);
        }
        fd = ::open(options.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    0600);
        if (fd < 0) return false;
        struct stat st {};
        // Checks the opened descriptor rather than the path, so what is checked is what gets
        // written: a regular file owned by the effective user.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            close();
            return false;
        }
        // Appending continues an earlier run's file, so its existing bytes count towards the
        // bound.
        size = static_cast<std::uintmax_t>(st.st_size);
        return true;
    }
    void write(Level level, std::string_view text) {
        std::string entry = stamp(level);
        // A line alone may not break the bound.
        const std::uintmax_t room =
            options.maxBytes > entry.size() + 1 ? options.maxBytes - entry.size() - 1 : 0;
        // With maxBytes 100 and a 40-byte stamp, room is 59: the text is cut there and the newline
        // makes exactly 100.
        entry.append(text.substr(0, std::min<std::uintmax_t>(text.size(), room)));
        entry.push_back('\n');
        if (!open()) return;
        // An empty file is never rotated. With maxBytes 1000, a 60-byte entry still fits at size
        // 940 but rotates at 941.
        if (size > 0 && size + entry.size() > options.maxBytes) {
            close();
            std::error_code ec;
            std::filesystem::rename(options.file, options.file.string() + ".1", ec);
            if (!open()) return;
        }
        std::size_t done = 0;
        while (done < entry.size()) {
            const ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
            // A signal may interrupt the call before anything is written, so it is retried; other
            // failures drop the rest of the line.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        size += done;
    }
    static std::string stamp(Level level) {
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char text[64];
        const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        // Indexed by the enumerator's value, so the order must match Level.
        static constexpr const char* kNames[] = {"debug", "info", "warn", "error"};
        return std::string(text, n) + " nimbrel[" + std::to_string(::getpid()) + "] " +
               kNames[static_cast<int>(level)] + ": ";
    }
};

// Sinks are listed by bare pointer and not owned; each CaptureSink removes its own before freeing
// it.
struct Registry {
    std::mutex mutex;
    std::vector<CaptureSink::Impl*> sinks;
    bool syslogOpen = false;
    std::unique_ptr<LogFile> file;  // set while lines go to the fallback file
};

// Whether a syslog daemon listens on the socket: the datagram socket syslog(3) uses, or a stream.
bool syslogAnswers(const std::filesystem::path& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // A path as long as sun_path is refused too, since the copy below includes the terminating
    // NUL.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
    }
    return false;
}

Registry& registry() {
    // Built on first use, so a line logged during another file's static initialisation finds it
    // ready.
    static Registry r;
    return r;
}

std::atomic<int> stderrEcho{-1};  // -1: decide by isatty

}  // namespace

void setStderrEcho(bool on) {
    stderrEcho.store(on ? 1 : 0);
}

void useFileWithoutSyslog(FileFallback fallback) {
    // Probed before the lock is taken, so writers do not wait on the socket.
    const bool toFile = !fallback.file.empty() && !syslogAnswers(fallback.syslogSocket);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Closes any earlier fallback file, even when lines now go to syslog.
    r.file.reset();
    if (!toFile) return;
    r.file = std::make_unique<LogFile>();
    r.file->options = std::move(fallback);
}

std::string destination() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.file ? r.file->options.file.string() : std::string("journalctl -t nimbrel");
}

int syslogPriority(Level level) {
    switch (level) {
        case Level::debug:
            return LOG_DEBUG;
        case Level::info:
            return LOG_NOTICE;
        case Level::warn:
            return LOG_WARNING;
        case Level::error:
            return LOG_ERR;
    }
    // Reached only by a value outside the enumerators.
    return LOG_NOTICE;
}

// Joins both parts first, so every output receives one whole line.
void write(Level level, std::string_view prefix, std::string_view text) {
    std::string s;
    s.reserve(prefix.size() + text.size());
    s.append(prefix).append(text);
    write(level, s);
}

void write(Level level, std::string_view text) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.file) {
        r.file->write(level, text);
    } else {
        if (!r.syslogOpen) {
            openlog("nimbrel", LOG_PID, LOG_USER);
            r.syslogOpen = true;
        }
        // The fixed format keeps percent signs in the text literal, and the precision bounds a
        // view that may lack a terminator.
        syslog(syslogPriority(level), "%.*s", static_cast<int>(text.size()), text.data());
    }
    int echo = stderrEcho.load();
    // The stored -1 is left as it is, so the terminal check is repeated for each line until
    // setStderrEcho decides.
    if (echo < 0) echo = isatty(STDERR_FILENO) ? 1 : 0;
    if (echo) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
    }
    for (auto* sink : r.sinks) {
        std::lock_guard sl(sink->mutex);
        sink->entries.push_back(CaptureSink::Entry{level, std::string(text)});
    }
}

CaptureSink::CaptureSink() : impl_(new Impl) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks.push_back(impl_);
}

// Unregisters before freeing: writers hold the registry mutex while they walk the list, so once
// the erase is done none can still be using impl_.
CaptureSink::~CaptureSink() {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.sinks.erase(std::remove(r.sinks.begin(), r.sinks.end(), impl_), r.sinks.end());
    }
    delete impl_;
}

std::vector<std::string> CaptureSink::lines() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> texts;
    texts.reserve(impl_->entries.size());
    for (const auto& e : impl_->entries) texts.push_back(e.text);
    return texts;
}

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->entries;
}

bool CaptureSink::contains(std::string_view fragment) const {
    return count(fragment) > 0;
}

// Counts matching lines, not occurrences: a line holding the fragment twice adds one.
std::size_t CaptureSink::count(std::string_view fragment) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(
        std::count_if(impl_->entries.begin(), impl_->entries.end(),
                      [&](const Entry& e) { return e.text.find(fragment) != std::string::npos; }));
}

void CaptureSink::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->entries.clear();
}

}  // namespace nimbrel::core::log
