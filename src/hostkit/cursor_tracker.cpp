/*
 * Compares the cursor's serial and normalized position with the last values seen and passes
 * differences to onMessage. start() and stop() post their work to the strand, and watch() and both
 * timers are given the same strand, so the tracking state needs no lock. A source that accepts
 * watch() drives sourceChanged(), which spaces the checks by kInterval; for any other source a
 * coroutine calls tick() at that interval.
 */
#include "hostkit/cursor_tracker.hpp"

#include <boost/asio/post.hpp>
#include <cmath>
#include <stdexcept>

#include "core/serial_executor.hpp"

namespace nimbrel::hostkit {

std::shared_ptr<CursorTracker> CursorTracker::make(boost::asio::any_io_executor ex,
                                                   std::shared_ptr<CursorSource> source,
                                                   std::shared_ptr<core::Clock> clock) {
    if (!source) throw std::invalid_argument("a cursor tracker needs a cursor source");
    return std::shared_ptr<CursorTracker>(
        new CursorTracker(std::move(ex), std::move(source), std::move(clock)));
}

CursorTracker::CursorTracker(boost::asio::any_io_executor ex, std::shared_ptr<CursorSource> source,
                             std::shared_ptr<core::Clock> clock)
    : strand_(core::serialExecutor(ex)), source_(std::move(source)), clock_(std::move(clock)) {}

void CursorTracker::start(std::uint16_t displayID, Rect displayFrame) {
    boost::asio::post(strand_, [self = shared_from_this(), displayID, displayFrame] {
        self->displayID_ = displayID;
        self->displayFrame_ = displayFrame;
        // With no serial remembered and the last position at -1, outside the 0 to 1 range, the
        // next tick reports both even if nothing has changed since an earlier run.
        self->lastImageID_.reset();
        self->lastNormX_ = self->lastNormY_ = -1;
        self->running_ = true;
        self->checkHeld_ = false;
        self->lastCheck_.reset();
        // The tracker owns the source, so a strong reference in the callback could form a cycle
        // that keeps both alive.
        std::weak_ptr<CursorTracker> weak = self;
        self->watching_ = self->source_->watch(self->strand_, [weak] {
            if (auto tracker = weak.lock()) tracker->sourceChanged();
        });
        if (self->watching_) {
            // The first check reports image and position; later ones come with changes.
            self->sourceChanged();
            return;
        }
        // Captures nothing: the arguments are copied into the coroutine's frame, while captures
        // would die with this local lambda when the posted handler returns.
        auto loop = [](std::weak_ptr<CursorTracker> weak,
                       std::shared_ptr<core::Clock> clock) -> boost::asio::awaitable<void> {
            auto next = clock->now();
            for (;;) {
                {
                    // The strong reference ends with this block, before the sleep, so a waiting
                    // loop does not keep the tracker alive.
                    auto self = weak.lock();
                    if (!self) co_return;
                    self->tick();
                }
                // Counting from the previous deadline keeps the time spent in tick() from
                // stretching the period.
                next += kInterval;
                co_await core::sleepUntil(*clock, next);
            }
        };
        self->timer_ = core::Task::spawn(self->strand_, loop(self->weak_from_this(), self->clock_));
    });
}

void CursorTracker::stop() {
    boost::asio::post(strand_, [self = shared_from_this()] {
        self->timer_ = {};
        self->running_ = false;
        // A timer handler that was already queued when cancel() is called still runs; it sees this
        // flag cleared and returns.
        self->checkHeld_ = false;
        if (self->holdTimer_) self->holdTimer_->cancel();
        if (self->watching_) self->source_->unwatch();
        self->watching_ = false;
    });
}

void CursorTracker::sourceChanged() {
    if (!running_ || checkHeld_) return;
    const auto now = clock_->now();
    // The interval is about 8.33 ms. After a check at 0 ms, a change at 3 ms arms the timer for
    // 8.33 ms, and another at 5 ms returns above because a check is already held.
    if (!lastCheck_ || now - *lastCheck_ >= kInterval) {
        lastCheck_ = now;
        tick();
        return;
    }
    // Too soon after the last check: one check when the interval is over covers every change
    // until then.
    checkHeld_ = true;
    if (!holdTimer_) holdTimer_ = clock_->makeTimer(strand_);
    holdTimer_->expiresAt(*lastCheck_ + kInterval);
    holdTimer_->asyncWait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || !self->checkHeld_) return;
        self->checkHeld_ = false;
        if (!self->running_) return;
        self->lastCheck_ = self->clock_->now();
        self->tick();
    });
}

void CursorTracker::tick() {
    checkShape();
    checkPosition();
}

void CursorTracker::checkShape() {
    const std::uint64_t serial = source_->currentSerial();
    if (lastImageID_ && *lastImageID_ == serial) return;
    // Remembered before converting, so an image that cannot be sent is not tried again.
    lastImageID_ = serial;
    auto image = source_->image();
    if (!image) return;
    // The cursor may change between the two calls, so the serial of the image actually fetched is
    // the one to compare next time.
    lastImageID_ = image->serial;
    // The message fields are 16 bits wide; a larger or negative value would wrap in the casts
    // below.
    if (image->width > 0xFFFF || image->height > 0xFFFF || image->hotspotX < 0 ||
        image->hotspotY < 0 || image->hotspotX > 0xFFFF || image->hotspotY > 0xFFFF)
        return;
    auto png = encodeCursorPng(*image, kMaxPngBytes);
    if (!png) return;
    protocol::CursorImage ci;
    ci.width = std::uint16_t(image->width);
    ci.height = std::uint16_t(image->height);
    ci.hotspotX = std::uint16_t(image->hotspotX);
    ci.hotspotY = std::uint16_t(image->hotspotY);
    ci.pngData = std::move(*png);
    if (onMessage) onMessage(protocol::ControlMessage::cursorImage{std::move(ci)});
}

void CursorTracker::checkPosition() {
    const auto at = source_->pointerLocation();
    if (!at) return;
    float x = 0, y = 0;
    const Rect& f = displayFrame_;
    // For a frame at x 1920 that is 1920 wide, a pointer at 2880 gives 0.5 and one at 1000 is
    // clamped to 0. A frame without area yields 0, 0.
    if (f.width > 0 && f.height > 0) {
        x = std::clamp(float((at->x - f.x) / f.width), 0.0f, 1.0f);
        y = std::clamp(float((at->y - f.y) / f.height), 0.0f, 1.0f);
    }
    constexpr float kStep = 1.0f / 32768.0f;
    // The stored position changes only with a report, so a slow drift in tiny steps still adds up
    // to one.
    if (std::fabs(x - lastNormX_) > kStep || std::fabs(y - lastNormY_) > kStep) {
        lastNormX_ = x;
        lastNormY_ = y;
        if (onMessage) onMessage(protocol::ControlMessage::cursorPosition{x, y, displayID_});
    }
}

}  // namespace nimbrel::hostkit
