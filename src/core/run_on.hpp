#pragma once
// Awaiting work on another executor (an object's strand) with this coroutine's cancellation
// passed on. co_spawn(ex, body, use_awaitable) does the same, but Boost 1.81 forwards the
// cancellation by dispatching a raw pointer to the child's executor: when the child has just
// finished, the forwarded emit lands on a freed signal. Here the signal is shared, and the emit
// runs on the child's executor only while the body has not ended.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace nimbrel::core {

namespace detail {

struct RunOnState {
    boost::asio::cancellation_signal signal;
    std::atomic<bool> ended{false};
};

template <typename T>
boost::asio::awaitable<T> markEnd(boost::asio::awaitable<T> body,
                                  std::shared_ptr<RunOnState> state) {
    struct Mark {
        std::shared_ptr<RunOnState> state;
        ~Mark() { state->ended.store(true); }
    } mark{std::move(state)};
    co_return co_await std::move(body);
}

}  // namespace detail

template <typename T>
boost::asio::awaitable<T> runOn(boost::asio::any_io_executor ex, boost::asio::awaitable<T> body) {
    namespace asio = boost::asio;
    auto state = std::make_shared<detail::RunOnState>();
    asio::cancellation_state parent = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = parent.slot();
    if (slot.is_connected()) {
        slot.assign([state, ex](asio::cancellation_type type) {
            asio::dispatch(ex, [state, type] {
                if (!state->ended.load()) state->signal.emit(type);
            });
        });
    }
    struct Clear {
        asio::cancellation_slot slot;
        ~Clear() {
            if (slot.is_connected()) slot.clear();
        }
    } clear{slot};
    co_return co_await asio::co_spawn(
        ex, detail::markEnd(std::move(body), state),
        asio::bind_cancellation_slot(state->signal.slot(), asio::use_awaitable));
}

}  // namespace nimbrel::core
