/*
 * Runs single pointer and image requests, each on its own connection that closes on return. Each
 * function waits for the server's answer before it returns, so an error is seen by the call that
 * caused it.
 */
#include "platform/x11/x11_probe.hpp"

#include <cstdlib>

#include "platform/x11/x11_connection.hpp"

namespace nimbrel::platform::x11 {

std::optional<PointerLocation> pointerLocation() {
    ShortConnection x;
    if (!x.ok()) return std::nullopt;
    auto* reply = xcb_query_pointer_reply(x.c, xcb_query_pointer(x.c, x.root()), nullptr);
    if (!reply) return std::nullopt;
    PointerLocation p{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
    std::free(reply);
    return p;
}

bool warpPointer(int px, int py) {
    ShortConnection x;
    if (!x.ok()) return false;
    // With no source window the move is unconditional, and with the root as destination px and py
    // are absolute positions rather than offsets.
    auto cookie = xcb_warp_pointer_checked(x.c, XCB_NONE, x.root(), 0, 0, 0, 0,
                                           static_cast<int16_t>(px), static_cast<int16_t>(py));
    // Waiting here makes the server process the warp before the connection closes.
    xcb_generic_error_t* err = xcb_request_check(x.c, cookie);
    const bool ok = err == nullptr;
    std::free(err);
    return ok;
}

// There are three outcomes: an error text, a nonzero size for success, or neither when no image
// data arrived.
ImageResult grabRootImage(int px, int py, int width, int height) {
    ImageResult r;
    ShortConnection x;
    if (!x.ok()) {
        r.error = "cannot connect to the X server";
        return r;
    }
    auto cookie = xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), static_cast<int16_t>(px),
                                static_cast<int16_t>(py), static_cast<uint16_t>(width),
                                static_cast<uint16_t>(height), ~0u);
    xcb_generic_error_t* err = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(x.c, cookie, &err);
    if (err) {
        r.error = "X error " + std::to_string(err->error_code) + " reading the screen";
        std::free(err);
        std::free(reply);
        return r;
    }
    if (reply && xcb_get_image_data_length(reply) > 0) {
        // The reply carries no width or height, so the requested size is reported once data is
        // known to exist.
        r.width = width;
        r.height = height;
    }
    std::free(reply);
    return r;
}

}  // namespace nimbrel::platform::x11
