#pragma once
// The one way tests drive an io_context: run what is ready, run for a while of real time, run
// until something holds (bounded by a deadline), run a coroutine to its end, or keep a context
// running on a thread of its own. Real-time deadlines are read here and nowhere else in the
// suites, so every wait in a test is bounded the same way.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace nimbrel::testsupport {

// Runs what is ready now, and what that makes ready, but nothing that comes later (a context
// that ran out of work stops; later posts need the restart). Returns the handlers run.
inline std::size_t pollReady(boost::asio::io_context& io) {
    io.restart();
    return io.poll();
}

// Runs the context until it runs out of work (threads elsewhere may still add some).
inline std::size_t runToIdle(boost::asio::io_context& io) {
    io.restart();
    return io.run();
}

// Runs the context for `d` of real time: for sockets, real timers and X events to arrive.
inline std::size_t pumpFor(boost::asio::io_context& io, std::chrono::milliseconds d) {
    io.restart();
    return io.run_for(d);
}

// Repeats `step`, checking `done` after each, until `done` holds or `limit` of real time passed;
// sleeps `pause` between steps that left it false. Returns whether `done` holds.
template <class Step, class Pred>
bool stepUntil(Step&& step, Pred&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        step();
        if (done()) return true;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return done();
}

// Repeats `step` for `d` of real time (to gather what arrives meanwhile).
template <class Step>
void stepFor(Step&& step, std::chrono::milliseconds d) {
    stepUntil(
        step, [] { return false; }, d);
}

// Runs the context in slices of `slice` until `done` holds or `limit` of real time passed;
// `done` is checked first, so a context is not run when there is nothing to wait for.
template <class Pred>
bool pumpUntil(boost::asio::io_context& io, Pred&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds slice = std::chrono::milliseconds(5)) {
    if (done()) return true;
    return stepUntil([&] { pumpFor(io, slice); }, done, limit);
}

// Runs what is ready, sleeping `pause` between polls, until `done` holds or `limit` of real time
// passed; `done` is checked first. For work that other threads or the kernel make ready.
template <class Pred>
bool pollUntil(boost::asio::io_context& io, Pred&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds pause = std::chrono::milliseconds(5)) {
    if (done()) return true;
    return stepUntil([&] { pollReady(io); }, done, limit, pause);
}

// Waits (without running anything) until `pred` holds or `limit` passes: for effects of other
// threads, real sockets and daemons.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    if (pred()) return true;
    return stepUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, pred,
                     limit);
}

// Repeats `round` (which runs queued work and returns how much it ran) until a round runs
// nothing. False when work was still being made after `maxRounds` rounds.
template <class Round>
bool settleRounds(Round&& round, int maxRounds = 100) {
    for (int i = 0; i < maxRounds; ++i)
        if (round() == 0) return true;
    return false;
}

// Runs an awaitable to completion on `io` from the test's thread and returns its result
// (rethrowing its error); gives up polling after 100,000 rounds and lets the future report.
template <class T>
T runOn(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
    auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    for (int i = 0;
         i < 100000 && fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
        pollReady(io);
        if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            std::this_thread::yield();
    }
    return fut.get();
}

// An io_context on a thread of its own, for tests that talk to real sockets from the test's
// thread.
class IoThread {
  public:
    IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~IoThread() {
        // Let cancellations that were posted last (a task's stop signal) run before stopping, so
        // no coroutine is left parked on a timer.
        for (int i = 0; i < 3; ++i) {
            auto f = boost::asio::post(io_, boost::asio::use_future);
            f.wait_for(std::chrono::seconds(1));
        }
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::io_context& context() { return io_; }

    // Runs `body` on the io thread and waits for its result (rethrowing its exception).
    template <class T>
    T run(boost::asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto f = boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
        if (f.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("coroutine hung");
        return f.get();
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace nimbrel::testsupport
