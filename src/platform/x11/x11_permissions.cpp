/*
 * Answers both permission questions by trying a harmless request on a fresh connection and waiting
 * for the reply.
 */
#include "platform/x11/x11_permissions.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/x11/x11_connection.hpp"

namespace nimbrel::platform::x11 {

bool screenCapturePreflight() {
    ShortConnection x;
    if (!x.ok()) return false;
    xcb_screen_t* s = x.screen();
    if (!s) return false;
    // One pixel at the root's origin, with all planes selected, is enough to learn whether reads
    // are allowed.
    auto cookie = xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, 1, 1, ~0u);
    xcb_generic_error_t* err = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(x.c, cookie, &err);
    const bool ok = reply != nullptr && err == nullptr;
    std::free(reply);
    std::free(err);
    return ok;
}

bool inputInjectionTrusted() {
    ShortConnection x;
    if (!x.ok()) return false;
    static constexpr char name[] = "XTEST";
    // A query by name needs only the core protocol. No reply counts as absent, the same as a reply
    // saying the extension is not present.
    auto cookie = xcb_query_extension(x.c, std::strlen(name), name);
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(x.c, cookie, nullptr);
    const bool present = reply && reply->present;
    std::free(reply);
    return present;
}

}  // namespace nimbrel::platform::x11
