#include "hostkit/capture_pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

using namespace nimbrel::hostkit;
using namespace std::chrono_literals;
using nimbrel::core::Duration;
using nimbrel::core::TimePoint;

namespace {

constexpr Duration kPacerInterval = 16ms;
const TimePoint kPacerT0 = TimePoint{} + 1h;

// Whether a grab is due at `now`.
bool pacerDue(const CapturePacer& p, TimePoint now) {
    const auto due = p.nextGrab();
    return due && *due <= now;
}

// A capture thread driven by the pacer on virtual time, in steps of 50 µs: changes reach the
// pacer as they happen, a due grab is taken `wake` after it fell due (the thread's wake-up and
// the X round trip), and the encoder is ready again `encode` after each grab.
struct PacedRun {
    std::vector<TimePoint> grabs;
    // Per change: how long until the first grab at or after it (absent: none came).
    std::vector<std::optional<Duration>> waits;
};

PacedRun simulatePacer(Duration interval, const std::vector<Duration>& changes, Duration encode,
                       Duration wake, Duration length) {
    constexpr Duration kStep = 50us;
    CapturePacer p(interval, true);
    PacedRun run;
    std::size_t nextChange = 0;
    TimePoint readyAt = TimePoint::max();   // max: not waiting for the encoder
    TimePoint dueSince = TimePoint::max();  // when the pending grab was first seen due
    for (TimePoint t = kPacerT0; t <= kPacerT0 + length; t += kStep) {
        while (nextChange < changes.size() && kPacerT0 + changes[nextChange] <= t) {
            p.screenChanged();
            ++nextChange;
        }
        if (readyAt <= t) {
            p.consumerReady();
            readyAt = TimePoint::max();
        }
        if (!pacerDue(p, t)) {
            dueSince = TimePoint::max();
            continue;
        }
        dueSince = std::min(dueSince, t);
        if (t < dueSince + wake) continue;
        p.grabbed(t);
        run.grabs.push_back(t);
        readyAt = t + encode;
        dueSince = TimePoint::max();
    }
    for (const Duration c : changes) {
        const auto g = std::lower_bound(run.grabs.begin(), run.grabs.end(), kPacerT0 + c);
        run.waits.push_back(g == run.grabs.end() ? std::nullopt
                                                 : std::optional<Duration>(*g - (kPacerT0 + c)));
    }
    return run;
}

// The most grabs in any window of `window`.
std::size_t mostGrabsIn(const std::vector<TimePoint>& grabs, Duration window) {
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; i < grabs.size(); ++i) {
        while (grabs[i] - grabs[j] >= window) ++j;
        most = std::max(most, i - j + 1);
    }
    return most;
}

// `count` changes every `period` from `from` on, each moved by up to `jitter` either way (seeded).
std::vector<Duration> changeStream(Duration from, int count, Duration period, Duration jitter) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> spread(-jitter.count(), jitter.count());
    std::vector<Duration> out;
    for (int i = 0; i < count; ++i) out.push_back(from + i * period + Duration(spread(random)));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(CapturePacer, StaticScreenIsNeverGrabbedAgain) {
    CapturePacer p(kPacerInterval, true);
    ASSERT_TRUE(pacerDue(p, kPacerT0)) << "the first frame comes at once";
    p.grabbed(kPacerT0);
    p.consumerReady();
    EXPECT_FALSE(p.nextGrab()) << "no change: nothing to wait for, however long";
    // A notification for another monitor's area is found empty and leaves nothing due.
    p.screenChanged();
    ASSERT_TRUE(pacerDue(p, kPacerT0 + 1s));
    p.nothingChanged();
    EXPECT_FALSE(p.nextGrab());
    p.screenChanged();
    EXPECT_TRUE(pacerDue(p, kPacerT0 + 2s)) << "the consumer stayed ready";
}

