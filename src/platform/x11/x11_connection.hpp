#pragma once
// Connections to an X server: the owned one every X11 backend opens (display by name, its default
// screen), a short-lived one for one-shot requests, and the reply holder of xcb requests.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace nimbrel::platform::x11 {

// The reply of an xcb request, freed with it.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* p) {
    return Reply<T>(p, &std::free);
}

// Screen `number` of the connection's setup, or null.
inline xcb_screen_t* screenOf(xcb_connection_t* c, int number) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
}

// An owned connection to `displayName` ("" is $DISPLAY). Throws std::runtime_error when the
// server cannot be reached or lacks a required extension; nothing is left open then.
class Connection {
  public:
    explicit Connection(const std::string& displayName);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return c_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    // The extension's first event number; throws "the X server lacks <name>" when it is absent.
    std::uint8_t requireExtension(xcb_extension_t* extension, const char* name) const;
    // Hands the connection over: the caller disconnects it.
    xcb_connection_t* release();

  private:
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

class ShortConnection {
  public:
    ShortConnection() : c(xcb_connect(nullptr, &screenNumber_)) {}
    ~ShortConnection() { xcb_disconnect(c); }
    ShortConnection(const ShortConnection&) = delete;
    ShortConnection& operator=(const ShortConnection&) = delete;

    bool ok() const { return c && !xcb_connection_has_error(c); }
    xcb_screen_t* screen() const { return screenOf(c, screenNumber_); }
    xcb_window_t root() const {
        xcb_screen_t* s = screen();
        return s ? s->root : XCB_NONE;
    }

    xcb_connection_t* c;

  private:
    int screenNumber_ = 0;
};

}  // namespace nimbrel::platform::x11
