#pragma once
// Stream from any number of producers (any thread) to one reader awaiting next(). Unbounded by
// default; a bounded stream folds a value that finds it full into the newest waiting one (for
// video: the newer frame replaces the unsent one, keeping what must not be lost with it).
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/stored_handler.hpp"

namespace nimbrel::core {

template <class T>
class AsyncStream {
    using Signature = void(boost::system::error_code, std::optional<T>);
    using Handler = StoredHandler<Signature>;

  public:
    // Merges `newer` into `waiting`, the newest value that waits, when the stream is full.
    using Fold = std::function<void(T& waiting, T&& newer)>;

  private:
    struct State {
        std::mutex mutex;
        std::deque<T> queue;
        bool finished = false;
        std::optional<Handler> waiter;
        std::size_t limit = 0;  // 0: unbounded
        Fold fold;
    };

  public:
    AsyncStream() : state_(std::make_shared<State>()) {}
    // At most `limit` (at least 1) values wait.
    AsyncStream(std::size_t limit, Fold fold) : state_(std::make_shared<State>()) {
        state_->limit = limit > 0 ? limit : 1;
        state_->fold = std::move(fold);
    }

    // Hands a value to the reader; false once the stream has finished (the value is dropped).
    bool yield(T value) const {
        std::unique_lock lock(state_->mutex);
        if (state_->finished) return false;
        if (state_->waiter) {
            Handler h = std::move(*state_->waiter);
            state_->waiter.reset();
            lock.unlock();
            complete(std::move(h), {}, std::optional<T>(std::move(value)));
        } else if (state_->limit && state_->queue.size() >= state_->limit) {
            state_->fold(state_->queue.back(), std::move(value));
        } else {
            state_->queue.push_back(std::move(value));
        }
        return true;
    }

    // Drops every value that waits and hands `value` over in their place (for video: a keyframe
    // makes the frames before it unneeded). Returns how many were dropped; nothing once finished.
    std::size_t replaceWaiting(T value) const {
        std::unique_lock lock(state_->mutex);
        if (state_->finished) return 0;
        const std::size_t dropped = state_->queue.size();
        state_->queue.clear();
        if (state_->waiter) {
            Handler h = std::move(*state_->waiter);
            state_->waiter.reset();
            lock.unlock();
            complete(std::move(h), {}, std::optional<T>(std::move(value)));
        } else {
            state_->queue.push_back(std::move(value));
        }
        return dropped;
    }

    // Ends the stream: the reader gets what is queued, then an empty result.
    void finish() const {
        std::unique_lock lock(state_->mutex);
        if (state_->finished) return;
        state_->finished = true;
        if (state_->waiter) {
            Handler h = std::move(*state_->waiter);
            state_->waiter.reset();
            lock.unlock();
            complete(std::move(h), {}, std::nullopt);
        }
    }

    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    std::size_t pending() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    // The next value, or an empty result at the end. Cancellation completes with operation_aborted.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto next(Token&& token = {}) const {
        return boost::asio::async_initiate<Token, Signature>(
            [state = state_](auto handler) {
                std::unique_lock lock(state->mutex);
                if (!state->queue.empty()) {
                    std::optional<T> v(std::move(state->queue.front()));
                    state->queue.pop_front();
                    lock.unlock();
                    complete(Handler(std::move(handler)), {}, std::move(v));
                    return;
                }
                if (state->finished) {
                    lock.unlock();
                    complete(Handler(std::move(handler)), {}, std::nullopt);
                    return;
                }
                parkCancellable(state, Handler(std::move(handler)), std::optional<T>{});
            },
            token);
    }

  private:
    static void complete(Handler h, boost::system::error_code ec, std::optional<T> v) {
        std::move(h).complete(ec, std::move(v));
    }

    std::shared_ptr<State> state_;
};

}  // namespace nimbrel::core
