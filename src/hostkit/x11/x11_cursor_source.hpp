#pragma once
// The cursor of an X server through XFixes on a connection of its own: cursor-change
// notifications carry the image serial, GetCursorImage the pixels, QueryPointer the position.
// Watched, it wakes its tracker on those notifications and on the X Input extension's raw
// pointer motion, so a still pointer costs nothing.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "hostkit/cursor_tracker.hpp"

struct xcb_connection_t;

namespace nimbrel::hostkit::x11 {

class X11CursorSource : public CursorSource, public std::enable_shared_from_this<X11CursorSource> {
  public:
    // `displayName` empty: $DISPLAY. Throws when the server cannot be reached or lacks XFIXES.
    explicit X11CursorSource(std::string displayName = {});
    ~X11CursorSource() override;
    X11CursorSource(const X11CursorSource&) = delete;
    X11CursorSource& operator=(const X11CursorSource&) = delete;

    std::uint64_t currentSerial() override;
    std::optional<CursorBitmap> image() override;
    std::optional<Point> pointerLocation() override;
    // False without the X Input extension 2: pointer motion could not be seen.
    bool watch(boost::asio::any_io_executor ex, std::function<void()> changed) override;
    void unwatch() override;

  private:
    // Takes the events read so far (and, with `readSocket`, those waiting on the socket) and
    // notes the newest cursor serial. Returns whether the cursor or the pointer may have changed.
    bool takeEvents(bool readSocket, bool* shapeChanged = nullptr);
    // After a round trip: a shape change that arrived with its reply would otherwise wait,
    // unseen, in the connection's queue.
    void afterRoundTrip();
    void armWait();
    bool selectRawMotion();

    xcb_connection_t* c_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint8_t firstEvent_ = 0;
    std::uint8_t xinputOpcode_ = 0;  // 0: no X Input extension 2
    bool rawMotionSelected_ = false;
    std::uint64_t serial_ = 0;
    std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;
    boost::asio::any_io_executor executor_;
    std::function<void()> changed_;
};

}  // namespace nimbrel::hostkit::x11
