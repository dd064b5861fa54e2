#include "hostkit/input_injector.hpp"

#include <boost/asio/post.hpp>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/log.hpp"
#include "hostkit/x11/x11_event_poster.hpp"

namespace nimbrel::hostkit {

using protocol::ButtonMask;
using protocol::InputMessage;
using protocol::ModifierMask;

namespace {

// Scalars of valid UTF-8 (the message decoder has checked it); anything malformed is skipped.
std::u32string scalarsOf(const std::string& s) {
    std::u32string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + std::size_t(len) > n) {
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? b : static_cast<char32_t>(b & (0x7F >> len));
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[i + std::size_t(k)] & 0x3F);
        out.push_back(cp);
        i += std::size_t(len);
    }
    return out;
}

std::u16string utf16Of(char32_t cp) {
    if (cp < 0x10000) return std::u16string(1, static_cast<char16_t>(cp));
    const char32_t v = cp - 0x10000;
    return {static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))};
}

std::int32_t wheelPixels(float v) {
    const double t = std::trunc(double(v));
    if (t >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (t <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(t);
}

bool allFinite(std::initializer_list<float> values) {
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// A message whose numbers are not all finite cannot be placed anywhere.
bool carriesNonFinite(const InputMessage& m) {
    if (auto* a = m.as<InputMessage::pointerAbsolute>()) return !allFinite({a->x, a->y});
    if (auto* r = m.as<InputMessage::pointerRelative>()) return !allFinite({r->dx, r->dy});
    if (auto* s = m.as<InputMessage::scroll>()) return !allFinite({s->dx, s->dy});
    if (auto* p = m.as<InputMessage::pencil>())
        return !allFinite({p->x, p->y, p->pressure, p->altitude, p->azimuth});
    return false;
}

}  // namespace

std::shared_ptr<InputInjector> InputInjector::make(boost::asio::any_io_executor ex, std::uint32_t displayID,
                                                   Configuration configuration,
                                                   std::shared_ptr<InputBackend> backend,
                                                   std::shared_ptr<core::Clock> clock) {
    if (!backend) backend = std::make_shared<x11::X11EventPoster>();
    return std::shared_ptr<InputInjector>(
        new InputInjector(std::move(ex), displayID, configuration, std::move(backend), std::move(clock)));
}

InputInjector::InputInjector(boost::asio::any_io_executor ex, std::uint32_t displayID, Configuration config,
                             std::shared_ptr<InputBackend> backend, std::shared_ptr<core::Clock> clock)
    : strand_(boost::asio::make_strand(ex)),
      activeDisplayID_(displayID),
      config_(config),
      backend_(std::move(backend)),
      clock_(std::move(clock)) {
    placeCursorOn(displayID);
}

void InputInjector::placeCursorOn(std::uint32_t displayID) {
    const Rect bounds = backend_->displayBounds(displayID).value_or(Rect{});
    const auto at = backend_->pointerLocation();
    if (at && at->x >= bounds.x && at->x < bounds.x + bounds.width && at->y >= bounds.y &&
        at->y < bounds.y + bounds.height) {
        cursorPosition_ = *at;
    } else {
        cursorPosition_ = {bounds.x + bounds.width / 2, bounds.y + bounds.height / 2};
    }
}

void InputInjector::inject(InputMessage message) {
    boost::asio::post(strand_, [self = shared_from_this(), m = std::move(message)] { self->injectOnStrand(m); });
}

void InputInjector::setActiveDisplay(std::uint32_t displayID) {
    boost::asio::post(strand_, [self = shared_from_this(), displayID] {
        self->activeDisplayID_ = displayID;
        self->placeCursorOn(displayID);
    });
}

void InputInjector::sessionDidEnd() {
    boost::asio::post(strand_, [self = shared_from_this()] {
        self->watchdogTask_ = {};
        self->activeModifiers_ = {};
        // X keeps a press without its release, and repeats held keys: release all we pressed.
        for (std::uint16_t key : self->heldKeys_) {
            SyntheticEvent e;
            e.type = SyntheticEventType::keyUp;
            e.keyCode = key;
            self->post(e);
        }
        self->heldKeys_.clear();
        if (self->heldButtons_.contains(ButtonMask::left)) self->postMouse(SyntheticEventType::leftMouseUp, 0);
        if (self->heldButtons_.contains(ButtonMask::right)) self->postMouse(SyntheticEventType::rightMouseUp, 1);
        if (self->heldButtons_.contains(ButtonMask::middle)) self->postMouse(SyntheticEventType::otherMouseUp, 2);
        self->heldButtons_ = {};
        self->releaseModifiers();
        self->lastAbsoluteButtons_ = {};
        self->backend_->sessionEnded();
    });
}

std::uint64_t InputInjector::cgFlags(ModifierMask mask) {
    std::uint64_t f = 0;
    if (mask.contains(ModifierMask::capsLock)) f |= 0x10000;
    if (mask.contains(ModifierMask::shift)) f |= 0x20000;
    if (mask.contains(ModifierMask::control)) f |= 0x40000;
    if (mask.contains(ModifierMask::option)) f |= 0x80000;
    if (mask.contains(ModifierMask::command)) f |= 0x100000;
    if (mask.contains(ModifierMask::fn)) f |= 0x800000;
    return f;
}

std::string InputInjector::describe(const InputMessage& message) {
    std::ostringstream o;
    std::visit(
        [&o](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, InputMessage::pointerAbsolute>) {
                o << "pointerAbsolute(x: " << c.x << ", y: " << c.y << ", displayID: " << c.displayID
                  << ", buttons: " << int(c.buttons.rawValue) << ")";
            } else if constexpr (std::is_same_v<C, InputMessage::pointerRelative>) {
                o << "pointerRelative(dx: " << c.dx << ", dy: " << c.dy << ", buttons: " << int(c.buttons.rawValue) << ")";
            } else if constexpr (std::is_same_v<C, InputMessage::pointerButton>) {
                o << "pointerButton(button: " << int(c.button) << ", down: " << (c.down ? "true" : "false")
                  << ", modifiers: " << c.modifiers.rawValue << ")";
            } else if constexpr (std::is_same_v<C, InputMessage::scroll>) {
                o << "scroll(dx: " << c.dx << ", dy: " << c.dy << ", phase: " << int(c.phase)
                  << ", momentum: " << (c.momentum ? "true" : "false") << ")";
            } else if constexpr (std::is_same_v<C, InputMessage::key>) {
                o << "key";
            } else if constexpr (std::is_same_v<C, InputMessage::text>) {
                o << "text";
            } else if constexpr (std::is_same_v<C, InputMessage::pencil>) {
                o << "pencil(x: " << c.x << ", y: " << c.y << ", pressure: " << c.pressure
                  << ", altitude: " << c.altitude << ", azimuth: " << c.azimuth << ")";
            } else {
                o << "resetModifiers";
            }
        },
        message.value);
    return o.str();
}

void InputInjector::injectOnStrand(const InputMessage& message) {
    core::log::line("[InputInjector] inject: " + describe(message) +
                    ", AXTrusted=" + (backend_->isTrusted() ? "true" : "false"));
    if (carriesNonFinite(message)) return;
    if (!activeModifiers_.isEmpty()) rescheduleWatchdog();
    std::visit(
        [this](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, InputMessage::pointerAbsolute>) {
                injectAbsolute(c.x, c.y, c.displayID == 0 ? activeDisplayID_ : c.displayID, c.buttons);
            } else if constexpr (std::is_same_v<C, InputMessage::pointerRelative>) {
                injectRelative(c.dx, c.dy, c.buttons);
            } else if constexpr (std::is_same_v<C, InputMessage::pointerButton>) {
                applyModifiers(c.modifiers);
                injectButton(c.button, c.down);
            } else if constexpr (std::is_same_v<C, InputMessage::scroll>) {
                injectScroll(c.dx, c.dy);
            } else if constexpr (std::is_same_v<C, InputMessage::key>) {
                applyModifiers(c.modifiers);
                injectKey(c.keyCode, c.down);
            } else if constexpr (std::is_same_v<C, InputMessage::text>) {
                injectText(c.characters);
            } else if constexpr (std::is_same_v<C, InputMessage::pencil>) {
                injectAbsolute(c.x, c.y, activeDisplayID_, {});
            } else {
                watchdogTask_ = {};
                releaseModifiers();
            }
        },
        message.value);
}

