#include "hostkit/dirty_rect_filter.hpp"

#include <gtest/gtest.h>

using namespace nimbrel::hostkit;
using namespace std::chrono_literals;
using nimbrel::core::TimePoint;

namespace {
const TimePoint t0 = TimePoint{} + 1h;
const std::vector<Rect> oneRect{{0, 0, 10, 10}};
}  // namespace

TEST(DirtyRectFilter, DecidesPerFrameKind) {
    struct Case {
        const char* name;
        std::vector<Rect> rects;
        bool idle;
        SkipDecision expected;
    };
    const Case cases[] = {
        {"idle with rects", oneRect, true, SkipDecision::skip()},
        {"idle without rects", {}, true, SkipDecision::skip()},
        {"changed without rects", {}, false, SkipDecision::skip()},
        {"changed with a rect", oneRect, false, SkipDecision::encode(false)},
    };
    for (const auto& c : cases) {
        DirtyRectFilter f(5s, t0);
        EXPECT_EQ(f.evaluate(c.rects, std::nullopt, c.idle, t0 + 1s), c.expected) << c.name;
    }
}

TEST(DirtyRectFilter, ForcesKeyframeAtExactlyMaxSkipThenSkipsAgain) {
    DirtyRectFilter f(5s, t0);
    EXPECT_EQ(f.evaluate({}, std::nullopt, true, t0 + 4999ms), SkipDecision::skip());
    EXPECT_EQ(f.evaluate({}, std::nullopt, true, t0 + 5s), SkipDecision::encode(true));
    EXPECT_EQ(f.lastEmitInstant, t0 + 5s);
    EXPECT_EQ(f.evaluate({}, std::nullopt, true, t0 + 6s), SkipDecision::skip());
    EXPECT_EQ(f.evaluate({}, std::nullopt, true, t0 + 9999ms), SkipDecision::skip());
    EXPECT_EQ(f.evaluate({}, std::nullopt, true, t0 + 10s), SkipDecision::encode(true));
}

TEST(DirtyRectFilter, EncodedFramesPostponeTheForcedKeyframe) {
    DirtyRectFilter f(5s, t0);
    EXPECT_EQ(f.evaluate(oneRect, std::nullopt, false, t0 + 4s), SkipDecision::encode(false));
    EXPECT_EQ(f.evaluate({}, std::nullopt, true, t0 + 8s), SkipDecision::skip());
    EXPECT_EQ(f.evaluate({}, std::nullopt, true, t0 + 9s), SkipDecision::encode(true));
}

TEST(DirtyRectFilter, PendingRequestForcesTheNextFrameOnce) {
    DirtyRectFilter f(5s, t0);
    f.requestKeyframe();
    EXPECT_EQ(f.evaluate({}, std::nullopt, true, t0 + 1s), SkipDecision::encode(true));
    EXPECT_EQ(f.evaluate({}, std::nullopt, true, t0 + 2s), SkipDecision::skip());
    f.requestKeyframe();
    EXPECT_EQ(f.evaluate(oneRect, std::nullopt, false, t0 + 3s), SkipDecision::encode(true));
}

TEST(DirtyRectFilter, CursorMovementAboveHalfAPixelCounts) {
    DirtyRectFilter f(5s, t0);
    EXPECT_EQ(f.evaluate({}, Point{1, 1}, false, t0 + 1ms), SkipDecision::skip())
        << "no earlier position";
    EXPECT_EQ(f.evaluate({}, Point{1.4, 1.4}, false, t0 + 2ms), SkipDecision::skip())
        << "0.4 apart";
    EXPECT_EQ(f.evaluate({}, Point{2.0, 1.4}, false, t0 + 3ms), SkipDecision::encode(false))
        << "x 0.6 apart";
    EXPECT_EQ(f.evaluate({}, Point{9, 9}, true, t0 + 4ms), SkipDecision::skip())
        << "idle wins over movement";
    EXPECT_EQ(f.lastCursorPos, (Point{9, 9}));
}

TEST(DirtyRectFilter, ForcedKeyframeStoresCursorPosition) {
    DirtyRectFilter f(5s, t0);
    f.requestKeyframe();
    EXPECT_EQ(f.evaluate({}, Point{5, 5}, true, t0), SkipDecision::encode(true));
    EXPECT_EQ(f.evaluate({}, Point{5.2, 5.2}, false, t0 + 1ms), SkipDecision::skip());
}
