// Awaiting work on another strand: the awaiting coroutine's cancellation reaches the work on its
// own strand, and a cancellation racing the work's end does no harm (run under the sanitizers,
// the race shows up as a use after free when the forwarding outlives the work).
#include "core/run_on.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/error_text.hpp"
#include "core/task.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using nimbrel::core::runOn;
using nimbrel::core::Task;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// The post makes the work suspend at least once, giving a cancellation a point to land on.
// Multiples of 7 fail, 0 included, so both results and errors travel back.
asio::awaitable<int> valueOrError(Strand b, int n) {
    co_await asio::post(b, asio::use_awaitable);
    if (n % 7 == 0) throw std::runtime_error("seven");
    co_return n;
}

// Boost's system_error is a runtime_error too, so a cancellation reported that way is also caught
// here and takes one off the sum. The total therefore depends on timing, and no test checks it.
asio::awaitable<void> sumOf(Strand b, int n, std::atomic<int>* sum) {
    try {
        *sum += co_await runOn(b, valueOrError(b, n));
    } catch (const std::runtime_error&) {
        *sum -= 1;
    }
}

// Four threads serve one io_context, so two strands can truly run at the same time and the races
// are real.
class RunOn : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    }
    void TearDown() override {
        // The guard keeps run() from returning while there is nothing to do; without dropping it
        // first, the joins would wait forever.
        work.reset();
        for (auto& t : threads) t.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
};

TEST_F(RunOn, TheAwaitersCancellationReachesTheWorkOnItsStrand) {
    auto a = asio::make_strand(io);
    auto b = asio::make_strand(io);
    std::promise<std::string> workEnded;
    std::promise<bool> awaiterEnded;
    std::atomic<bool> onB{false};
    std::promise<void> started;
    // The coroutine reaches its captures through this closure object, so the lambda is kept in a
    // variable that outlives the run rather than called as a temporary.
    auto work = [&]() -> asio::awaitable<int> {
        onB = b.running_in_this_thread();
        // Far longer than the 5 s waits below, so the test passes only if the cancellation ends
        // the wait.
        asio::steady_timer timer(b, 30s);
        // Signalled from inside the work, so the cancel below cannot come before it has begun.
        started.set_value();
        try {
            co_await timer.async_wait(asio::use_awaitable);
            workEnded.set_value("expired");
        } catch (const std::exception& e) {
            workEnded.set_value(
                nimbrel::core::isCancellation(std::current_exception()) ? "cancelled" : e.what());
            // Passed on so that the awaiter ends with the same cancellation; swallowed here, it
            // would look like a normal result.
            throw;
        }
        co_return 1;
    };
    auto awaiter = [&]() -> asio::awaitable<void> { (void)co_await runOn(b, work()); };
    Task task = Task::spawn(a, awaiter(), [&](std::exception_ptr e) {
        awaiterEnded.set_value(nimbrel::core::isCancellation(e));
    });
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    task.cancel();
    auto ended = workEnded.get_future();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ended.get(), "cancelled");
    EXPECT_TRUE(onB.load());
    auto awaited = awaiterEnded.get_future();
    ASSERT_EQ(awaited.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(awaited.get()) << "the awaiter ends with the work's cancellation";
}

TEST_F(RunOn, ResultsAndErrorsComeBackAndCancellationsRacingTheEndAreHarmless) {
    auto a = asio::make_strand(io);
    auto b = asio::make_strand(io);
    std::atomic<int> sum{0};
    std::atomic<int> ended{0};
    constexpr int kRounds = 2000;
    for (int i = 0; i < kRounds; ++i) {
        // The end handler counts a task whether it ended with a value, an error or a cancellation,
        // so each round must add exactly one.
        Task task = Task::spawn(a, sumOf(b, i, &sum), [&ended](std::exception_ptr) { ++ended; });
        // Cancelled at once: the work may be running, just ended, or long gone.
        task.cancel();
    }
    // A deadline turns a lost completion into a failed count instead of a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ended.load() < kRounds && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ended.load(), kRounds);
}

TEST_F(RunOn, WithoutCancellationTheValueArrives) {
    auto b = asio::make_strand(io);
    auto work = [b]() -> asio::awaitable<int> {
        co_await asio::post(b, asio::use_awaitable);
        co_return 42;
    };
    // Spawned on the context itself, not on a strand, so the awaiter starts outside b and the
    // value has to cross back. The future would rethrow an error from get().
    auto f = asio::co_spawn(io, runOn(b, work()), asio::use_future);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);
}

}  // namespace