void InputInjector::post(SyntheticEvent event) {
    if (event.type != SyntheticEventType::flagsChanged) event.flags = activeModifiers_;
    backend_->postEvent(event);
}

void InputInjector::postMouse(SyntheticEventType type, int button) {
    SyntheticEvent e;
    e.type = type;
    e.location = cursorPosition_;
    e.mouseButton = button;
    post(e);
}

void InputInjector::injectAbsolute(double x, double y, std::uint32_t displayID, ButtonMask buttons) {
    // An unknown display maps into the active one rather than onto the desktop origin.
    auto bounds = backend_->displayBounds(displayID);
    if (!bounds) bounds = backend_->displayBounds(activeDisplayID_);
    if (!bounds) return;
    cursorPosition_ = {bounds->x + x * bounds->width, bounds->y + y * bounds->height};
    const bool before = lastAbsoluteButtons_.contains(ButtonMask::left);
    const bool now = buttons.contains(ButtonMask::left);
    if (!before && !now) {
        postMouse(SyntheticEventType::mouseMoved, 0);
    } else if (!before && now) {
        postMouse(SyntheticEventType::leftMouseDown, 0);
        postMouse(SyntheticEventType::leftMouseDragged, 0);
        heldButtons_.insert(ButtonMask::left);
    } else if (before && now) {
        postMouse(SyntheticEventType::leftMouseDragged, 0);
    } else {
        postMouse(SyntheticEventType::mouseMoved, 0);
        postMouse(SyntheticEventType::leftMouseUp, 0);
        heldButtons_.remove(ButtonMask::left);
    }
    lastAbsoluteButtons_ = buttons;
}

