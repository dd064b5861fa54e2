#pragma once
// The model's main thread and poll timer on the Qt event loop.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <memory>

#include "shell/shell_services.hpp"

namespace nimbrel::shell::qt {

// Runs posted functions on the thread of `context` (the GUI thread), in posting order, through
// queued calls. post() may come from any thread. At most `limit` functions wait at a time; a post
// beyond that is dropped and logged, so a flood from a server thread cannot grow the event queue
// without bound.
class QtMainThreadExecutor : public Executor,
                             public std::enable_shared_from_this<QtMainThreadExecutor> {
  public:
    static constexpr std::size_t kDefaultLimit = 4096;
    explicit QtMainThreadExecutor(QObject* context, std::size_t limit = kDefaultLimit);
    void post(std::function<void()> fn) override;
    std::size_t pending() const { return pending_.load(); }
    std::size_t dropped() const { return dropped_.load(); }

  private:
    QPointer<QObject> context_;
    std::size_t limit_;
    std::atomic<std::size_t> pending_{0};
    std::atomic<std::size_t> dropped_{0};
    std::atomic<bool> dropLogged_{false};
};

// The poll on a QTimer of the GUI thread; start and stop are called there.
class QtPollTimer : public PollTimer {
  public:
    QtPollTimer();
    void start(core::Duration interval, std::function<void()> tick) override;
    void stop() override;

  private:
    std::unique_ptr<QTimer> timer_;
    std::function<void()> tick_;
};

}  // namespace nimbrel::shell::qt
