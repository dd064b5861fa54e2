#pragma once
// A short-lived connection to $DISPLAY for one-shot requests.
#include <xcb/xcb.h>

namespace nimbrel::platform::x11 {

class ShortConnection {
public:
    ShortConnection() : c(xcb_connect(nullptr, &screenNumber_)) {}
    ~ShortConnection() { xcb_disconnect(c); }
    ShortConnection(const ShortConnection&) = delete;
    ShortConnection& operator=(const ShortConnection&) = delete;

    bool ok() const { return c && !xcb_connection_has_error(c); }
    xcb_screen_t* screen() const {
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber_ && it.rem; ++i) xcb_screen_next(&it);
        return it.rem ? it.data : nullptr;
    }
    xcb_window_t root() const {
        xcb_screen_t* s = screen();
        return s ? s->root : XCB_NONE;
    }

    xcb_connection_t* c;

private:
    int screenNumber_ = 0;
};

}  // namespace nimbrel::platform::x11
