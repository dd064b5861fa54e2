// The system clock counts boot time (CLOCK_BOOTTIME), which keeps running while the machine is
// suspended. A time namespace whose boot time is a day ahead of its monotonic time stands in for a
// machine that has spent a day suspended.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/clock.hpp"

namespace asio = boost::asio;
using namespace nimbrel::core;
using namespace std::chrono_literals;

namespace {

constexpr int kSkip = 77;
constexpr auto kSuspended = 24h;

enum Failure { kNowNotOnBootTime = 10, kNowBehindBootTime, kTimerMissedDeadline, kTimerEarly };

// Runs inside the shifted namespace; returns 0 or the first Failure.
int checkClockAndTimer() {
    timespec before{};
    ::clock_gettime(CLOCK_BOOTTIME, &before);
    const auto now = Clock::system()->now();
    const auto monotonic = std::chrono::steady_clock::now();
    if (now.time_since_epoch() - monotonic.time_since_epoch() < kSuspended - 1h)
        return kNowNotOnBootTime;
    if (now.time_since_epoch() < std::chrono::seconds(before.tv_sec)) return kNowBehindBootTime;

    // A timer armed on that clock fires after its own delay, not a day off either way.
    asio::io_context io;
    auto timer = Clock::system()->makeTimer(io.get_executor());
    const auto armedAt = Clock::system()->now();
    timer->expiresAfter(50ms);
    bool fired = false;
    timer->asyncWait([&](boost::system::error_code ec) { fired = !ec; });
    io.run_for(5s);
    if (!fired) return kTimerMissedDeadline;
    if (Clock::system()->now() - armedAt < 50ms) return kTimerEarly;
    return 0;
}

// Runs `check` in a child of a fresh time namespace whose boot time is shifted by kSuspended.
int runShifted(int (*check)()) {
    const pid_t outer = ::fork();
    if (outer < 0) return kSkip;
    if (outer == 0) {
        // Only children enter the new namespace, and only before its offsets are written.
        if (::unshare(CLONE_NEWTIME) != 0) ::_exit(kSkip);
        FILE* offsets = std::fopen("/proc/self/timens_offsets", "w");
        if (!offsets) ::_exit(kSkip);
        const long seconds = std::chrono::duration_cast<std::chrono::seconds>(kSuspended).count();
        const bool written = std::fprintf(offsets, "boottime %ld 0\n", seconds) > 0;
        if (std::fclose(offsets) != 0 || !written) ::_exit(kSkip);
        const pid_t inner = ::fork();
        if (inner < 0) ::_exit(kSkip);
        if (inner == 0) ::_exit(check());
        int status = 0;
        ::waitpid(inner, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    int status = 0;
    ::waitpid(outer, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

TEST(SystemClock, CountsBootTimeAndItsTimersFireOnIt) {
    const int result = runShifted(checkClockAndTimer);
    if (result == kSkip) GTEST_SKIP() << "time namespaces are not permitted here";
    EXPECT_NE(result, kNowNotOnBootTime) << "now() does not count the time spent suspended";
    EXPECT_NE(result, kNowBehindBootTime) << "now() is behind CLOCK_BOOTTIME";
    EXPECT_NE(result, kTimerMissedDeadline) << "a 50 ms timer did not fire within 5 s";
    EXPECT_NE(result, kTimerEarly) << "a 50 ms timer fired early";
    EXPECT_EQ(result, 0);
}
