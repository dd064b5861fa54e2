#pragma once
// SIGINT and SIGTERM end the Qt event loop cleanly: the handler only writes one byte into a pipe
// (all it may do in a signal handler); a socket notifier on the pipe's other end runs `onQuit` on
// the GUI thread.
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace nimbrel::shell::qt {

class QuitSignals {
  public:
    // Installs the handlers; at most one instance exists at a time.
    explicit QuitSignals(std::function<void(int signal)> onQuit);
    ~QuitSignals();  // restores the default handlers
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

  private:
    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void(int)> onQuit_;
};

}  // namespace nimbrel::shell::qt
