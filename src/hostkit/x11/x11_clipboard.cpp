/*
 * Offers text, RTF and PNG to other X clients and reads the same from them. One thread runs
 * eventLoop(), which answers selection requests and feeds outgoing INCR transfers; callers of
 * types() and data() send requests from their own threads and sleep on mail_ until handleEvent()
 * reports the answer. A written item stays in item_ until another client takes the selection, and
 * reads are answered from it meanwhile. Locks nest as readMutex_, convertMutex_, mailMutex_;
 * itemMutex_ is released before any of these is taken.
 */
#include "hostkit/x11/x11_clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/x11/x11_connection.hpp"
#include "protocol/clipboard_payload.hpp"

namespace nimbrel::hostkit::x11 {

namespace {

using platform::x11::reply;

constexpr const char* kUtf8Type = "public.utf8-plain-text";
constexpr const char* kRtfType = "public.rtf";
constexpr const char* kPngType = "public.png";

// Latin-1 code points equal their byte values, so a byte from 0x80 up needs exactly two UTF-8
// bytes. 0xE9 becomes 0xC0 | 3 = 0xC3 followed by 0x80 | 0x29 = 0xA9.
std::string latin1ToUtf8(const core::Bytes& in) {
    std::string out;
    out.reserve(in.size());
    for (std::uint8_t b : in) {
        if (b < 0x80) {
            out.push_back(char(b));
        } else {
            out.push_back(char(0xC0 | (b >> 6)));
            out.push_back(char(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// The text as Latin-1 (for STRING requestors), when every character has a Latin-1 form.
std::optional<core::Bytes> utf8ToLatin1(const core::Bytes& in) {
    core::Bytes out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::uint8_t b = in[i];
        if (b < 0x80) {
            out.push_back(b);
        } else if ((b == 0xC2 || b == 0xC3) && i + 1 < in.size() && (in[i + 1] & 0xC0) == 0x80) {
            // Lead bytes 0xC2 and 0xC3 cover U+0080 to U+00FF, and their low two bits are the top
            // two bits of the result: 0xC3 0xA9 gives 0xC0 | 0x29 = 0xE9.
            out.push_back(std::uint8_t(((b & 0x03) << 6) | (in[i + 1] & 0x3F)));
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

// Only these fixed names are ever interned; peer-supplied type strings never reach the server.
struct X11Clipboard::Atoms {
    xcb_atom_t clipboard = 0, targets = 0, utf8 = 0, textPlainUtf8 = 0, rtf = 0, png = 0, incr = 0,
               property = 0;
    xcb_atom_t string = XCB_ATOM_STRING, atom = XCB_ATOM_ATOM;
};

// One large item on its way to a requestor. It shares the bytes, so a later write() leaves the
// transfer intact.
struct X11Clipboard::OutgoingIncr {
    std::shared_ptr<const core::Bytes> data;
    std::size_t offset = 0;
    xcb_atom_t target = 0;
    core::TimePoint deadline;
};

X11Clipboard::X11Clipboard(std::shared_ptr<core::Clock> clock, std::string displayName)
    : clock_(std::move(clock)), atoms_(std::make_unique<Atoms>()) {
    platform::x11::Connection connection(displayName);
    const xcb_screen_t* screen = connection.screen();
    xfixesEvent_ = connection.requireExtension(&xcb_xfixes_id, "XFIXES");
    // Taken over only after the extension check has passed: if the constructor throws,
    // ~X11Clipboard() does not run and could not disconnect c_.
    c_ = connection.release();
    free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr));

    // The order must match slots below, which are paired with these names by index.
    const char* names[] = {"CLIPBOARD", "TARGETS",   "UTF8_STRING", "text/plain;charset=utf-8",
                           "text/rtf",  "image/png", "INCR",        "NIMBREL_CLIPBOARD"};
    xcb_intern_atom_cookie_t cookies[8];
    for (int i = 0; i < 8; ++i)
        cookies[i] = xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(names[i])), names[i]);
    xcb_atom_t* slots[] = {&atoms_->clipboard,     &atoms_->targets, &atoms_->utf8,
                           &atoms_->textPlainUtf8, &atoms_->rtf,     &atoms_->png,
                           &atoms_->incr,          &atoms_->property};
    for (int i = 0; i < 8; ++i) {
        auto r = reply(xcb_intern_atom_reply(c_, cookies[i], nullptr));
        *slots[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // The window is never mapped: it exists to own the selection and to receive converted data in
    // its property. PropertyChange is selected at creation because INCR chunks are announced
    // through it.
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_xfixes_select_selection_input(c_, window_, atoms_->clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(c_);
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { eventLoop(); });
}

X11Clipboard::~X11Clipboard() {
    if (thread_.joinable()) {
        // Set before the kick, because the loop looks at stopping_ only after waking on wakeFd_.
        // The descriptors are closed after the join, when the loop no longer polls them.
        stopping_ = true;
        kickEventLoop();
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    xcb_disconnect(c_);
}

void X11Clipboard::eventLoop() {
    pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        // The queue is emptied before each poll(): events xcb has already read no longer make the
        // socket readable and would sit there unseen.
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
            handleEvent(ev);
            std::free(ev);
        }
        if (xcb_connection_has_error(c_)) {
            std::lock_guard lock(mailMutex_);
            mail_.notify_all();
            return;
        }
        // A requestor that stops reading an INCR transfer is dropped.
        const auto now = clock_->now();
        std::erase_if(outgoing_, [now](const auto& kv) { return kv.second->deadline < now; });
        // With no transfer under way it sleeps until something arrives. Otherwise it wakes every
        // 250 ms, so that a stalled transfer is dropped soon after its deadline.
        if (::poll(fds, 2, outgoing_.empty() ? -1 : 250) < 0 && errno != EINTR) return;
        if (fds[1].revents) {
            std::uint64_t kicks = 0;
            if (::read(wakeFd_, &kicks, sizeof kicks) < 0) {
            }
            if (stopping_) return;
        }
    }
}

void X11Clipboard::kickEventLoop() {
    std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
    }
}

void X11Clipboard::handleEvent(const void* event) {
    const auto* ev = static_cast<const xcb_generic_event_t*>(event);
    // The top bit marks events made with SendEvent, and that is how owners deliver
    // SelectionNotify: 159 & 0x7f is 31, XCB_SELECTION_NOTIFY.
    const int type = ev->response_type & 0x7f;
    if (type == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto* e = static_cast<const xcb_xfixes_selection_notify_event_t*>(event);
        // Our own claim is skipped because write() counts it itself once it is confirmed.
        if (e->selection == atoms_->clipboard && e->owner != window_) ++changeCount_;
    } else if (type == XCB_SELECTION_REQUEST) {
        serveRequest(event);
    } else if (type == XCB_SELECTION_CLEAR) {
        const auto* e = static_cast<const xcb_selection_clear_event_t*>(event);
        if (e->selection == atoms_->clipboard) {
            std::lock_guard lock(itemMutex_);
            item_.reset();
        }
    } else if (type == XCB_SELECTION_NOTIFY) {
        const auto* e = static_cast<const xcb_selection_notify_event_t*>(event);
        if (e->requestor != window_) return;
        std::lock_guard lock(mailMutex_);
        notified_ = true;
        notifiedProperty_ = e->property;
        notifiedTarget_ = e->target;
        // Values up to here include the one that announced the transfer, so convert() can take a
        // later one for a chunk, however late it wakes.
        newValuesAtNotify_ = newValues_;
        mail_.notify_all();
    } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto* e = static_cast<const xcb_property_notify_event_t*>(event);
        if (e->window == window_ && e->atom == atoms_->property &&
            e->state == XCB_PROPERTY_NEW_VALUE) {
            std::lock_guard lock(mailMutex_);
            ++newValues_;
            mail_.notify_all();
        } else if (e->state == XCB_PROPERTY_DELETE) {
            // A requestor deletes the property when it has read a chunk. The deletes convert()
            // makes on our own window come through here too and normally find no transfer.
            continueIncr(e->window, e->atom);
        }
    }
}

// Empty means the type is not supported. STRING is left out because it depends on the text;
// serveRequest() adds it.
std::vector<std::uint32_t> X11Clipboard::targetsOf(const std::string& type) const {
    if (type == kUtf8Type) return {atoms_->utf8, atoms_->textPlainUtf8};
    if (type == kRtfType) return {atoms_->rtf};
    if (type == kPngType) return {atoms_->png};
    return {};
}

void X11Clipboard::serveRequest(const void* event) {
    const auto* req = static_cast<const xcb_selection_request_event_t*>(event);
    const xcb_atom_t property = req->property != XCB_ATOM_NONE ? req->property : req->target;
    std::optional<Item> item;
    {
        std::lock_guard lock(itemMutex_);
        item = item_;
    }
    bool ok = false;
    if (item && req->selection == atoms_->clipboard) {
        auto targets = targetsOf(item->type);
        // Older clients ask for STRING: offered when the text has a Latin-1 form.
        std::optional<core::Bytes> latin1;
        if (item->type == kUtf8Type && (latin1 = utf8ToLatin1(*item->data))) {
            targets.push_back(atoms_->string);
            // Only the local copy is switched to Latin-1; item_ keeps the UTF-8 for later
            // requests.
            if (req->target == atoms_->string)
                item->data = std::make_shared<const core::Bytes>(std::move(*latin1));
        }
        if (req->target == atoms_->targets) {
            std::vector<std::uint32_t> list{atoms_->targets};
            list.insert(list.end(), targets.begin(), targets.end());
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, property, atoms_->atom,
                                32, std::uint32_t(list.size()), list.data());
            ok = true;
        } else if (std::find(targets.begin(), targets.end(), req->target) != targets.end()) {
            const auto& data = *item->data;
            // Above 256 KiB the property carries just the size, under type INCR. The data follows
            // from continueIncr() once the requestor deletes it.
            if (data.size() > kIncrThreshold) {
                const std::uint32_t size = std::uint32_t(data.size());
                const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                // Selected before the property is written, or the requestor's delete could come
                // before we are listening and the transfer would stall.
                xcb_change_window_attributes(c_, req->requestor, XCB_CW_EVENT_MASK, &mask);
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, property,
                                    atoms_->incr, 32, 1, &size);
                auto out = std::make_unique<OutgoingIncr>();
                out->data = item->data;
                out->target = req->target;
                out->deadline = clock_->now() + 5 * kStepTimeout;
                outgoing_[{req->requestor, property}] = std::move(out);
            } else {
                xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, property,
                                    req->target, 8, std::uint32_t(data.size()), data.data());
            }
            ok = true;
        }
    }
    xcb_selection_notify_event_t ev{};
    ev.response_type = XCB_SELECTION_NOTIFY;
    ev.time = req->time;
    ev.requestor = req->requestor;
    ev.selection = req->selection;
    ev.target = req->target;
    // A refusal is announced too, with no property, so that the requestor does not wait in vain.
    ev.property = ok ? property : xcb_atom_t{XCB_ATOM_NONE};
    // SendEvent carries exactly 32 bytes and xcb reads that many from the pointer, while the
    // struct is shorter; the zeroed buffer supplies the rest.
    char buf[32] = {};
    std::memcpy(buf, &ev, std::min(sizeof ev, sizeof buf));
    xcb_send_event(c_, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, buf);
    xcb_flush(c_);
}

void X11Clipboard::continueIncr(std::uint32_t window, std::uint32_t property) {
    auto it = outgoing_.find({window, property});
    if (it == outgoing_.end()) return;
    auto& t = *it->second;
    // The last step has length zero, which is how INCR signals the end. 300000 bytes go as four
    // chunks of 65536, one of 37856 and then an empty one.
    const std::size_t n = std::min(kIncrChunk, t.data->size() - t.offset);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, t.target, 8, std::uint32_t(n),
                        t.data->data() + t.offset);
    t.offset += n;
    t.deadline = clock_->now() + 5 * kStepTimeout;
    if (n == 0) {
        outgoing_.erase(it);
        const bool more = std::any_of(outgoing_.begin(), outgoing_.end(), [window](const auto& kv) {
            return kv.first.first == window;
        });
        // The event mask belongs to the window, not the property, so it stays while another
        // transfer to the same window is running.
        if (!more) {
            const std::uint32_t none = 0;
            xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &none);
        }
    }
    xcb_flush(c_);
}

