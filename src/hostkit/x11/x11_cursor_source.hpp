#pragma once
// The cursor of an X server through XFixes on a connection of its own: cursor-change
// notifications carry the image serial, GetCursorImage the pixels, QueryPointer the position.
#include <string>

#include "hostkit/cursor_tracker.hpp"

struct xcb_connection_t;

namespace nimbrel::hostkit::x11 {

class X11CursorSource : public CursorSource {
public:
    // `displayName` empty: $DISPLAY. Throws when the server cannot be reached or lacks XFIXES.
    explicit X11CursorSource(std::string displayName = {});
    ~X11CursorSource() override;
    X11CursorSource(const X11CursorSource&) = delete;
    X11CursorSource& operator=(const X11CursorSource&) = delete;

    std::uint64_t currentSerial() override;
    std::optional<CursorBitmap> image() override;
    std::optional<Point> pointerLocation() override;

private:
    xcb_connection_t* c_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint8_t firstEvent_ = 0;
    std::uint64_t serial_ = 0;
};

}  // namespace nimbrel::hostkit::x11
