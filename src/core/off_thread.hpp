#pragma once
// Runs blocking work (joining a capture or encoder thread, an encoder's timing run) on a thread
// of its own and resumes the awaiting coroutine on its executor, so no io thread ever blocks on
// it. The io_context counts the work as outstanding until the coroutine has resumed, so a run()
// does not return while a caller waits here.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

namespace nimbrel::core {

namespace detail {
inline std::atomic<int> offThreadInFlight{0};
}  // namespace detail

// Works started by offThread whose waiter has not resumed yet (a test settles until none is).
inline int offThreadInFlight() {
    return detail::offThreadInFlight.load();
}

// Completes with the exception the work threw, if any (an awaiting coroutine gets it rethrown).
// Not cancellable: the caller waits for the work to end.
template <class Token = boost::asio::use_awaitable_t<>>
auto offThread(std::function<void()> work, Token&& token = {}) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(std::exception_ptr)>(
        [](auto handler, std::function<void()> w) {
            asio::any_io_executor ex = asio::get_associated_executor(handler);
            // Held by the completion, so it is given up on the io side, never by this thread.
            asio::any_io_executor work =
                asio::prefer(ex, asio::execution::outstanding_work.tracked);
            detail::offThreadInFlight.fetch_add(1);
            std::thread([h = std::move(handler), w = std::move(w), ex,
                         work = std::move(work)]() mutable {
                std::exception_ptr error;
                try {
                    w();
                } catch (...) {
                    error = std::current_exception();
                }
                // What the work held goes here, before the waiter resumes.
                w = nullptr;
                asio::post(ex, [h = std::move(h), error, work = std::move(work)]() mutable {
                    work = asio::any_io_executor();
                    detail::offThreadInFlight.fetch_sub(1);
                    std::move(h)(error);
                });
            }).detach();
        },
        token, std::move(work));
}

}  // namespace nimbrel::core
