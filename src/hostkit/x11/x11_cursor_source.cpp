/*
 * Follows the shape and movement of the X pointer on a connection of its own. watch() turns on raw
 * motion, wraps the connection's socket for asio and arms a wait; when the socket becomes
 * readable, takeEvents() drains it and changed_ is called if the pointer moved or changed shape.
 * image() and pointerLocation() await replies on the same connection and then call
 * afterRoundTrip(). No lock guards serial_, socket_ or changed_, so calls and the executor's
 * handlers must not overlap.
 */
#include "hostkit/x11/x11_cursor_source.hpp"

#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "platform/x11/x11_connection.hpp"

namespace nimbrel::hostkit::x11 {

using platform::x11::reply;

namespace {

// The X Input extension, spoken directly: its two requests and one event are all we need.
xcb_extension_t cursorXInputExtension = {"XInputExtension", 0};
constexpr std::uint8_t kCursorXIQueryVersion = 47;
constexpr std::uint8_t kCursorXISelectEvents = 46;
constexpr std::uint16_t kCursorXIAllMasterDevices = 1;
constexpr std::uint16_t kCursorXIRawMotion = 17;

// Laid out as on the wire. The opcodes and the length stay zero here because xcb_send_request()
// fills them in.
struct CursorXIQueryVersionRequest {
    std::uint8_t majorOpcode;
    std::uint8_t minorOpcode;
    std::uint16_t length;
    std::uint16_t majorVersion;
    std::uint16_t minorVersion;
};
struct CursorXIQueryVersionReply {
    std::uint8_t responseType;
    std::uint8_t pad0;
    std::uint16_t sequence;
    std::uint32_t length;
    std::uint16_t majorVersion;
    std::uint16_t minorVersion;
    std::uint8_t pad1[20];
};
struct CursorXISelectEventsRequest {
    std::uint8_t majorOpcode;
    std::uint8_t minorOpcode;
    std::uint16_t length;
    std::uint32_t window;
    std::uint16_t numMasks;
    std::uint16_t pad;
    std::uint16_t deviceId;
    std::uint16_t maskLength;  // in 4-byte units
    std::uint32_t mask;
};

// Sends one extension request of `size` bytes (a multiple of 4); its sequence number.
template <class Request>
unsigned int cursorSendXInput(xcb_connection_t* c, Request& request, std::uint8_t opcode,
                              bool hasReply) {
    static_assert(sizeof(Request) % 4 == 0);
    const xcb_protocol_request_t protocol{2, &cursorXInputExtension, opcode,
                                          static_cast<std::uint8_t>(hasReply ? 0 : 1)};
    // xcb_send_request() uses the two entries in front of the pointer it is given, so the request
    // starts at parts[2].
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof(Request);
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    // CHECKED hands an error to whoever awaits this sequence number instead of putting it in the
    // event queue.
    return xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol);
}

}  // namespace

X11CursorSource::X11CursorSource(std::string displayName) {
    platform::x11::Connection connection(displayName);
    root_ = connection.root();
    firstEvent_ = connection.requireExtension(&xcb_xfixes_id, "XFIXES");
    c_ = connection.release();
    free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
    // Selected before the first serial is read, so a change in between still arrives as an event.
    xcb_xfixes_select_cursor_input(c_, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    if (auto img =
            reply(xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr)))
        serial_ = img->cursor_serial;
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c_, &cursorXInputExtension);
    if (xi && xi->present) {
        // A client announces its XInput version before using version 2 requests. On an error or an
        // answer below 2, xinputOpcode_ is not set here and selectRawMotion() refuses.
        CursorXIQueryVersionRequest request{0, 0, 0, 2, 2};
        const unsigned int seq = cursorSendXInput(c_, request, kCursorXIQueryVersion, true);
        xcb_generic_error_t* error = nullptr;
        void* answer = xcb_wait_for_reply(c_, seq, &error);
        std::free(error);
        if (answer && static_cast<CursorXIQueryVersionReply*>(answer)->majorVersion >= 2)
            xinputOpcode_ = xi->major_opcode;
        std::free(answer);
    }
    xcb_flush(c_);
}

X11CursorSource::~X11CursorSource() {
    // The connection owns the socket: the descriptor must not close it.
    if (socket_) socket_->release();
    if (c_) xcb_disconnect(c_);
}

