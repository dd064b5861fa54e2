#pragma once
// A host program's log lines as a terminal shows them: its standard error is a pseudo-terminal
// (the log is echoed to standard error only on a terminal), read all along so that the host
// never blocks on it.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace nimbrel::testsupport {

class HostProcessTerminal {
  public:
    HostProcessTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        reader_ = std::thread([this] {
            char buf[4096];
            while (!stop_.load()) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) break;  // EIO once every writer has gone
                std::lock_guard lock(mutex_);
                text_.append(buf, static_cast<std::size_t>(n));
            }
            ended_.store(true);
        });
    }
    ~HostProcessTerminal() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        closeSlave();
        if (master_ >= 0) ::close(master_);
    }
    int slave() const { return slave_; }
    // The test's copy of the writing end: closed once the host has its own.
    void closeSlave() {
        if (slave_ >= 0) ::close(std::exchange(slave_, -1));
    }
    // Everything written so far, while the host runs.
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Everything written until the host ended, waiting a little for the last lines.
    std::string finish() {
        closeSlave();
        for (int i = 0; i < 500 && !ended_.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    int master_ = -1, slave_ = -1;
    std::atomic<bool> stop_{false}, ended_{false};
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string text_;
};

// How many times `what` appears in `text` (a log line counted in what a terminal showed).
inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace nimbrel::testsupport
