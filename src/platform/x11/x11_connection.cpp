/*
 * Opens and closes the owned X connection and checks for extensions on it. The connection belongs
 * to the object until release hands it over.
 */
#include "platform/x11/x11_connection.hpp"

#include <stdexcept>

namespace nimbrel::platform::x11 {

Connection::Connection(const std::string& displayName) {
    int screenNumber = 0;
    c_ = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    // xcb_connect returns an object even on failure, and that must be disconnected too. The
    // destructor does not run when a constructor throws, so it happens here.
    if (xcb_connection_has_error(c_) || !(screen_ = screenOf(c_, screenNumber))) {
        xcb_disconnect(c_);
        c_ = nullptr;
        throw std::runtime_error("cannot connect to the X server");
    }
}

Connection::~Connection() {
    if (c_) xcb_disconnect(c_);
}

std::uint8_t Connection::requireExtension(xcb_extension_t* extension, const char* name) const {
    const auto* ext = xcb_get_extension_data(c_, extension);
    if (!ext || !ext->present) throw std::runtime_error(std::string("the X server lacks ") + name);
    return ext->first_event;
}

xcb_connection_t* Connection::release() {
    xcb_connection_t* c = c_;
    // Null keeps the destructor from closing the connection that the caller now owns.
    c_ = nullptr;
    return c;
}

}  // namespace nimbrel::platform::x11
