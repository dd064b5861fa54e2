/*
 * Turns SIGINT and SIGTERM into a callback on the Qt event loop. The handler takes the pipe's
 * write end from a file-wide atomic and sends the signal number as one byte; the notifier drains
 * the read end and passes on the last number. The pipe must exist and be published before the
 * handlers go in.
 */
#include "shell/qt/quit_signals.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace nimbrel::shell::qt {

namespace {

std::atomic<int> gWriteFd{-1};

void onSignal(int sig) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const int fd = gWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(sig);
        // A full pipe already holds a pending quit; the byte may be dropped.
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void install(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> onQuit) : onQuit_(std::move(onQuit)) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    gWriteFd.store(fds_[1]);
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        unsigned char buf[16];
        ssize_t n = 0;
        int last = 0;
        while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) last = buf[n - 1];
        // Signals that queue up together give one call: bytes 2 and 15 lead to onQuit_(15).
        if (last != 0 && onQuit_) onQuit_(last);
    });
    install(onSignal);
}

QuitSignals::~QuitSignals() {
    // Handlers go first, so no later signal writes to a closed descriptor.
    install(SIG_DFL);
    gWriteFd.store(-1);
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
}

}  // namespace nimbrel::shell::qt