// Asks the selection's owner for one target and returns the raw bytes, or nothing on refusal,
// time-out, a lost connection or an item over the size limit. It must not run on the event thread,
// which has to deliver the events it waits for.
std::optional<core::Bytes> X11Clipboard::convert(std::uint32_t target, std::uint32_t* typeOut) {
    std::lock_guard convertLock(convertMutex_);
    {
        std::lock_guard lock(mailMutex_);
        // Cleared before the request is sent, so that an answer recorded earlier cannot satisfy
        // the wait.
        notified_ = false;
    }
    xcb_delete_property(c_, window_, atoms_->property);
    xcb_convert_selection(c_, window_, atoms_->clipboard, target, atoms_->property,
                          XCB_CURRENT_TIME);
    xcb_flush(c_);
    std::uint64_t seen = 0;
    {
        std::unique_lock lock(mailMutex_);
        // A late answer to an earlier conversion that timed out names another target.
        auto answered = [&] { return notified_ && notifiedTarget_ == target; };
        if (!mail_.wait_for(lock, kStepTimeout,
                            [&] { return answered() || xcb_connection_has_error(c_); }) ||
            !answered() || notifiedProperty_ == XCB_ATOM_NONE)
            return std::nullopt;
        seen = newValuesAtNotify_;
    }
    // GetProperty counts in 4-byte units; the extra one makes up for the division rounding down. A
    // limit of 10 bytes would give 10 / 4 + 1 = 3 units, 12 bytes.
    const std::uint32_t maxWords = std::uint32_t(protocol::kClipboardMaxItemSize / 4 + 1);
    // Reading with delete set also tells an INCR owner to send the next chunk. The server deletes
    // only when the value was returned to its end.
    auto readProperty = [&]() {
        auto r =
            reply(xcb_get_property_reply(c_,
                                         xcb_get_property(c_, 1, window_, atoms_->property,
                                                          XCB_GET_PROPERTY_TYPE_ANY, 0, maxWords),
                                         nullptr));
        kickEventLoop();
        return r;
    };
    auto r = readProperty();
    if (!r || r->bytes_after > 0) return std::nullopt;
    if (typeOut) *typeOut = r->type;
    if (r->type != atoms_->incr) {
        const auto* v = static_cast<const std::uint8_t*>(xcb_get_property_value(r.get()));
        return core::Bytes(v, v + xcb_get_property_value_length(r.get()));
    }
    // INCR: deleting the property asked for the first chunk; each new value is the next one and
    // an empty one ends the transfer. The owner announces (a lower bound of) the size: room for
    // it up front spares a large item the copies of a growing buffer.
    core::Bytes out;
    if (xcb_get_property_value_length(r.get()) >= 4) {
        std::uint32_t announced = 0;
        std::memcpy(&announced, xcb_get_property_value(r.get()), 4);
        out.reserve(std::min<std::size_t>(announced, protocol::kClipboardMaxItemSize));
    }
    for (;;) {
        {
            std::unique_lock lock(mailMutex_);
            if (!mail_.wait_for(
                    lock, kStepTimeout,
                    [&] { return newValues_ > seen || xcb_connection_has_error(c_); }) ||
                newValues_ <= seen)
                return std::nullopt;
            // Taken before readProperty() deletes the value: the owner sends the next chunk only
            // after that, so its event raises newValues_ past seen.
            seen = newValues_;
        }
        auto chunk = readProperty();
        if (!chunk) return std::nullopt;
        const int n = xcb_get_property_value_length(chunk.get());
        if (n == 0) return out;
        const auto* v = static_cast<const std::uint8_t*>(xcb_get_property_value(chunk.get()));
        out.insert(out.end(), v, v + n);
        if (out.size() > protocol::kClipboardMaxItemSize) return std::nullopt;
    }
}

