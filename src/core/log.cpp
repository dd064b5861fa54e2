#include "core/log.hpp"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace nimbrel::core::log {

struct CaptureSink::Impl {
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<CaptureSink::Impl*> sinks;
    bool syslogOpen = false;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::atomic<int> stderrEcho{-1};  // -1: decide by isatty

}  // namespace

void setStderrEcho(bool on) {
    stderrEcho.store(on ? 1 : 0);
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
    return LOG_NOTICE;
}

void write(Level level, std::string_view prefix, std::string_view text) {
    std::string s;
    s.reserve(prefix.size() + text.size());
    s.append(prefix).append(text);
    write(level, s);
}

void write(Level level, std::string_view text) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.syslogOpen) {
        openlog("nimbrel", LOG_PID, LOG_USER);
        r.syslogOpen = true;
    }
    syslog(syslogPriority(level), "%.*s", static_cast<int>(text.size()), text.data());
    int echo = stderrEcho.load();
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
