#include "hostkit/x11/x11_event_poster.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/log.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "platform/x11/x11_connection.hpp"

namespace nimbrel::hostkit::x11 {

namespace {

using platform::x11::reply;

constexpr std::uint32_t kSuperL = 0xffeb, kSuperR = 0xffec, kAltL = 0xffe9, kAltR = 0xffea,
                        kMetaL = 0xffe7;
constexpr int kShiftIndex = 0, kLockIndex = 1, kControlIndex = 2;

char32_t scalarOf(const std::u16string& u) {
    if (u.empty()) return 0;
    if (u.size() >= 2 && u[0] >= 0xD800 && u[0] < 0xDC00 && u[1] >= 0xDC00 && u[1] < 0xE000)
        return 0x10000 + ((char32_t(u[0]) - 0xD800) << 10) + (char32_t(u[1]) - 0xDC00);
    return u[0];
}

std::int16_t coordinate(double v) {
    const double r = std::round(v);
    return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

// The server auto-repeats a fake press like a real one, on top of the repeats the client sends.
// Its per-key repeat setting is shared by all its clients and several sessions may share one
// server, so holds are counted per display and key for the whole process; a key's setting goes
// back to what it was once its last holder lets go. Keys still held when the process exits are
// released then, and their settings restored.
class RepeatControl {
  public:
    static RepeatControl& shared() {
        static RepeatControl* instance = [] {
            auto* r = new RepeatControl;  // never destroyed: the exit hook still needs it
            std::atexit([] { shared().restoreAll(); });
            return r;
        }();
        return *instance;
    }

    void hold(xcb_connection_t* c, const std::string& display, std::uint8_t keycode) {
        std::lock_guard lock(mutex_);
        Server& s = servers_[display];
        if (s.held.empty()) {
            // Read while nothing of ours is in effect: this is the state to come back to.
            auto r = reply(xcb_get_keyboard_control_reply(c, xcb_get_keyboard_control(c), nullptr));
            s.original.fill(0);
            if (r)
                std::copy(std::begin(r->auto_repeats), std::end(r->auto_repeats),
                          s.original.begin());
        }
        if (s.held[keycode]++ == 0 && s.repeats(keycode)) setRepeat(c, keycode, false);
    }

    void release(xcb_connection_t* c, const std::string& display, std::uint8_t keycode) {
        std::lock_guard lock(mutex_);
        auto it = servers_.find(display);
        if (it == servers_.end()) return;
        Server& s = it->second;
        auto k = s.held.find(keycode);
        if (k == s.held.end() || --k->second > 0) return;
        s.held.erase(k);
        if (s.repeats(keycode)) setRepeat(c, keycode, true);
        if (s.held.empty()) servers_.erase(it);
    }

  private:
    struct Server {
        std::array<std::uint8_t, 32> original{};
        std::map<std::uint8_t, int> held;
        bool repeats(std::uint8_t kc) const { return original[kc / 8] & (1u << (kc % 8)); }
    };

    static void setRepeat(xcb_connection_t* c, std::uint8_t keycode, bool on) {
        const std::uint32_t values[] = {keycode,
                                        on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF};
        xcb_change_keyboard_control(c, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
        xcb_flush(c);
    }

    void restoreAll() {
        std::lock_guard lock(mutex_);
        for (const auto& [display, s] : servers_) {
            xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
            if (!xcb_connection_has_error(c)) {
                for (const auto& [kc, n] : s.held) {
                    xcb_test_fake_input(c, XCB_KEY_RELEASE, kc, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                                        0);
                    if (s.repeats(kc)) setRepeat(c, kc, true);
                }
                std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            }
            xcb_disconnect(c);
        }
        servers_.clear();
    }

    std::mutex mutex_;
    std::map<std::string, Server> servers_;
};

}  // namespace

X11EventPoster::X11EventPoster(std::shared_ptr<core::Clock> clock, std::string displayName)
    : clock_(std::move(clock)), tokensAt_(clock_->now()) {
    if (displayName.empty()) {
        const char* env = std::getenv("DISPLAY");
        displayName_ = env ? env : "";
    } else {
        displayName_ = displayName;
    }
    platform::x11::Connection connection(displayName);
    root_ = connection.root();
    c_ = connection.release();
    const xcb_setup_t* setup = xcb_get_setup(c_);
    minKeycode_ = setup->min_keycode;
    maxKeycode_ = setup->max_keycode;
    const auto* ext = xcb_get_extension_data(c_, &xcb_test_id);
    xtest_ = ext && ext->present;
    // Root ConfigureNotify tells of monitor changes; MappingNotify comes unasked.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    loadKeymap();
    loadModifiers();
    spareKeycodes_.clear();
    for (int kc = minKeycode_; kc <= maxKeycode_; ++kc) {
        bool empty = true;
        for (int col = 0; col < keysymsPerKeycode_ && empty; ++col)
            empty = keysymAt(std::uint8_t(kc), col) == 0;
        if (empty) spareKeycodes_.push_back(std::uint8_t(kc));
    }
    spareSet_.insert(spareKeycodes_.begin(), spareKeycodes_.end());
}

X11EventPoster::~X11EventPoster() {
    if (!c_) return;
    sessionEnded();
    xcb_disconnect(c_);
}

void X11EventPoster::loadKeymap() {
    const int count = maxKeycode_ - minKeycode_ + 1;
    auto r = reply(xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, minKeycode_, std::uint8_t(count)), nullptr));
    if (!r) return;
    keysymsPerKeycode_ = r->keysyms_per_keycode;
    const auto* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get()));
}

