/*
 * Keeps two connections to the same display: xcb creates and repaints the windows, Xlib with RandR
 * adds monitors and interns atoms. The drawing and monitor calls end in a round trip, so the
 * server has processed them before the test goes on. The separate stream helper lets a plain test
 * thread take one value by polling, then running the awaitable on a private io_context.
 */
#pragma once
// Draws flat-coloured rectangles on an X display (override-redirect windows with a background
// colour) and adds RandR monitors, for capture tests.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/async_stream.hpp"

namespace nimbrel::testing {

class X11Scene {
  public:
    explicit X11Scene(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) throw std::runtime_error("no X connection");
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) throw std::runtime_error("no Xlib connection");
    }
    ~X11Scene() {
        XCloseDisplay(dpy_);
        xcb_disconnect(c_);
    }

    // Packs 0xRRGGBB, so rgb(255, 128, 0) gives 0xFF8000. Parts are not masked: each must lie in 0
    // to 255 or it spills into its neighbours.
    static std::uint32_t rgb(int r, int g, int b) {
        return (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | std::uint32_t(b);
    }

    // A mapped window showing `color` over (x, y, w, h) of the root.
    xcb_window_t fill(int x, int y, int w, int h, std::uint32_t color) {
        xcb_window_t win = xcb_generate_id(c_);
        // xcb reads the values in ascending order of mask bit: background pixel first, then
        // override-redirect, which keeps a window manager from moving or framing the window.
        const std::uint32_t values[] = {color, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, win);
        sync();
        return win;
    }

    void recolor(xcb_window_t win, std::uint32_t color) {
        xcb_change_window_attributes(c_, win, XCB_CW_BACK_PIXEL, &color);
        // A new background pixel does not repaint by itself; clearing does, and zero width and
        // height reach to the window's edges.
        xcb_clear_area(c_, 0, win, 0, 0, 0, 0);
        sync();
    }

    // Adds a RandR monitor without outputs, as `xrandr --setmonitor NAME geometry none` does.
    void addMonitor(const char* name, int x, int y, int w, int h) {
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, 0);
        m->name = XInternAtom(dpy_, name, False);
        m->x = x;
        m->y = y;
        m->width = w;
        m->height = h;
        // Physical size in millimetres, at four pixels each: 1920 pixels become 480 mm.
        m->mwidth = w / 4;
        m->mheight = h / 4;
        m->noutput = 0;
        XRRSetMonitor(dpy_, DefaultRootWindow(dpy_), m);
        XSync(dpy_, False);
        XRRFreeMonitors(m);
    }
    std::uint32_t atom(const char* name) {
        return static_cast<std::uint32_t>(XInternAtom(dpy_, name, False));
    }

    // Waiting for any reply forces the earlier requests on this connection through the server; the
    // reply is malloc'ed, hence the free.
    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  private:
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    Display* dpy_ = nullptr;
};

// Waits (in real time) for the next value of a stream fed by another thread.
template <class T>
std::optional<T> nextWithin(const core::AsyncStream<T>& s, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (s.pending() == 0 && !s.isFinished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Covers both a timeout and a stream that finished empty. Past this point a value is queued,
    // so the coroutine below need not wait for the producer.
    if (s.pending() == 0) return std::nullopt;
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&s, &out]() -> boost::asio::awaitable<void> { out = co_await s.next(); },
        boost::asio::detached);
    io.run();
    return out;
}

}  // namespace nimbrel::testing