bool X11Clipboard::owned() const {
    std::lock_guard lock(itemMutex_);
    return item_.has_value();
}

// Nothing means the owner gave no usable answer; an empty list means it offers nothing.
std::optional<std::vector<std::uint32_t>> X11Clipboard::ownerTargets() {
    std::uint32_t type = 0;
    auto raw = convert(atoms_->targets, &type);
    if (!raw || raw->size() % 4 != 0) return std::nullopt;
    std::vector<std::uint32_t> out(raw->size() / 4);
    std::memcpy(out.data(), raw->data(), raw->size());
    return out;
}

std::vector<std::string> X11Clipboard::types() {
    {
        std::lock_guard lock(itemMutex_);
        if (item_) return {item_->type};
    }
    // Every session asks once per change: the owner is asked once.
    std::lock_guard readLock(readMutex_);
    // Loaded before the owner is asked: if the selection changes meanwhile, the result is filed
    // under the old count and the next call asks again.
    const std::int64_t change = changeCount_.load();
    if (change == typesChange_) return lastTypes_;
    const auto targets = ownerTargets();
    if (!targets) return {};
    auto has = [&](xcb_atom_t a) {
        return std::find(targets->begin(), targets->end(), a) != targets->end();
    };
    std::vector<std::string> out;
    if (has(atoms_->utf8) || has(atoms_->textPlainUtf8) || has(atoms_->string))
        out.emplace_back(kUtf8Type);
    if (has(atoms_->rtf)) out.emplace_back(kRtfType);
    if (has(atoms_->png)) out.emplace_back(kPngType);
    typesChange_ = change;
    lastTypes_ = out;
    return out;
}

