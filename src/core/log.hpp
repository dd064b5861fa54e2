#pragma once
// Line logging: one line per event, each with its component's bracketed prefix, e.g.
// log::warn("[HostServer] refusing session: ..."). Lines go to syslog(3) at their level's
// priority (or, where no syslog socket answers, to a file: useFileWithoutSyslog), to stderr when
// it is a terminal, and to every capture sink a test has installed. The level travels beside the
// text, never inside it: a line reads the same in every one of them.
//
// Output the user reads as the program's command line (help, banners, self-test results) is not
// logging; it goes through core/console.hpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::core::log {

enum class Level {
    debug,  // detail for tracing a problem: candidate lists, counters
    info,   // an event in the host's ordinary life
    warn,   // something went wrong or is unsafe, and the host carries on
    error,  // something the host needed failed: a session, the server, a stored key
};

// The syslog(3) priority a level is written with. Info is LOG_NOTICE, the priority every line of
// the host has always had, so filters set up for the host's lines keep seeing them.
int syslogPriority(Level level);

void write(Level level, std::string_view text);
// write(level, prefix + text), for components that keep their prefix in a constant.
void write(Level level, std::string_view prefix, std::string_view text);

inline void debug(std::string_view text) {
    write(Level::debug, text);
}
inline void info(std::string_view text) {
    write(Level::info, text);
}
inline void warn(std::string_view text) {
    write(Level::warn, text);
}
inline void error(std::string_view text) {
    write(Level::error, text);
}

// log::line is info: the everyday call, kept under its old name for its many callers.
inline void line(std::string_view text) {
    write(Level::info, text);
}
inline void line(std::string_view prefix, std::string_view text) {
    write(Level::info, prefix, text);
}

// Forces the stderr copy on or off (default: on when stderr is a terminal).
void setStderrEcho(bool on);

// Where no syslog socket answers (a container, a machine without a syslog daemon), syslog(3)
// drops every line. With a fallback set, such a machine writes the lines to `file` instead: the
// folder made 0700, the file 0600 and never through a link, each line stamped with the UTC time
// and the process id. Past `maxBytes` the file becomes `file`.1 (replacing the older one) and a
// new one starts, so the log never holds more than twice `maxBytes`.
struct FileFallback {
    std::filesystem::path file;  // empty: syslog only
    std::uintmax_t maxBytes = 1024 * 1024;
    std::filesystem::path syslogSocket = "/dev/log";  // the socket syslog(3) writes to
};
// Asks the syslog socket once, now; later lines go where the answer says.
void useFileWithoutSyslog(FileFallback fallback);
// Where the lines go, as a user looks for them: "journalctl -t nimbrel" or the file's path.
std::string destination();

// Collects lines while it lives (tests).
class CaptureSink {
  public:
    struct Entry {
        Level level;
        std::string text;
    };

    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<std::string> lines() const;
    std::vector<Entry> entries() const;
    bool contains(std::string_view fragment) const;
    std::size_t count(std::string_view fragment) const;
    void clear();

    struct Impl;

  private:
    Impl* impl_;
};

}  // namespace nimbrel::core::log
