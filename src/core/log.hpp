#pragma once
// Line logging: one line per event, each with its component's bracketed prefix, e.g.
// log::line("[HostServer] refused ..."). Lines go to syslog(3), to stderr when it is a terminal,
// and to every capture sink a test has installed.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::core::log {

void line(std::string_view text);

// Prefix-free convenience: line(prefix + text).
inline void line(std::string_view prefix, std::string_view text) {
    std::string s;
    s.reserve(prefix.size() + text.size());
    s.append(prefix).append(text);
    line(s);
}

// Forces the stderr copy on or off (default: on when stderr is a terminal).
void setStderrEcho(bool on);

// Collects lines while it lives (tests).
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;
    std::size_t count(std::string_view fragment) const;
    void clear();

    struct Impl;

private:
    Impl* impl_;
};

}  // namespace nimbrel::core::log
