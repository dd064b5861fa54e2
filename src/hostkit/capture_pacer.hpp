#pragma once
// When a change-driven capture grabs next: only after the screen changed, only once the consumer
// can take a frame (when it asks to be waited for), and never sooner than one frame interval
// after the previous grab. Not thread-safe: the capture thread owns it.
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
        if (!lastGrab_) return core::TimePoint{};
        return *lastGrab_ + minInterval_;
    }

    // A frame was grabbed at `at` and handed on.
    void grabbed(core::TimePoint at) {
        changed_ = false;
        ready_ = false;
        lastGrab_ = at;
    }
    // The change turned out to lie outside the captured area: nothing was handed on.
    void nothingChanged() { changed_ = false; }
    // No buffer was free: try again one interval later, the change still pending.
    void deferred(core::TimePoint at) { lastGrab_ = at; }

  private:
    core::Duration minInterval_;
    bool waitForConsumer_;
    bool changed_ = true;
    bool ready_ = true;
    std::optional<core::TimePoint> lastGrab_;
};

}  // namespace nimbrel::hostkit
