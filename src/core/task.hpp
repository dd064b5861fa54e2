#pragma once
// A cancellable background task: co_spawn with a cancellation slot; the handle cancels on
// destruction, so a loop that holds its owner weakly ends when the owner is gone.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <functional>
#include <memory>

namespace nimbrel::core {

class Task {
  public:
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { cancel(); }

    // Starts `body` on `ex` (usually the owner's strand). `onDone` runs on that executor with the
    // exception that ended the body, if any (cancellation shows up as operation_aborted).
    static Task spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body,
                      std::function<void(std::exception_ptr)> onDone = {}) {
        Task t;
        t.state_ = std::make_shared<State>();
        t.state_->executor = ex;
        auto st = t.state_;
        boost::asio::co_spawn(
            ex, std::move(body),
            boost::asio::bind_cancellation_slot(
                st->signal.slot(), [st, onDone = std::move(onDone)](std::exception_ptr e) {
                    st->done.store(true);
                    if (onDone) onDone(e);
                }));
        return t;
    }

    // Asks the task to stop: its pending wait completes with operation_aborted. Safe from any
    // thread; the signal is emitted on the task's own executor.
    void cancel() {
        if (!state_) return;
        auto st = std::move(state_);
        if (st->done.load()) return;
        boost::asio::post(st->executor, [st] {
            if (!st->done.load()) st->signal.emit(boost::asio::cancellation_type::all);
        });
    }

    // Lets the task run to its end on its own; the handle no longer cancels it.
    void detach() { state_.reset(); }

    bool valid() const { return state_ != nullptr; }
    bool finished() const { return !state_ || state_->done.load(); }

  private:
    struct State {
        boost::asio::cancellation_signal signal;
        std::atomic<bool> done{false};
        boost::asio::any_io_executor executor;
    };
    std::shared_ptr<State> state_;
};

}  // namespace nimbrel::core