std::shared_ptr<const core::Bytes> X11Clipboard::data(const std::string& type) {
    {
        std::lock_guard lock(itemMutex_);
        if (item_) return item_->type == type ? item_->data : nullptr;
    }
    std::lock_guard readLock(readMutex_);
    const std::int64_t change = changeCount_.load();
    if (lastRead_.change == change && lastRead_.type == type)
        if (auto held = lastRead_.data.lock()) return held;
    auto read = readOwnersItem(type);
    if (read) lastRead_ = {change, type, read};
    return read;
}

std::shared_ptr<const core::Bytes> X11Clipboard::readOwnersItem(const std::string& type) {
    const auto targets = ownerTargets();
    if (!targets) return nullptr;
    auto has = [&](xcb_atom_t a) {
        return std::find(targets->begin(), targets->end(), a) != targets->end();
    };
    auto shared = [](std::optional<core::Bytes> d) -> std::shared_ptr<const core::Bytes> {
        if (!d) return nullptr;
        return std::make_shared<const core::Bytes>(std::move(*d));
    };
    if (type == kUtf8Type) {
        // The UTF-8 forms come first, and a failed conversion falls through to the next one
        // offered. STRING is the last resort because Latin-1 holds so few characters.
        for (xcb_atom_t t : {atoms_->utf8, atoms_->textPlainUtf8})
            if (has(t))
                if (auto d = convert(t)) return shared(std::move(d));
        if (has(atoms_->string))
            if (auto d = convert(atoms_->string)) {
                const std::string s = latin1ToUtf8(*d);
                return std::make_shared<const core::Bytes>(s.begin(), s.end());
            }
        return nullptr;
    }
    if (type == kRtfType && has(atoms_->rtf)) return shared(convert(atoms_->rtf));
    if (type == kPngType && has(atoms_->png)) return shared(convert(atoms_->png));
    return nullptr;
}

bool X11Clipboard::connected() const {
    return xcb_connection_has_error(c_) == 0;
}

void X11Clipboard::write(const std::string& type, core::Bytes data) {
    if (targetsOf(type).empty()) return;
    {
        std::lock_guard lock(itemMutex_);
        // In place before the claim, because requests can arrive as soon as the server grants it.
        item_ = Item{type, std::make_shared<const core::Bytes>(std::move(data))};
    }
    xcb_set_selection_owner(c_, window_, atoms_->clipboard, XCB_CURRENT_TIME);
    // SetSelectionOwner reports no refusal, so the owner is read back. The reply also shows that
    // the server has processed the claim.
    auto owner = reply(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_->clipboard), nullptr));
    kickEventLoop();
    if (!owner || owner->owner != window_) {
        std::lock_guard lock(itemMutex_);
        item_.reset();
        return;
    }
    ++changeCount_;
}

}  // namespace nimbrel::hostkit::x11