void InputInjector::injectRelative(double dx, double dy, ButtonMask buttons) {
    const auto bounds = backend_->displayBounds(activeDisplayID_);
    if (!bounds) return;
    cursorPosition_.x = std::min(std::max(cursorPosition_.x + dx, bounds->x), bounds->x + bounds->width);
    cursorPosition_.y = std::min(std::max(cursorPosition_.y + dy, bounds->y), bounds->y + bounds->height);
    SyntheticEvent e;
    e.type = buttons.contains(ButtonMask::left) ? SyntheticEventType::leftMouseDragged : SyntheticEventType::mouseMoved;
    e.location = cursorPosition_;
    e.deltaX = dx;
    e.deltaY = dy;
    post(e);
}

void InputInjector::injectButton(protocol::PointerButton button, bool down) {
    switch (button) {
        case protocol::PointerButton::left:
            postMouse(down ? SyntheticEventType::leftMouseDown : SyntheticEventType::leftMouseUp, 0);
            down ? heldButtons_.insert(ButtonMask::left) : heldButtons_.remove(ButtonMask::left);
            break;
        case protocol::PointerButton::right:
            postMouse(down ? SyntheticEventType::rightMouseDown : SyntheticEventType::rightMouseUp, 1);
            down ? heldButtons_.insert(ButtonMask::right) : heldButtons_.remove(ButtonMask::right);
            break;
        case protocol::PointerButton::middle:
            postMouse(down ? SyntheticEventType::otherMouseDown : SyntheticEventType::otherMouseUp, 2);
            down ? heldButtons_.insert(ButtonMask::middle) : heldButtons_.remove(ButtonMask::middle);
            break;
    }
}

void InputInjector::injectScroll(float dx, float dy) {
    SyntheticEvent e;
    e.type = SyntheticEventType::scrollWheel;
    e.location = cursorPosition_;
    e.wheel1 = wheelPixels(dy);
    e.wheel2 = wheelPixels(dx);
    post(e);
}

void InputInjector::injectKey(std::uint16_t keyCode, bool down) {
    SyntheticEvent e;
    e.type = down ? SyntheticEventType::keyDown : SyntheticEventType::keyUp;
    e.keyCode = keyCode;
    post(e);
    if (down) heldKeys_.insert(keyCode);
    else heldKeys_.erase(keyCode);
}

void InputInjector::injectText(const std::string& text) {
    for (char32_t cp : scalarsOf(text)) {
        SyntheticEvent e;
        e.type = SyntheticEventType::keyDown;
        e.unicode = utf16Of(cp);
        post(e);
        e.type = SyntheticEventType::keyUp;
        post(e);
    }
}

void InputInjector::applyModifiers(ModifierMask mask) {
    activeModifiers_ = mask;
    if (!mask.isEmpty()) rescheduleWatchdog();
    else watchdogTask_ = {};
}

void InputInjector::releaseModifiers() {
    activeModifiers_ = {};
    SyntheticEvent e;
    e.type = SyntheticEventType::flagsChanged;
    post(e);
}

void InputInjector::rescheduleWatchdog() {
    watchdogTask_ = {};
    std::weak_ptr<InputInjector> weak = weak_from_this();
    auto body = [](std::weak_ptr<InputInjector> weak, std::shared_ptr<core::Clock> clock,
                   core::Duration delay) -> boost::asio::awaitable<void> {
        co_await core::sleepFor(*clock, delay);
        auto self = weak.lock();
        if (!self) co_return;
        if (!self->activeModifiers_.isEmpty()) self->releaseModifiers();
    };
    watchdogTask_ = core::Task::spawn(strand_, body(weak, clock_, config_.watchdogDelay));
}

}  // namespace nimbrel::hostkit
