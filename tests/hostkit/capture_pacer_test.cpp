#include "hostkit/capture_pacer.hpp"

#include <gtest/gtest.h>

using namespace nimbrel::hostkit;
using namespace std::chrono_literals;
using nimbrel::core::TimePoint;

namespace {

constexpr nimbrel::core::Duration kPacerInterval = 16ms;
const TimePoint kPacerT0 = TimePoint{} + 1h;

// Whether a grab is due at `now`.
bool pacerDue(const CapturePacer& p, TimePoint now) {
    const auto due = p.nextGrab();
    return due && *due <= now;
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

TEST(CapturePacer, ChangeIsGrabbedWithinOneIntervalButNeverFasterThanTheFrameRate) {
    struct Case {
        const char* name;
        nimbrel::core::Duration changeAfterGrab;  // when the screen changes, after the last grab
        nimbrel::core::Duration grabAfterGrab;    // when the next grab is due
    };
    const Case cases[] = {
        {"long after", 5s, 5s},
        {"just after one interval", kPacerInterval + 1ms, kPacerInterval + 1ms},
        {"right after the grab", 1ms, kPacerInterval},
        {"half an interval after", kPacerInterval / 2, kPacerInterval},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturePacer p(kPacerInterval, false);
        p.grabbed(kPacerT0);
        EXPECT_FALSE(p.nextGrab());
        p.screenChanged();
        const TimePoint changedAt = kPacerT0 + c.changeAfterGrab;
        const auto due = p.nextGrab();
        ASSERT_TRUE(due);
        EXPECT_EQ(std::max(*due, changedAt), kPacerT0 + c.grabAfterGrab);
        EXPECT_LE(std::max(*due, changedAt) - changedAt, kPacerInterval);
    }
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
