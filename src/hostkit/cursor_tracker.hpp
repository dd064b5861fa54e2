#pragma once
// Tells the client what the cursor looks like and where it is: it compares the cursor image's
// identity and the pointer position within one display, and reports changes as cursorImage and
// cursorPosition control messages. A source that reports changes is checked only when it does,
// at most 120 times a second; one that cannot is polled 120 times a second.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "core/task.hpp"
#include "hostkit/cursor_png.hpp"
#include "hostkit/geometry.hpp"
#include "protocol/control_message.hpp"

namespace nimbrel::hostkit {

class CursorSource {
  public:
    virtual ~CursorSource() = default;
    // Identity of the current cursor image; cheap (X: the serial of the last change notification).
    virtual std::uint64_t currentSerial() = 0;
    virtual std::optional<CursorBitmap> image() = 0;
    // Pointer position on the desktop, top-left origin.
    virtual std::optional<Point> pointerLocation() = 0;
    // From now on `changed` runs on `ex` whenever the cursor image may have changed or the
    // pointer may have moved, until unwatch(); the other calls then come on `ex` too. False: the
    // source cannot tell, and is polled.
    virtual bool watch(boost::asio::any_io_executor /*ex*/, std::function<void()> /*changed*/) {
        return false;
    }
    virtual void unwatch() {}
};

class CursorTracker : public std::enable_shared_from_this<CursorTracker> {
  public:
    // Serial: the owner's strand when given one (a session's parts share it), else its own.
    using Strand = boost::asio::any_io_executor;
    // Largest PNG a cursorImage message can carry within one datagram.
    static constexpr std::size_t kMaxPngBytes = 1155;
    static constexpr core::Duration kInterval = std::chrono::nanoseconds(1'000'000'000 / 120);

    // Throws std::invalid_argument without a source.
    static std::shared_ptr<CursorTracker> make(boost::asio::any_io_executor ex,
                                               std::shared_ptr<CursorSource> source,
                                               std::shared_ptr<core::Clock> clock);

    // Receives every message, on the tracker's strand. Set before start().
    std::function<void(protocol::ControlMessage)> onMessage;

    // Starts tracking `displayFrame` (desktop coordinates, top-left origin); the first tick
    // reports image and position. The owner stops a running tracker first.
    void start(std::uint16_t displayID, Rect displayFrame);
    void stop();

    const Strand& strand() const { return strand_; }

  private:
    CursorTracker(boost::asio::any_io_executor ex, std::shared_ptr<CursorSource> source,
                  std::shared_ptr<core::Clock> clock);
    void tick();
    // The source reported a change: check now, or once 1/120 s has passed since the last check.
    void sourceChanged();
    void checkShape();
    void checkPosition();

    Strand strand_;
    std::shared_ptr<CursorSource> source_;
    std::shared_ptr<core::Clock> clock_;
    core::Task timer_;  // polling a source that cannot report changes
    // Event-driven: the one timer that holds back a check coming sooner than 1/120 s.
    std::unique_ptr<core::Timer> holdTimer_;
    bool running_ = false;
    bool watching_ = false;
    bool checkHeld_ = false;
    std::optional<core::TimePoint> lastCheck_;
    std::uint16_t displayID_ = 0;
    Rect displayFrame_;
    std::optional<std::uint64_t> lastImageID_;
    float lastNormX_ = -1;
    float lastNormY_ = -1;
};

}  // namespace nimbrel::hostkit