// The pacer follows the damage: a change is grabbed as soon as the encoder can take it while the
// pacer has credit, and the credit (at most one frame) keeps the average at the frame rate.
TEST(CapturePacer, GrabsFollowChangesWhileTheAverageStaysAtTheFrameRate) {
    const Duration frame60 = std::chrono::nanoseconds(1'000'000'000 / 60);
    struct Case {
        const char* name;
        Duration interval;
        std::vector<Duration> changes;
        Duration encode, wake, length;
        std::optional<Duration> maxWait;  // every change grabbed within this
        std::size_t minGrabs, maxGrabs;   // over the run, the first frame included
        std::size_t maxGrabsPerSecond;
    };
    const std::vector<Case> cases = {
        {"static screen: the first frame only", frame60, {}, 8ms, 300us, 10s, 0ms, 1, 1, 1},
        {"a change after an idle gap is grabbed at once",
         frame60,
         {3s},
         8ms,
         300us,
         5s,
         1ms,
         2,
         2,
         1},
        {"two changes 10 ms apart after an idle gap: both at once",
         frame60,
         {3s, 3s + 10ms},
         8ms,
         300us,
         5s,
         1ms,
         3,
         3,
         2},
        {"a 60 Hz animation, each paint up to 1 ms early or late", frame60,
         changeStream(1s, 600, frame60, 1ms), 8ms, 300us, 12s, 2ms, 601, 601, 62},
        {"a 60 Hz animation painted on time, the grabs waking late", frame60,
         changeStream(1s, 600, frame60, 0ms), 9ms, 600us, 12s, 2ms, 601, 601, 62},
        {"a 30 Hz animation at a 30 fps session", std::chrono::nanoseconds(1'000'000'000 / 30),
         changeStream(1s, 300, 2 * frame60, 1ms), 12ms, 300us, 12s, 2ms, 301, 301, 32},
        {"changes at 240 Hz: no more than the frame rate", frame60,
         changeStream(1s, 2400, frame60 / 4, 0ms), 4ms, 300us, 12s, std::nullopt, 590, 603, 62},
        {"an encoder slower than the frame rate paces the grabs", frame60,
         changeStream(1s, 600, frame60, 1ms), 25ms, 300us, 12s, std::nullopt, 380, 402, 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PacedRun run = simulatePacer(c.interval, c.changes, c.encode, c.wake, c.length);
        EXPECT_GE(run.grabs.size(), c.minGrabs);
        EXPECT_LE(run.grabs.size(), c.maxGrabs);
        EXPECT_LE(mostGrabsIn(run.grabs, 1s), c.maxGrabsPerSecond);
        Duration closest = Duration::max();
        for (std::size_t i = 1; i < run.grabs.size(); ++i)
            closest = std::min(closest, run.grabs[i] - run.grabs[i - 1]);
        EXPECT_GE(closest, c.encode) << "a grab came while the encoder still had the last frame";
        if (!c.maxWait) continue;
        Duration longest{};
        for (const auto& wait : run.waits)
            longest = std::max(longest, wait.value_or(Duration::max()));
        EXPECT_LE(longest, *c.maxWait)
            << "the slowest change waited "
            << std::chrono::duration<double, std::milli>(longest).count() << " ms";
    }
}

TEST(CapturePacer, CreditIsAtMostOneFrame) {
    CapturePacer p(kPacerInterval, false);
    p.grabbed(kPacerT0);
    // However long the screen stayed still, only one extra frame of credit is kept: a burst of
    // changes after an idle minute gets two grabs at once, then one per interval.
    const TimePoint t = kPacerT0 + 60s;
    for (int i = 0; i < 2; ++i) {
        p.screenChanged();
        ASSERT_TRUE(pacerDue(p, t)) << "grab " << i;
        p.grabbed(t);
    }
    p.screenChanged();
    EXPECT_FALSE(pacerDue(p, t + kPacerInterval - 1ms));
    EXPECT_TRUE(pacerDue(p, t + kPacerInterval));
}

TEST(CapturePacer, PacedCaptureWaitsForTheConsumer) {
    CapturePacer p(kPacerInterval, true);
    p.grabbed(kPacerT0);
    p.screenChanged();
    EXPECT_FALSE(p.nextGrab()) << "the encoder still has the last frame";
    p.screenChanged();
    EXPECT_FALSE(p.nextGrab());
    p.consumerReady();
    EXPECT_TRUE(pacerDue(p, kPacerT0 + kPacerInterval)) << "changes while waiting make one grab";
    p.grabbed(kPacerT0 + kPacerInterval);
    p.consumerReady();
    EXPECT_FALSE(p.nextGrab()) << "ready but unchanged";

    // No free buffer: the change stays pending and is tried again one interval later.
    p.screenChanged();
    const TimePoint t = kPacerT0 + 1s;
    ASSERT_TRUE(pacerDue(p, t));
    p.deferred(t);
    EXPECT_FALSE(pacerDue(p, t + kPacerInterval / 2));
    EXPECT_TRUE(pacerDue(p, t + kPacerInterval));
}
