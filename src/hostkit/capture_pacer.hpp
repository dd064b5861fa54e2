#pragma once
// When a change-driven capture grabs next: only after the screen changed, only once the consumer
// can take a frame (when it asks to be waited for), and no more often than the frame rate on
// average. The rate is kept by a token bucket holding at most one frame of credit: a change that
// finds credit is grabbed at once, so a grab that fell behind a change catches up with the next
// one instead of staying a part of an interval late on every frame. Not thread-safe: the capture
// thread owns it.
#include <algorithm>
#include <optional>

#include "core/clock.hpp"

namespace nimbrel::hostkit {

class CapturePacer {
  public:
    // The first grab is due at once: the screen counts as changed and the consumer as ready.
    CapturePacer(core::Duration minInterval, bool waitForConsumer)
        : minInterval_(minInterval), waitForConsumer_(waitForConsumer) {}

    void screenChanged() { changed_ = true; }
    void consumerReady() { ready_ = true; }

    // When the next grab is due (a past instant: now); absent while nothing is to be grabbed.
    std::optional<core::TimePoint> nextGrab() const {
        if (!changed_ || (waitForConsumer_ && !ready_)) return std::nullopt;
        core::TimePoint due{};
        // One frame of credit: a grab may come up to one interval ahead of the steady schedule.
        if (schedule_) due = *schedule_ - minInterval_;
        if (retryAt_) due = std::max(due, *retryAt_);
        return due;
    }

    // A frame was grabbed at `at` and handed on: it spends one interval of the schedule, which
    // never starts further back than `at` (credit unused while the screen was still is lost).
    void grabbed(core::TimePoint at) {
        changed_ = false;
        ready_ = false;
        retryAt_.reset();
        schedule_ = std::max(schedule_.value_or(at), at) + minInterval_;
    }
    // The change turned out to lie outside the captured area: nothing was handed on.
    void nothingChanged() { changed_ = false; }
    // No buffer was free: try again one interval later, the change still pending.
    void deferred(core::TimePoint at) { retryAt_ = at + minInterval_; }

  private:
    core::Duration minInterval_;
    bool waitForConsumer_;
    bool changed_ = true;
    bool ready_ = true;
    // The end of the grabs spent so far, each one interval long: a grab is due while it lies at
    // most one interval ahead (the credit), and unused time before `at` is not saved up.
    std::optional<core::TimePoint> schedule_;
    std::optional<core::TimePoint> retryAt_;
};

}  // namespace nimbrel::hostkit
