#include "hostkit/x11/x11_cursor_source.hpp"
#include "platform/x11/x11_connection.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace nimbrel::hostkit::x11 {

using platform::x11::reply;

X11CursorSource::X11CursorSource(std::string displayName) {
    platform::x11::Connection connection(displayName);
    root_ = connection.root();
    firstEvent_ = connection.requireExtension(&xcb_xfixes_id, "XFIXES");
    c_ = connection.release();
    free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
    xcb_xfixes_select_cursor_input(c_, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    if (auto img = reply(xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr)))
        serial_ = img->cursor_serial;
    xcb_flush(c_);
}

X11CursorSource::~X11CursorSource() {
    if (c_) xcb_disconnect(c_);
}

std::uint64_t X11CursorSource::currentSerial() {
    if (!c_) return serial_;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        if ((ev->response_type & 0x7f) == firstEvent_ + XCB_XFIXES_CURSOR_NOTIFY)
            serial_ = reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(ev)->cursor_serial;
        std::free(ev);
    }
    return serial_;
}

std::optional<CursorBitmap> X11CursorSource::image() {
    if (!c_ || xcb_connection_has_error(c_)) return std::nullopt;
    auto r = reply(xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
    if (!r) return std::nullopt;
    CursorBitmap b;
    b.width = r->width;
    b.height = r->height;
    b.hotspotX = r->xhot;
    b.hotspotY = r->yhot;
    b.serial = r->cursor_serial;
    const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.get());
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
    if (n != b.width * b.height) return std::nullopt;
    b.argb.assign(px, px + n);
    return b;
}

std::optional<Point> X11CursorSource::pointerLocation() {
    if (!c_ || xcb_connection_has_error(c_)) return std::nullopt;
    auto r = reply(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
    if (!r || !r->same_screen) return std::nullopt;
    return Point{double(r->root_x), double(r->root_y)};
}

}  // namespace nimbrel::hostkit::x11
