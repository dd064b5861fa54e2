#pragma once
// Decides per captured frame whether to encode it: idle and unchanged frames are skipped, a
// requested keyframe is forced, and so is one after maxSkipDuration without output.
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "hostkit/geometry.hpp"

namespace nimbrel::hostkit {

struct SkipDecision {
    enum class Kind { encode, skip };
    Kind kind = Kind::skip;
    bool forceKeyframe = false;

    static SkipDecision encode(bool force) { return {Kind::encode, force}; }
    static SkipDecision skip() { return {Kind::skip, false}; }
    bool operator==(const SkipDecision&) const = default;
};

class DirtyRectFilter {
  public:
    DirtyRectFilter(core::Duration maxSkipDuration, core::TimePoint startInstant)
        : lastEmitInstant(startInstant), maxSkipDuration_(maxSkipDuration) {}

    void requestKeyframe() { pendingKeyframe_ = true; }
    SkipDecision evaluate(const std::vector<Rect>& dirtyRects, std::optional<Point> cursorPos,
                          bool idle, core::TimePoint now);
    void didEmit(core::TimePoint at) { lastEmitInstant = at; }
    core::Duration maxSkipDuration() const { return maxSkipDuration_; }

    Point lastCursorPos{-1, -1};
    core::TimePoint lastEmitInstant;

  private:
    bool pendingKeyframe_ = false;
    core::Duration maxSkipDuration_;
};

}  // namespace nimbrel::hostkit
