#pragma once
// Tells the client what the cursor looks like and where it is: 120 times a second it compares
// the cursor image's identity and the pointer position within one display, and reports changes
// as cursorImage and cursorPosition control messages.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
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
};

class CursorTracker : public std::enable_shared_from_this<CursorTracker> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    // Largest PNG a cursorImage message can carry within one datagram.
    static constexpr std::size_t kMaxPngBytes = 1155;
    static constexpr core::Duration kInterval = std::chrono::nanoseconds(1'000'000'000 / 120);

    // Throws std::invalid_argument without a source.
    static std::shared_ptr<CursorTracker> make(boost::asio::any_io_executor ex,
                                               std::shared_ptr<CursorSource> source,
                                               std::shared_ptr<core::Clock> clock = core::Clock::system());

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
    void checkShape();
    void checkPosition();

    Strand strand_;
    std::shared_ptr<CursorSource> source_;
    std::shared_ptr<core::Clock> clock_;
    core::Task timer_;
    std::uint16_t displayID_ = 0;
    Rect displayFrame_;
    std::optional<std::uint64_t> lastImageID_;
    float lastNormX_ = -1;
    float lastNormY_ = -1;
};

}  // namespace nimbrel::hostkit
