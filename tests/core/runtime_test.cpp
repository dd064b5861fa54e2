/*
 * Checks the coroutine stream, the cancellable task, the virtual clock, the one-shot result and
 * the log capture without waiting for real time. Tests of coroutines and timers run an io_context
 * by hand: a coroutine is spawned or a timer armed, then poll(), run() or the virtual clock's
 * advance() lets it proceed, and its effects are read from locals or from the owner object. The
 * clock has to be attached to the context before it is advanced, because advance() is expected to
 * run the handlers that fall due before it returns. Where a second thread takes part it only feeds
 * values in; the waiting coroutine resumes on the test thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "core/async_stream.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/once.hpp"
#include "core/task.hpp"

namespace asio = boost::asio;
using namespace nimbrel::core;
using namespace std::chrono_literals;

TEST(AsyncStream, DeliversInOrderThenEnds) {
    asio::io_context io;
    AsyncStream<int> stream;
    std::vector<int> seen;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto v = co_await stream.next()) seen.push_back(*v);
            ended = true;
        },
        asio::detached);
    // poll() takes the reader to its first wait on the still empty stream and returns instead of
    // blocking, so the producer meets a reader that is already suspended.
    io.poll();
    // Producer on another thread, values both before and while the reader waits.
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i) stream.yield(i);
        stream.finish();
    });
    // Nobody runs the context while the producer works, so the reader resumes in run() below. That
    // keeps seen and ended on this thread, and they need no lock.
    producer.join();
    io.run();
    ASSERT_TRUE(ended);
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(stream.yield(5)) << "a finished stream takes nothing more";
}

TEST(AsyncStream, QueuedValuesSurviveFinish) {
    asio::io_context io;
    AsyncStream<std::string> stream;
    stream.yield("a");
    stream.yield("b");
    // No reader exists yet, so the stream itself has to hold both values and the end. next() must
    // hand out "a" and "b" before it gives the empty result that stops the loop.
    stream.finish();
    std::vector<std::string> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto v = co_await stream.next()) seen.push_back(*v);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

namespace {
// An owner whose background loop holds it only weakly while idle and strongly while working.
struct Owner : std::enable_shared_from_this<Owner> {
    explicit Owner(asio::any_io_executor ex, std::shared_ptr<VirtualClock> c)
        : strand(asio::make_strand(ex)), clock(std::move(c)) {}
    // Call this on an Owner that a shared_ptr already holds. From a constructor weak_from_this()
    // would be empty, and the loop would end at its first lock().
    void start() { loop = Task::spawn(strand, run(weak_from_this(), clock)); }
    // Parameters, not lambda captures: the coroutine outlives any temporary lambda.
    static asio::awaitable<void> run(std::weak_ptr<Owner> weak, std::shared_ptr<VirtualClock> clk) {
        for (;;) {
            co_await sleepFor(*clk, 1s);
            // self lasts for one pass of the body, so the loop keeps no Owner alive during the
            // sleep. The clock stays valid there because clk is a shared_ptr of the coroutine's
            // own.
            auto self = weak.lock();
            if (!self) co_return;
            ++self->ticks;
        }
    }
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<VirtualClock> clock;
    Task loop;
    int ticks = 0;
};
}  // namespace

TEST(Task, CancelledTaskStopsAndReleasesItsOwner) {
    asio::io_context io;
    auto clock = std::make_shared<VirtualClock>();
    clock->attach(io);
    auto owner = std::make_shared<Owner>(io.get_executor(), clock);
    owner->start();
    // One advance has to fire three sleeps in a row, each armed only when the one before has
    // ended: ticks becomes 1 at 1 s, 2 at 2 s and 3 at 3 s.
    clock->advance(3s);
    EXPECT_EQ(owner->ticks, 3);

    owner->loop.cancel();
    // The coroutine unwinds on the context, so it needs a poll before the timers are counted.
    io.poll();
    EXPECT_EQ(clock->pendingTimers(), 0u) << "the sleeping wait was cancelled";
    clock->advance(5s);
    EXPECT_EQ(owner->ticks, 3);

    // Dropping the last reference ends the loop of a second owner without an explicit cancel.
    auto other = std::make_shared<Owner>(io.get_executor(), clock);
    std::weak_ptr<Owner> weakOther = other;
    other->start();
    io.poll();
    // This destroys the Owner together with its Task. By the time the timers are counted the clock
    // has passed the 1 s deadline, so the sleep has been cancelled or has ended in a failed
    // lock(); neither leaves a timer behind.
    other.reset();
    io.poll();
    clock->advance(2s);
    EXPECT_TRUE(weakOther.expired());
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(Task, OnDoneReportsCancellation) {
    asio::io_context io;
    auto clock = std::make_shared<VirtualClock>();
    clock->attach(io);
    std::exception_ptr failure;
    bool done = false;
    auto sleepLong = [](std::shared_ptr<VirtualClock> c) -> asio::awaitable<void> {
        co_await sleepFor(*c, 1h);
    };
    Task t = Task::spawn(io.get_executor(), sleepLong(clock), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    // The first poll brings the task to its one-hour sleep, so that cancel() meets a pending wait.
    // The second lets the aborted wait end the coroutine and run the callback.
    io.poll();
    t.cancel();
    io.poll();
    ASSERT_TRUE(done);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

TEST(VirtualClock, FiresThirtySecondTimerWithoutWaiting) {
    asio::io_context io;
    auto clock = std::make_shared<VirtualClock>();
    clock->attach(io);
    const TimePoint start = clock->now();
    bool fired = false;
    TimePoint firedAt{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await sleepFor(*clock, 30s);
            fired = true;
            firedAt = clock->now();
        },
        asio::detached);
    // Real time is measured beside the virtual time: 30 virtual seconds have to pass in under 5
    // real ones.
    const auto wall = std::chrono::steady_clock::now();
    clock->advance(29999ms);
    EXPECT_FALSE(fired);
    // 29,999 ms leaves the timer 1 ms short, and this step lands exactly on the deadline. A
    // deadline equal to the current time therefore counts as reached.
    clock->advance(1ms);
    EXPECT_TRUE(fired);
    EXPECT_EQ(firedAt - start, 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - wall, 5s);
}

TEST(VirtualClock, TimersFireInDeadlineOrderIncludingOnesArmedOnTheWay) {
    asio::io_context io;
    auto clock = std::make_shared<VirtualClock>();
    clock->attach(io);
    std::vector<std::string> order;
    // The coroutines reach clock and order through this lambda's captures, so sleeper has to
    // outlive them. It does: the last one ends at 5 s, within the advance below. The name is a
    // parameter and lives in the coroutine itself.
    auto sleeper = [&](Duration d, std::string name) -> asio::awaitable<void> {
        co_await sleepFor(*clock, d);
        order.push_back(name);
        if (name == "b") {
            // Armed at t=2s inside the window; due at 4s, before "c".
            co_await sleepFor(*clock, 2s);
            order.push_back("b2");
        }
    };
    asio::co_spawn(io, sleeper(5s, "c"), asio::detached);
    asio::co_spawn(io, sleeper(1s, "a"), asio::detached);
    asio::co_spawn(io, sleeper(2s, "b"), asio::detached);
    // The clock has to stop at each deadline on its way. If it jumped straight to 10 s, "b" would
    // arm its second sleep from there, due at 12 s, and "b2" would be missing.
    clock->advance(10s);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b2", "c"}));
}

TEST(VirtualClock, RearmedTimerCancelsItsPendingWait) {
    asio::io_context io;
    auto clock = std::make_shared<VirtualClock>();
    clock->attach(io);
    auto timer = clock->makeTimer(io.get_executor());
    std::vector<boost::system::error_code> results;
    timer->expiresAfter(10s);
    timer->asyncWait([&](boost::system::error_code ec) { results.push_back(ec); });
    // A new expiry aborts the wait that is pending, so its handler reports first, with
    // operation_aborted. The second wait is due at 1 s and completes without an error during the 2
    // s advance.
    timer->expiresAfter(1s);
    timer->asyncWait([&](boost::system::error_code ec) { results.push_back(ec); });
    clock->advance(2s);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], asio::error::operation_aborted);
    EXPECT_FALSE(results[1]);
}

TEST(Once, FirstDecisiveResultWinsLaterOnesIgnored) {
    asio::io_context io;
    Once<int> once;
    std::optional<int> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await once.wait(); }, asio::detached);
    io.poll();
    std::thread a([&] { EXPECT_TRUE(once.resolve(1)); });
    a.join();
    // The waiter has not resumed yet, since the context runs again only below. The 1 must outlast
    // this second resolve() until the waiter reads it.
    EXPECT_FALSE(once.resolve(2));
    io.run();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(once.result(), 1);
}

TEST(Log, CaptureSinkSeesPrefixedLines) {
    log::CaptureSink sink;
    // The pieces are joined with nothing between them, so the prefix brings its own trailing
    // space.
    log::line("[HostServer] ", "refused");
    log::line("[NimbrelHost] session ended");
    EXPECT_TRUE(sink.contains("[HostServer] refused"));
    EXPECT_EQ(sink.lines().size(), 2u);
    EXPECT_EQ(sink.lines()[1], "[NimbrelHost] session ended");
}
