#pragma once
// A completion handler kept for later, together with the executor it must run on.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

namespace nimbrel::core {

template <class Signature>
class StoredHandler;

template <class... Args>
class StoredHandler<void(Args...)> {
  public:
    // `fallback` runs handlers that bring no executor of their own (plain callbacks).
    template <class H>
    StoredHandler(H&& h, const boost::asio::any_io_executor& fallback)
        : executor_(boost::asio::get_associated_executor(h, fallback)),
          handler_(std::forward<H>(h)) {}
    template <class H>
    explicit StoredHandler(H&& h) : StoredHandler(std::forward<H>(h), defaultExecutor()) {}

    boost::asio::cancellation_slot cancellationSlot() const {
        return boost::asio::get_associated_cancellation_slot(handler_);
    }

    // Posts the completion to the waiter's executor, never running it inside the caller. The
    // cancellation slot is cleared there too: the waiter's own executor is where a cancellation
    // is emitted, and a completion from another thread must not free the slot's handler under it
    // (until then a cancellation finds the operation gone and does nothing).
    void complete(Args... args) && {
        boost::asio::post(executor_, [h = std::move(handler_),
                                      tup = std::make_tuple(std::move(args)...)]() mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) slot.clear();
            std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tup));
        });
    }

  private:
    static boost::asio::any_io_executor defaultExecutor() { return boost::asio::system_executor(); }
    boost::asio::any_io_executor executor_;
    boost::asio::any_completion_handler<void(Args...)> handler_;
};

// Parks `handler` as `state->waiter` (the caller holds state->mutex) so that cancelling the
// waiting operation completes it with operation_aborted and `aborted`. State needs `mutex` and
// `std::optional<StoredHandler<...>> waiter`.
template <class State, class Value>
void parkCancellable(const std::shared_ptr<State>& state,
                     StoredHandler<void(boost::system::error_code, Value)> handler, Value aborted) {
    auto slot = handler.cancellationSlot();
    if (slot.is_connected()) {
        std::weak_ptr<State> weak = state;
        slot.assign([weak, aborted](boost::asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            std::unique_lock lock(s->mutex);
            if (!s->waiter) return;
            auto h = std::move(*s->waiter);
            s->waiter.reset();
            lock.unlock();
            std::move(h).complete(boost::asio::error::operation_aborted, aborted);
        });
    }
    state->waiter.emplace(std::move(handler));
}

}  // namespace nimbrel::core
