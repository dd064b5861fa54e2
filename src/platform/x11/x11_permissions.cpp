#include "platform/x11/x11_permissions.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace nimbrel::platform::x11 {

namespace {
struct Connection {
    Connection() : c(xcb_connect(nullptr, &screenNumber)) {}
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return c && !xcb_connection_has_error(c); }
    xcb_screen_t* screen() const {
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        return it.rem ? it.data : nullptr;
    }
    xcb_connection_t* c;
    int screenNumber = 0;
};
}  // namespace

bool screenCapturePreflight() {
    Connection x;
    if (!x.ok()) return false;
    xcb_screen_t* s = x.screen();
    if (!s) return false;
    auto cookie = xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, 1, 1, ~0u);
    xcb_generic_error_t* err = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(x.c, cookie, &err);
    const bool ok = reply != nullptr && err == nullptr;
    std::free(reply);
    std::free(err);
    return ok;
}

bool inputInjectionTrusted() {
    Connection x;
    if (!x.ok()) return false;
    static constexpr char name[] = "XTEST";
    auto cookie = xcb_query_extension(x.c, std::strlen(name), name);
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(x.c, cookie, nullptr);
    const bool present = reply && reply->present;
    std::free(reply);
    return present;
}

}  // namespace nimbrel::platform::x11
