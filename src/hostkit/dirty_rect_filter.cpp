/*
 * Each decision builds on what earlier calls left behind: a pending keyframe, the last emit time
 * and the last cursor position.
 */
#include "hostkit/dirty_rect_filter.hpp"

#include <cmath>

namespace nimbrel::hostkit {

SkipDecision DirtyRectFilter::evaluate(const std::vector<Rect>& dirtyRects,
                                       std::optional<Point> cursorPos, bool idle,
                                       core::TimePoint now) {
    // With a limit of 1 s and the last output at 5 s, a call at 6 s forces a keyframe.
    if (now - lastEmitInstant >= maxSkipDuration_) pendingKeyframe_ = true;
    if (pendingKeyframe_) {
        pendingKeyframe_ = false;
        lastEmitInstant = now;
        if (cursorPos) lastCursorPos = *cursorPos;
        return SkipDecision::encode(true);
    }
    bool moved = false;
    if (cursorPos) {
        // The initial -1, -1 means no position is known, so the first sighting is not movement.
        if (lastCursorPos.x >= 0 && lastCursorPos.y >= 0)
            moved = std::fabs(cursorPos->x - lastCursorPos.x) > 0.5 ||
                    std::fabs(cursorPos->y - lastCursorPos.y) > 0.5;
        lastCursorPos = *cursorPos;
    }
    if (idle) return SkipDecision::skip();
    if (dirtyRects.empty() && !moved) return SkipDecision::skip();
    lastEmitInstant = now;
    return SkipDecision::encode(false);
}

}  // namespace nimbrel::hostkit
