/*
 * Joins a producer that settles a value with a waiter that wants it, in either order. If the value
 * comes first, wait completes from the stored result; if the waiter comes first, it is parked and
 * resolve hands it the value. Both paths meet in one State guarded by its mutex, and completions
 * are posted through StoredHandler.
 */
#pragma once
// Exactly-once completion: the first decisive result wins, later ones are ignored. Results may
// arrive from any thread; one waiter awaits the outcome.
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "core/stored_handler.hpp"

namespace nimbrel::core {

template <class T>
class Once {
    using Signature = void(boost::system::error_code, T);
    using Handler = StoredHandler<Signature>;
    // Copies of a Once share this, so resolving one settles them all.
    struct State {
        std::mutex mutex;
        std::optional<T> result;
        std::optional<Handler> waiter;
    };

  public:
    Once() : state_(std::make_shared<State>()) {}

    // True when this call decided the outcome.
    bool resolve(T value) const {
        std::unique_lock lock(state_->mutex);
        if (state_->result) return false;
        state_->result.emplace(std::move(value));
        if (state_->waiter) {
            // Taking the waiter out under the mutex keeps resolve and a cancellation from both
            // completing it: whichever comes second finds the optional empty.
            Handler h = std::move(*state_->waiter);
            state_->waiter.reset();
            T copy = *state_->result;
            lock.unlock();
            complete(std::move(h), {}, std::move(copy));
        }
        return true;
    }

    bool isResolved() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    std::optional<T> result() const {
        std::lock_guard lock(state_->mutex);
        return state_->result;
    }

    // Completes with the decisive result; cancellation completes with operation_aborted.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto wait(Token&& token = {}) const {
        return boost::asio::async_initiate<Token, Signature>(
            [state = state_](auto handler) {
                std::unique_lock lock(state->mutex);
                if (state->result) {
                    T copy = *state->result;
                    lock.unlock();
                    complete(Handler(std::move(handler)), {}, std::move(copy));
                    return;
                }
                // Still under the lock that found no result, so no resolve can slip in between
                // check and parking and miss the handler.
                parkCancellable(state, Handler(std::move(handler)), T{});
            },
            token);
    }

  private:
    static void complete(Handler h, boost::system::error_code ec, T v) {
        std::move(h).complete(ec, std::move(v));
    }
    std::shared_ptr<State> state_;
};

}  // namespace nimbrel::core