void X11EventPoster::loadModifiers() {
    auto r = reply(xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr));
    if (!r) return;
    const int per = r->keycodes_per_modifier;
    const auto* codes = xcb_get_modifier_mapping_keycodes(r.get());
    modifierKeys_.assign(8, {});
    for (int m = 0; m < 8; ++m)
        for (int k = 0; k < per; ++k)
            if (codes[m * per + k]) modifierKeys_[std::size_t(m)].push_back(codes[m * per + k]);
    for (int m = 3; m < 8; ++m) {
        for (std::uint8_t kc : modifierKeys_[std::size_t(m)]) {
            const std::uint32_t ks = keysymAt(kc, 0);
            if (ks == kAltL || ks == kAltR || ks == kMetaL) altIndex_ = m;
            if (ks == kSuperL || ks == kSuperR) superIndex_ = m;
        }
    }
}

void X11EventPoster::loadMonitors() {
    monitors_.clear();
    // The display ids the display list hands out (derived from the monitors' names).
    for (const auto& m : listMonitors(c_, root_))
        monitors_.push_back({m.id, {double(m.x), double(m.y), double(m.width), double(m.height)}});
    monitorsStale_ = false;
}

std::uint32_t X11EventPoster::keysymAt(std::uint8_t keycode, int column) const {
    if (keycode < minKeycode_ || column >= keysymsPerKeycode_) return 0;
    const std::size_t i =
        std::size_t(keycode - minKeycode_) * std::size_t(keysymsPerKeycode_) + std::size_t(column);
    return i < keysyms_.size() ? keysyms_[i] : 0;
}

void X11EventPoster::drainEvents() {
    // However many notices wait, the keymap is read once; notices of our own changes, which the
    // cache already holds, cost nothing.
    bool reloadKeys = false, reloadModifiers = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        const int type = ev->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            const auto* m = reinterpret_cast<const xcb_mapping_notify_event_t*>(ev);
            if (m->request == XCB_MAPPING_KEYBOARD) {
                auto own = ownChanges_.find({m->first_keycode, m->count});
                if (own != ownChanges_.end())
                    ownChanges_.erase(own);
                else
                    reloadKeys = true;
            } else if (m->request == XCB_MAPPING_MODIFIER) {
                reloadModifiers = true;
            }
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            monitorsStale_ = true;
        }
        std::free(ev);
    }
    if (reloadKeys) {
        ++keymapReloads_;
        loadKeymap();
        forgetLostBindings();
    }
    if (reloadKeys || reloadModifiers) loadModifiers();
}