bool X11CursorSource::selectRawMotion() {
    if (rawMotionSelected_) return true;
    if (!xinputOpcode_ || xcb_connection_has_error(c_)) return false;
    // The single mask word covers event types 0 to 31; raw motion is bit 17, 0x20000.
    CursorXISelectEventsRequest request{
        0, 0, 0, root_, 1, 0, kCursorXIAllMasterDevices, 1, std::uint32_t{1} << kCursorXIRawMotion};
    const unsigned int seq = cursorSendXInput(c_, request, kCursorXISelectEvents, false);
    xcb_generic_error_t* error = xcb_request_check(c_, xcb_void_cookie_t{seq});
    if (error) {
        std::free(error);
        return false;
    }
    // The selection lasts as long as the connection, so unwatch() leaves it and a later watch()
    // does not repeat it.
    rawMotionSelected_ = true;
    return true;
}

// Returns whether the shape changed or the pointer moved. With readSocket false it takes only what
// xcb has already queued. shapeChanged is set but never cleared, so the caller initialises it.
bool X11CursorSource::takeEvents(bool readSocket, bool* shapeChanged) {
    bool any = false;
    for (;;) {
        xcb_generic_event_t* ev =
            readSocket ? xcb_poll_for_event(c_) : xcb_poll_for_queued_event(c_);
        if (!ev) break;
        const std::uint8_t type = ev->response_type & 0x7f;
        if (type == firstEvent_ + XCB_XFIXES_CURSOR_NOTIFY) {
            serial_ = reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(ev)->cursor_serial;
            any = true;
            if (shapeChanged) *shapeChanged = true;
        } else if (type == XCB_GE_GENERIC) {
            // Extensions share this event type, so the opcode has to match before event_type means
            // anything.
            const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
            if (xinputOpcode_ && ge->extension == xinputOpcode_ &&
                ge->event_type == kCursorXIRawMotion)
                any = true;
        }
        std::free(ev);
    }
    return any;
}

// Awaiting a reply can move events from the socket into xcb's queue, where the pending wait does
// not notice them. The callback is posted, so it does not run inside image() or pointerLocation().
void X11CursorSource::afterRoundTrip() {
    bool shape = false;
    takeEvents(false, &shape);
    // Motion read with a reply came before it and is already in what the reply says.
    if (shape && changed_) boost::asio::post(executor_, changed_);
}

bool X11CursorSource::watch(boost::asio::any_io_executor ex, std::function<void()> changed) {
    unwatch();
    if (!c_ || !selectRawMotion()) return false;
    executor_ = ex;
    changed_ = std::move(changed);
    socket_ =
        std::make_unique<boost::asio::posix::stream_descriptor>(ex, xcb_get_file_descriptor(c_));
    // What arrived before the wait would not wake it.
    takeEvents(true);
    armWait();
    return true;
}

void X11CursorSource::unwatch() {
    if (socket_) {
        socket_->cancel();
        socket_->release();
        socket_.reset();
    }
    changed_ = {};
}

// One wait serves one wake-up, so the handler arms the next. It holds the object weakly, which
// needs the object to be owned by a shared_ptr. The raw socket pointer is only compared, so that a
// handler left from an earlier watch() does nothing.
void X11CursorSource::armWait() {
    if (!socket_) return;
    socket_->async_wait(
        boost::asio::posix::stream_descriptor::wait_read,
        [weak = weak_from_this(), socket = socket_.get()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->socket_.get() != socket) return;
            if (xcb_connection_has_error(self->c_)) return;  // the server is gone
            if (self->takeEvents(true) && self->changed_) self->changed_();
            // If changed_ called unwatch(), this finds no socket and the chain of waits ends.
            self->armWait();
        });
}

std::uint64_t X11CursorSource::currentSerial() {
    if (!c_) return serial_;
    takeEvents(true);
    return serial_;
}

std::optional<CursorBitmap> X11CursorSource::image() {
    if (!c_ || xcb_connection_has_error(c_)) return std::nullopt;
    auto r = reply(xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
    afterRoundTrip();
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
    afterRoundTrip();
    // On another screen the coordinates would refer to that screen's root, not root_.
    if (!r || !r->same_screen) return std::nullopt;
    return Point{double(r->root_x), double(r->root_y)};
}

}  // namespace nimbrel::hostkit::x11