void X11EventPoster::forgetLostBindings() {
    // Another client (another session) bound one of our spares since: it is no longer ours to
    // reuse or to clear.
    for (auto it = boundSpares_.begin(); it != boundSpares_.end();) {
        if (keysymAt(it->first, 0) != it->second) {
            spareOrder_.erase(std::remove(spareOrder_.begin(), spareOrder_.end(), it->first),
                              spareOrder_.end());
            it = boundSpares_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<Rect> X11EventPoster::displayBounds(std::uint32_t displayID) {
    if (!c_ || xcb_connection_has_error(c_)) return std::nullopt;
    drainEvents();
    if (monitorsStale_) loadMonitors();
    for (const auto& m : monitors_)
        if (m.id == displayID) return m.bounds;
    if (displayID <= 0xFFFF)
        for (const auto& m : monitors_)
            if ((m.id & 0xFFFF) == displayID) return m.bounds;
    return std::nullopt;
}

std::optional<Point> X11EventPoster::pointerLocation() {
    if (!c_ || xcb_connection_has_error(c_)) return std::nullopt;
    auto r = reply(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
    if (!r || !r->same_screen) return std::nullopt;
    return Point{double(r->root_x), double(r->root_y)};
}

void X11EventPoster::fakeKey(std::uint8_t keycode, bool press, bool hold) {
    // Repeat goes off before the press and comes back after the release, on this connection.
    if (press && hold && repeatHeld_.insert(keycode).second)
        RepeatControl::shared().hold(c_, displayName_, keycode);
    xcb_test_fake_input(c_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
    if (press) {
        pressedKeys_.insert(keycode);
    } else {
        pressedKeys_.erase(keycode);
        if (repeatHeld_.erase(keycode)) RepeatControl::shared().release(c_, displayName_, keycode);
    }
}

void X11EventPoster::fakeButton(int button, bool press) {
    xcb_test_fake_input(c_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, std::uint8_t(button),
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (press)
        pressedButtons_.insert(button);
    else
        pressedButtons_.erase(button);
}

void X11EventPoster::moveTo(Point p) {
    // Absolute motion only: relative XTEST motion would go through pointer acceleration.
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, coordinate(p.x),
                        coordinate(p.y), 0);
}

void X11EventPoster::setModifiers(bool shift, bool control, bool alt, bool super,
                                  std::optional<bool> lock, bool shiftAgainstLock) {
    auto state = reply(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
    if (!state) return;
    const std::uint16_t mask = state->mask;
    if (shiftAgainstLock && (mask & (1u << kLockIndex))) shift = !shift;
    platform::x11::Reply<xcb_query_keymap_reply_t> keymap(nullptr, &std::free);
    auto apply = [&](int index, bool want) {
        if (index < 0 || std::size_t(index) >= modifierKeys_.size() ||
            modifierKeys_[std::size_t(index)].empty())
            return;
        const bool have = mask & (1u << index);
        if (want && !have) {
            fakeKey(modifierKeys_[std::size_t(index)].front(), true);
        } else if (!want && have) {
            if (!keymap) keymap.reset(xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr));
            for (std::uint8_t kc : modifierKeys_[std::size_t(index)])
                if (!keymap || (keymap->keys[kc / 8] & (1u << (kc % 8)))) fakeKey(kc, false);
        }
    };
    apply(kShiftIndex, shift);
    apply(kControlIndex, control);
    apply(altIndex_, alt);
    apply(superIndex_, super);
    if (lock && bool(mask & (1u << kLockIndex)) != *lock && !modifierKeys_[kLockIndex].empty()) {
        fakeKey(modifierKeys_[kLockIndex].front(), true, false);
        fakeKey(modifierKeys_[kLockIndex].front(), false);
    }
}

void X11EventPoster::reconcile(protocol::ModifierMask wanted, bool touchLock) {
    using M = protocol::ModifierMask;
    setModifiers(wanted.contains(M::shift), wanted.contains(M::control), wanted.contains(M::option),
                 wanted.contains(M::command),
                 touchLock ? std::optional<bool>(wanted.contains(M::capsLock)) : std::nullopt);
}

std::optional<std::pair<std::uint8_t, bool>> X11EventPoster::findKeycode(
    std::uint32_t keysym) const {
    if (keysym == 0) return std::nullopt;
    for (int col = 0; col < 2; ++col)
        for (int kc = minKeycode_; kc <= maxKeycode_; ++kc)
            if (keysymAt(std::uint8_t(kc), col) == keysym)
                return std::pair{std::uint8_t(kc), col == 1};
    return std::nullopt;
}

bool X11EventPoster::takeUnmappedToken() {
    const auto now = clock_->now();
    const double elapsed = std::chrono::duration<double>(now - tokensAt_).count();
    tokensAt_ = now;
    unmappedTokens_ = std::min(kUnmappedPerSecond, unmappedTokens_ + elapsed * kUnmappedPerSecond);
    if (unmappedTokens_ < 1) return false;
    unmappedTokens_ -= 1;
    return true;
}

std::pair<std::uint8_t, bool> X11EventPoster::keycodeFor(std::uint32_t keysym) {
    if (keysym == 0) return {0, false};
    if (auto found = findKeycode(keysym)) return *found;
    if (!takeUnmappedToken()) {
        ++unmappedDropped_;
        return {0, false};
    }
    return {bindSpare(keysym), false};
}

std::uint8_t X11EventPoster::singleLevelKeycodeFor(std::uint32_t keysym) {
    if (keysym == 0) return 0;
    for (int kc = minKeycode_; kc <= maxKeycode_; ++kc) {
        const std::uint32_t second = keysymAt(std::uint8_t(kc), 1);
        if (keysymAt(std::uint8_t(kc), 0) == keysym && (second == 0 || second == keysym))
            return std::uint8_t(kc);
    }
    return bindSpare(keysym);
}

std::uint8_t X11EventPoster::chooseSpare(const std::set<std::uint8_t>& keep) {
    for (std::uint8_t s : spareKeycodes_) {
        if (boundSpares_.count(s) || keep.count(s)) continue;
        bool empty = true;
        for (int col = 0; col < keysymsPerKeycode_ && empty; ++col) empty = keysymAt(s, col) == 0;
        if (empty) return s;  // someone else's binding is not free
    }
    // Reuse the least recently bound spare that is not held down.
    for (std::uint8_t s : spareOrder_)
        if (!pressedKeys_.count(s) && !keep.count(s)) return s;
    return 0;
}

void X11EventPoster::recordBinding(std::uint8_t kc, std::uint32_t keysym) {
    // The same keysym on both levels: it is typed whatever Shift, Caps Lock or Num Lock say.
    boundSpares_[kc] = keysym;
    spareOrder_.erase(std::remove(spareOrder_.begin(), spareOrder_.end(), kc), spareOrder_.end());
    spareOrder_.push_back(kc);
    for (int col = 0; col < keysymsPerKeycode_; ++col) {
        const std::size_t i =
            std::size_t(kc - minKeycode_) * std::size_t(keysymsPerKeycode_) + std::size_t(col);
        if (i < keysyms_.size()) keysyms_[i] = col < 2 ? keysym : 0;
    }
}

void X11EventPoster::writeSpares(std::vector<std::uint8_t> keycodes) {
    if (keysymsPerKeycode_ <= 0) return;
    std::sort(keycodes.begin(), keycodes.end());
    keycodes.erase(std::unique(keycodes.begin(), keycodes.end()), keycodes.end());
    // One request per run of neighbouring keycodes. Runs never reach across a key that is not
    // ours: rewriting it through the core protocol would make the server guess its XKB types
    // and groups afresh.
    for (std::size_t i = 0; i < keycodes.size();) {
        std::size_t j = i + 1;
        while (j < keycodes.size() && keycodes[j] == keycodes[j - 1] + 1) ++j;
        const std::uint8_t first = keycodes[i];
        const auto count = std::uint8_t(j - i);
        std::vector<std::uint32_t> syms;
        syms.reserve(std::size_t(count) * std::size_t(keysymsPerKeycode_));
        for (std::size_t k = i; k < j; ++k)
            for (int col = 0; col < keysymsPerKeycode_; ++col)
                syms.push_back(keysymAt(keycodes[k], col));
        xcb_change_keyboard_mapping(c_, count, first, std::uint8_t(keysymsPerKeycode_),
                                    syms.data());
        // Our own notice is not a reason to read the keymap again; should one never come (a
        // failed request), the list starts afresh before it grows far.
        if (ownChanges_.size() >= 256) ownChanges_.clear();
        ownChanges_.insert({first, count});
        i = j;
    }
}

std::uint8_t X11EventPoster::bindSpare(std::uint32_t keysym) {
    // No key carries it: bind a spare keycode until the session ends. The binding stays in place
    // after the key is typed so that clients which read the keymap late still see it.
    const std::uint8_t kc = chooseSpare({});
    if (kc == 0) return 0;
    recordBinding(kc, keysym);
    writeSpares({kc});
    return kc;
}

void X11EventPoster::prepareText(const std::u32string& scalars) {
    if (!c_ || xcb_connection_has_error(c_) || !xtest_) return;
    drainEvents();
    pendingText_ = scalars;
    pendingAt_ = 0;
    bindAhead();
}

void X11EventPoster::bindAhead() {
    // Walks the rest of the piece from the next character and binds, in one request, every
    // character not on the keyboard that fits: the spares its earlier characters type with
    // are kept, and the budget may end the walk. What is left is bound when typing reaches it.
    std::set<std::uint8_t> keep;
    std::vector<std::uint8_t> written;
    for (std::size_t i = pendingAt_; i < pendingText_.size(); ++i) {
        const std::uint32_t ks = keysymForScalar(pendingText_[i]);
        if (ks == 0) continue;
        if (auto found = findKeycode(ks)) {
            if (spareSet_.count(found->first)) keep.insert(found->first);
            continue;
        }
        const std::uint8_t kc = chooseSpare(keep);
        if (kc == 0 || !takeUnmappedToken()) break;
        recordBinding(kc, ks);
        keep.insert(kc);
        written.push_back(kc);
    }
    writeSpares(std::move(written));
}

std::uint8_t X11EventPoster::keycodeForKey(const KeyMapping& m) {
    // Keypad digits by a key that carries nothing but the digit: the keypad's own keys give
    // cursor keysyms while Num Lock is off.
    if (m.evdev == 0 || isKeypadDigitVirtualKey(m.virtualKey))
        return singleLevelKeycodeFor(m.keysym);
    const int x = m.evdev + 8;
    if (x >= minKeycode_ && x <= maxKeycode_ && keysymAt(std::uint8_t(x), 0) != 0)
        return std::uint8_t(x);
    return keycodeFor(m.keysym).first;
}

bool X11EventPoster::isLetterPair(std::uint8_t keycode) const {
    const std::uint32_t lower = keysymAt(keycode, 0), upper = keysymAt(keycode, 1);
    const bool latin =
        (lower >= 'a' && lower <= 'z') || (lower >= 0xe0 && lower <= 0xfe && lower != 0xf7);
    return latin && upper == lower - 0x20;
}

bool X11EventPoster::typeScalar(char32_t cp) {
    const std::uint32_t ks = keysymForScalar(cp);
    // Typing follows the piece announced by prepareText: a character it could not bind yet
    // starts the next batch from here.
    const bool inPiece = pendingAt_ < pendingText_.size() && pendingText_[pendingAt_] == cp;
    if (ks != 0 && inPiece && !findKeycode(ks)) bindAhead();
    if (inPiece) ++pendingAt_;
    const auto [kc, shifted] = keycodeFor(ks);
    if (kc == 0) return false;
    // Text is typed as it is: only the shift level the keysym needs, no other modifiers, and a
    // Caps Lock that is on does not change the case of letters.
    setModifiers(shifted, false, false, false, std::nullopt, isLetterPair(kc));
    fakeKey(kc, true, false);
    fakeKey(kc, false);
    return true;
}

void X11EventPoster::postEvent(const SyntheticEvent& e) {
    if (!c_ || xcb_connection_has_error(c_) || !xtest_) return;
    drainEvents();
    using T = SyntheticEventType;
    switch (e.type) {
        // Pointer events leave Caps Lock alone: lock states follow key events only, and the flags
        // of a pointer event may have been emptied by the watchdog.
        case T::mouseMoved:
        case T::leftMouseDragged:
            reconcile(e.flags, false);
            moveTo(e.location);
            break;
        case T::leftMouseDown:
        case T::leftMouseUp:
        case T::rightMouseDown:
        case T::rightMouseUp:
        case T::otherMouseDown:
        case T::otherMouseUp: {
            reconcile(e.flags, false);
            moveTo(e.location);
            static constexpr int kButton[3] = {1, 3, 2};  // left, right, middle
            const bool press = e.type == T::leftMouseDown || e.type == T::rightMouseDown ||
                               e.type == T::otherMouseDown;
            fakeButton(kButton[std::clamp(e.mouseButton, 0, 2)], press);
            break;
        }
        case T::scrollWheel: {
            reconcile(e.flags, false);
            auto clicks = [](int n, int positive, int negative, auto&& emit) {
                const int button = n > 0 ? positive : negative;
                for (int i = 0; i < std::min(std::abs(n), kMaxClicksPerEvent); ++i) emit(button);
            };
            auto emit = [this](int b) {
                fakeButton(b, true);
                fakeButton(b, false);
            };
            clicks(scrollY_.add(e.wheel1), 4, 5, emit);
            clicks(scrollX_.add(e.wheel2), 6, 7, emit);
            break;
        }
        case T::keyDown:
        case T::keyUp: {
            const bool press = e.type == T::keyDown;
            if (!e.unicode.empty()) {
                // The pair's release puts the held modifiers back after the shift level of text;
                // a dropped character changed nothing to put back.
                if (press)
                    textTyped_ = typeScalar(scalarOf(e.unicode));
                else if (std::exchange(textTyped_, false))
                    reconcile(e.flags, false);
                break;
            }
            // Modifier keys are carried by the flags; posting them too would press them twice.
            if (isModifierVirtualKey(e.keyCode)) {
                reconcile(e.flags, true);
                break;
            }
            const bool capsKey = e.keyCode == kVirtualKeyCapsLock;
            reconcile(e.flags, !capsKey);
            const auto mapping = keyMappingFor(e.keyCode);
            if (!mapping) break;
            if (press) {
                const std::uint8_t kc = keycodeForKey(*mapping);
                if (kc == 0) break;
                pressedVirtual_[e.keyCode] = kc;
                fakeKey(kc, true);
            } else {
                // The release goes to the keycode the press went to, whatever was bound since.
                auto it = pressedVirtual_.find(e.keyCode);
                if (it == pressedVirtual_.end()) break;
                const std::uint8_t kc = it->second;
                pressedVirtual_.erase(it);
                if (pressedKeys_.count(kc)) fakeKey(kc, false);
            }
            break;
        }
        case T::flagsChanged:
            reconcile(e.flags, false);
            break;
    }
    xcb_flush(c_);
}

void X11EventPoster::sessionEnded() {
    if (!c_ || xcb_connection_has_error(c_)) return;
    for (std::uint8_t kc : std::set<std::uint8_t>(pressedKeys_)) fakeKey(kc, false);
    pressedVirtual_.clear();
    for (int b : std::set<int>(pressedButtons_)) fakeButton(b, false);
    drainEvents();
    std::vector<std::uint8_t> cleared;
    for (const auto& [kc, sym] : boundSpares_) {
        cleared.push_back(kc);
        for (int col = 0; col < keysymsPerKeycode_; ++col) {
            const std::size_t i =
                std::size_t(kc - minKeycode_) * std::size_t(keysymsPerKeycode_) + std::size_t(col);
            if (i < keysyms_.size()) keysyms_[i] = 0;
        }
    }
    writeSpares(std::move(cleared));
    boundSpares_.clear();
    spareOrder_.clear();
    xcb_flush(c_);
    loadKeymap();
    if (unmappedDropped_ > reportedDropped_) {
        // Counts only: which characters they were stays out of the log.
        core::log::warn("[InputInjector] " + std::to_string(unmappedDropped_ - reportedDropped_) +
                        " characters not on the keyboard dropped (more than " +
                        std::to_string(int(kUnmappedPerSecond)) + " new per second)");
        reportedDropped_ = unmappedDropped_;
    }
}

}  // namespace nimbrel::hostkit::x11
