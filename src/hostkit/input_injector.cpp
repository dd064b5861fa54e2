/*
 * Turns client messages into synthetic desktop events and hands them to a backend. Callers on any
 * thread merge, refuse or queue a message under mutex_ and make sure a drain() is posted; drain()
 * then takes the steps one by one on the strand and performs each with the lock free. Once
 * construction is over, the cursor, modifiers and held keys and buttons change on the strand
 * alone, so they need no lock. Events leave through post(), which stamps the current modifiers on
 * them. sessionDidEnd() closes the queue first, then releases what is still down.
 */
#include "hostkit/input_injector.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/serial_executor.hpp"
#include "hostkit/input_merging.hpp"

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
        // One-byte characters skip the mask, which would cut bit 6 from them. For the bytes C3 A9,
        // 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
        char32_t cp = len == 1 ? b : static_cast<char32_t>(b & (0x7F >> len));
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[i + std::size_t(k)] & 0x3F);
        out.push_back(cp);
        i += std::size_t(len);
    }
    return out;
}

// One unit below 0x10000, else a surrogate pair. For 0x1F600, v is 0xF600: the high unit is 0xD800
// + 0x3D = 0xD83D and the low one 0xDC00 + 0x200 = 0xDE00.
std::u16string utf16Of(char32_t cp) {
    if (cp < 0x10000) return std::u16string(1, static_cast<char16_t>(cp));
    const char32_t v = cp - 0x10000;
    return {static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))};
}

// Cuts the fraction off toward zero, so -2.7 gives -2 and 0.4 gives 0. Values past the int32 range
// are pinned to its ends, because casting them would be undefined. The input must not be NaN,
// which inject() has filtered out.
std::int32_t wheelPixels(float v) {
    const double t = std::trunc(double(v));
    if (t >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (t <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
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

std::shared_ptr<InputInjector> InputInjector::make(boost::asio::any_io_executor ex,
                                                   std::uint32_t displayID,
                                                   Configuration configuration,
                                                   std::shared_ptr<InputBackend> backend,
                                                   std::shared_ptr<core::Clock> clock) {
    // Checked before construction, because the constructor already calls the backend to place the
    // cursor.
    if (!backend) throw std::invalid_argument("an input injector needs a backend");
    return std::shared_ptr<InputInjector>(new InputInjector(std::move(ex), displayID, configuration,
                                                            std::move(backend), std::move(clock)));
}

InputInjector::InputInjector(boost::asio::any_io_executor ex, std::uint32_t displayID,
                             Configuration config, std::shared_ptr<InputBackend> backend,
                             std::shared_ptr<core::Clock> clock)
    : strand_(core::serialExecutor(ex)),
      activeDisplayID_(displayID),
      config_(config),
      backend_(std::move(backend)),
      clock_(std::move(clock)) {
    placeCursorOn(displayID);
}

void InputInjector::placeCursorOn(std::uint32_t displayID) {
    const Rect bounds = backend_->displayBounds(displayID).value_or(Rect{});
    const auto at = backend_->pointerLocation();
    // Left and top edges belong to the display, right and bottom do not: with x 0 and width 1920,
    // 1919 is inside and 1920 is outside.
    if (at && at->x >= bounds.x && at->x < bounds.x + bounds.width && at->y >= bounds.y &&
        at->y < bounds.y + bounds.height) {
        cursorPosition_ = *at;
    } else {
        cursorPosition_ = {bounds.x + bounds.width / 2, bounds.y + bounds.height / 2};
    }
}

// The queue is bounded so that a client cannot make the host inject for minutes after it sent,
// nor hold memory without limit:
// - consecutive pointer moves merge: absolute and pencil positions into the latest, relative
//   moves into their sum, as long as the buttons stay the same;
// - past kQueueLimit the newest message is dropped, unless it lets go of something (key up,
//   button up, a pointer position without the left button, reset): those are kept up to twice
//   the limit, so a press that got in is released;
// - should even a release have to go, everything held is let go once the backlog is through.
void InputInjector::inject(InputMessage message) {
    // The number check and the UTF-8 decoding come before the lock, so that a long text does not
    // keep drain() or other callers waiting.
    const bool nonFinite = carriesNonFinite(message);
    std::optional<std::u32string> scalars;
    if (auto* t = message.as<InputMessage::text>()) scalars = scalarsOf(t->characters);
    std::lock_guard lock(mutex_);
    if (ended_) return;
    // Counted on arrival, before the message can be merged or dropped, so the counts per kind
    // include messages that never reach the desktop. Absolute and relative moves share the pointer
    // count.
    std::visit(
        [this](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, InputMessage::key>)
                ++counts_.key;
            else if constexpr (std::is_same_v<C, InputMessage::text>)
                ++counts_.text;
            else if constexpr (std::is_same_v<C, InputMessage::pointerButton>)
                ++counts_.button;
            else if constexpr (std::is_same_v<C, InputMessage::scroll>)
                ++counts_.scroll;
            else if constexpr (std::is_same_v<C, InputMessage::pencil>)
                ++counts_.pencil;
            else if constexpr (std::is_same_v<C, InputMessage::resetModifiers>)
                ++counts_.reset;
            else
                ++counts_.pointer;
        },
        message.value);
    // A message whose numbers are not all finite cannot be placed anywhere.
    if (nonFinite) {
        ++counts_.dropped;
        return;
    }
    // A merged message adds no work and needs no scheduleDrain(): while the queue has a tail, a
    // drain is already posted or running.
    if (coalesceWithTail(message)) {
        ++counts_.coalesced;
        return;
    }
    if (scalars) {
        // In pieces of one turn each, so that a long text does not hold the strand.
        if (!admit(std::max<std::size_t>(1, scalars->size()), false)) return;
        // The text was admitted whole and is now cut: 200 characters become pieces of 64, 64, 64
        // and 8. An empty text still makes one pass and queues one step of work 1, matching the
        // amount admitted.
        std::size_t at = 0;
        do {
            Pending step;
            step.kind = Pending::Kind::text;
            step.scalars = scalars->substr(at, kTurnLimit);
            step.work = std::max<std::size_t>(1, step.scalars.size());
            at += kTurnLimit;
            queuedWork_ += step.work;
            queue_.push_back(std::move(step));
        } while (at < scalars->size());
    } else {
        if (!admit(1, letsGo(message))) return;
        Pending step;
        step.message = std::move(message);
        queuedWork_ += step.work;
        queue_.push_back(std::move(step));
    }
    scheduleDrain();
}

bool InputInjector::coalesceWithTail(const InputMessage& m) {
    // Only the newest step is a candidate. A text piece or display switch at the tail stops
    // merging, so a move cannot slip ahead of it.
    if (queue_.empty() || queue_.back().kind != Pending::Kind::message) return false;
    InputMessage& tail = queue_.back().message;
    return mergeMotion(tail, m);
}

bool InputInjector::admit(std::size_t work, bool release) {
    // With queuedWork_ at 16384, a key press of work 1 is refused, while a key release still fits
    // until the sum would pass 32768.
    const std::size_t limit = release ? 2 * kQueueLimit : kQueueLimit;
    if (queuedWork_ + work <= limit) return true;
    ++counts_.dropped;
    if (release) lostRelease_ = true;
    return false;
}

void InputInjector::scheduleDrain() {
    // Keeps at most one drain pending or running. drain() clears the flag under the same lock that
    // shows it an empty queue, so a step added afterwards posts a new one.
    if (std::exchange(drainScheduled_, true)) return;
    boost::asio::post(strand_, [self = shared_from_this()] { self->drain(); });
}

// One turn: steps until kTurnLimit work is done, then the turn goes to the back of the line, so
// that other sessions' injectors and the rest of the host get the threads in between.
void InputInjector::drain() {
    std::size_t done = 0;
    for (;;) {
        std::optional<Pending> step;
        bool releaseAll = false;
        {
            std::lock_guard lock(mutex_);
            if (ended_) {
                drainScheduled_ = false;
                return;
            }
            if (queue_.empty()) {
                drainScheduled_ = false;
                // Taken under the lock, acted on after it. New input may post another drain
                // meanwhile, but the strand holds that back until releaseHeld() is done.
                releaseAll = std::exchange(lostRelease_, false);
            } else if (done >= kTurnLimit) {
                // drainScheduled_ stays true across the hand-over, so inject() does not post a
                // second drain. The limit is checked before a step is taken: 63 single events
                // followed by a text piece of 64 make a turn of 127.
                boost::asio::post(strand_, [self = shared_from_this()] { self->drain(); });
                return;
            } else {
                step = std::move(queue_.front());
                queue_.pop_front();
                queuedWork_ -= step->work;
            }
        }
        if (!step) {
            if (releaseAll) releaseHeld();
            return;
        }
        done += step->work;
        // Runs without mutex_: the backend may be waiting on its display server, and inject() must
        // not wait with it.
        run(*step);
    }
}

void InputInjector::run(const Pending& step) {
    switch (step.kind) {
        case Pending::Kind::message:
            injectOnStrand(step.message);
            break;
        case Pending::Kind::text:
            // Typed text is a sign of life from the client too, so it restarts the watchdog's
            // delay while modifiers are held.
            if (!activeModifiers_.isEmpty()) rescheduleWatchdog();
            injectText(step.scalars);
            break;
        case Pending::Kind::display:
            activeDisplayID_ = step.displayID;
            placeCursorOn(step.displayID);
            break;
    }
}

void InputInjector::setActiveDisplay(std::uint32_t displayID) {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    Pending step;
    step.kind = Pending::Kind::display;
    step.displayID = displayID;
    // A display switch does not go through admit(), so a full queue cannot refuse it. Its work is
    // counted all the same, because drain() subtracts it.
    queuedWork_ += step.work;
    queue_.push_back(std::move(step));
    scheduleDrain();
}

void InputInjector::sessionDidEnd() {
    Counts c;
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(ended_, true)) return;
        // The session is over: what it sent and we have not injected yet stays uninjected.
        queue_.clear();
        queuedWork_ = 0;
        c = counts_;
    }
    // Posted rather than done here: a step already running on the strand finishes first, and what
    // it pressed is recorded as held by the time the releases run.
    boost::asio::post(strand_, [self = shared_from_this(), c] {
        self->watchdogTask_ = {};
        // Cleared before releaseHeld(), because post() would otherwise stamp the old modifiers on
        // the key and button releases.
        self->activeModifiers_ = {};
        self->releaseHeld();
        self->releaseModifiers();
        // Comes after the releases, so that no event of this session follows it.
        self->backend_->sessionEnded();
        // Counts only: what was typed, and when, stays out of the log.
        core::log::line(
            "[InputInjector] session ended: " + std::to_string(c.key) + " key, " +
            std::to_string(c.text) + " text, " + std::to_string(c.pointer) + " pointer, " +
            std::to_string(c.button) + " button, " + std::to_string(c.scroll) + " scroll, " +
            std::to_string(c.pencil) + " pencil, " + std::to_string(c.reset) + " reset; " +
            std::to_string(c.coalesced) + " coalesced, " + std::to_string(c.dropped) + " dropped");
    });
}

InputInjector::Counts InputInjector::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

std::size_t InputInjector::queuedWork() const {
    std::lock_guard lock(mutex_);
    return queuedWork_;
}

// Serves the session's end and, through drain(), a lost release. It posts events only for what is
// recorded as held and then clears the record, so a second call in a row posts nothing.
void InputInjector::releaseHeld() {
    // X keeps a press without its release, and repeats held keys: release all we pressed.
    for (std::uint16_t key : heldKeys_) {
        SyntheticEvent e;
        e.type = SyntheticEventType::keyUp;
        e.keyCode = key;
        post(e);
    }
    heldKeys_.clear();
    if (heldButtons_.contains(ButtonMask::left)) postMouse(SyntheticEventType::leftMouseUp, 0);
    if (heldButtons_.contains(ButtonMask::right)) postMouse(SyntheticEventType::rightMouseUp, 1);
    if (heldButtons_.contains(ButtonMask::middle)) postMouse(SyntheticEventType::otherMouseUp, 2);
    heldButtons_ = {};
    // Forgotten as well, so that a client still dragging gets a fresh press with its next
    // position.
    lastAbsoluteButtons_ = {};
}

boost::asio::any_io_executor InputInjector::sharedInputExecutor() {
    // Two threads: one session's injector stuck waiting on the server leaves the other for the
    // rest. Never destroyed: injectors may still post to it while the process exits.
    struct Pool {
        boost::asio::io_context io;
        // Keeps io.run() from returning while there is nothing to do, so it must exist before the
        // threads start.
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
            io.get_executor()};
        Pool() {
            for (int i = 0; i < 2; ++i) std::thread([this] { io.run(); }).detach();
        }
    };
    static Pool* pool = new Pool;
    return pool->io.get_executor();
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

void InputInjector::injectOnStrand(const InputMessage& message) {
    if (!activeModifiers_.isEmpty()) rescheduleWatchdog();
    std::visit(
        [this](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, InputMessage::pointerAbsolute>) {
                injectAbsolute(c.x, c.y, c.displayID == 0 ? activeDisplayID_ : c.displayID,
                               c.buttons);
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
                injectText(scalarsOf(c.characters));
            } else if constexpr (std::is_same_v<C, InputMessage::pencil>) {
                // A pencil sample acts as a position without buttons, so it also releases a left
                // button that an earlier absolute position pressed. Pressure and angles are not
                // passed on.
                injectAbsolute(c.x, c.y, activeDisplayID_, {});
            } else {
                watchdogTask_ = {};
                releaseModifiers();
            }
        },
        message.value);
}

void InputInjector::post(SyntheticEvent event) {
    // A flagsChanged event keeps the flags its sender gave it. Other events take the modifiers in
    // force at this moment, so activeModifiers_ has to be set before the event is posted.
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

void InputInjector::injectAbsolute(double x, double y, std::uint32_t displayID,
                                   ButtonMask buttons) {
    // An unknown display maps into the active one rather than onto the desktop origin.
    auto bounds = backend_->displayBounds(displayID);
    if (!bounds) bounds = backend_->displayBounds(activeDisplayID_);
    if (!bounds) return;
    // x and y are fractions of the display: 0.25 on a display at x 1920 that is 800 wide lands at
    // 2120. Set before the events below, which read it.
    cursorPosition_ = {bounds->x + x * bounds->width, bounds->y + y * bounds->height};
    // Position messages carry the button's state, not its changes, so a press or release is found
    // by comparing with the previous message.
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
        // Moves first and releases second, so the pointer is already at the drop point when the
        // button goes up.
        postMouse(SyntheticEventType::mouseMoved, 0);
        postMouse(SyntheticEventType::leftMouseUp, 0);
        heldButtons_.remove(ButtonMask::left);
    }
    lastAbsoluteButtons_ = buttons;
}

void InputInjector::injectRelative(double dx, double dy, ButtonMask buttons) {
    const auto bounds = backend_->displayBounds(activeDisplayID_);
    if (!bounds) return;
    // Clamped to the active display: if it spans 0 to 1920, 1900 + 50 stops at 1920. The event's
    // deltas keep the full 50, so movement still gets through at the edge.
    cursorPosition_.x =
        std::min(std::max(cursorPosition_.x + dx, bounds->x), bounds->x + bounds->width);
    cursorPosition_.y =
        std::min(std::max(cursorPosition_.y + dy, bounds->y), bounds->y + bounds->height);
    SyntheticEvent e;
    e.type = buttons.contains(ButtonMask::left) ? SyntheticEventType::leftMouseDragged
                                                : SyntheticEventType::mouseMoved;
    e.location = cursorPosition_;
    e.deltaX = dx;
    e.deltaY = dy;
    post(e);
}

// Records each change in heldButtons_ so that releaseHeld() can undo it. lastAbsoluteButtons_ is
// left to the position messages.
void InputInjector::injectButton(protocol::PointerButton button, bool down) {
    switch (button) {
        case protocol::PointerButton::left:
            postMouse(down ? SyntheticEventType::leftMouseDown : SyntheticEventType::leftMouseUp,
                      0);
            down ? heldButtons_.insert(ButtonMask::left) : heldButtons_.remove(ButtonMask::left);
            break;
        case protocol::PointerButton::right:
            postMouse(down ? SyntheticEventType::rightMouseDown : SyntheticEventType::rightMouseUp,
                      1);
            down ? heldButtons_.insert(ButtonMask::right) : heldButtons_.remove(ButtonMask::right);
            break;
        case protocol::PointerButton::middle:
            postMouse(down ? SyntheticEventType::otherMouseDown : SyntheticEventType::otherMouseUp,
                      2);
            down ? heldButtons_.insert(ButtonMask::middle)
                 : heldButtons_.remove(ButtonMask::middle);
            break;
    }
}

void InputInjector::injectScroll(float dx, float dy) {
    SyntheticEvent e;
    e.type = SyntheticEventType::scrollWheel;
    e.location = cursorPosition_;
    // The axes swap places here: wheel1 takes the vertical amount and wheel2 the horizontal one.
    e.wheel1 = wheelPixels(dy);
    e.wheel2 = wheelPixels(dx);
    post(e);
}

void InputInjector::injectKey(std::uint16_t keyCode, bool down) {
    SyntheticEvent e;
    e.type = down ? SyntheticEventType::keyDown : SyntheticEventType::keyUp;
    e.keyCode = keyCode;
    post(e);
    // A repeated press is posted again but recorded once, as heldKeys_ is a set, so a single
    // release settles it.
    if (down)
        heldKeys_.insert(keyCode);
    else
        heldKeys_.erase(keyCode);
}

void InputInjector::injectText(const std::u32string& scalars) {
    if (scalars.empty()) return;
    backend_->prepareText(scalars);
    for (char32_t cp : scalars) {
        SyntheticEvent e;
        e.type = SyntheticEventType::keyDown;
        e.unicode = utf16Of(cp);
        post(e);
        e.type = SyntheticEventType::keyUp;
        post(e);
    }
}

void InputInjector::applyModifiers(ModifierMask mask) {
    // The mask replaces the previous one entirely. Nothing is posted for the change itself; later
    // events carry it as flags.
    activeModifiers_ = mask;
    if (!mask.isEmpty())
        rescheduleWatchdog();
    else
        watchdogTask_ = {};
}

void InputInjector::releaseModifiers() {
    activeModifiers_ = {};
    SyntheticEvent e;
    e.type = SyntheticEventType::flagsChanged;
    post(e);
}

void InputInjector::rescheduleWatchdog() {
    // Replaces the sleeping task, so the delay counts from the latest input and not from the first
    // press.
    watchdogTask_ = {};
    std::weak_ptr<InputInjector> weak = weak_from_this();
    // The lambda captures nothing and takes what it needs as parameters, which the coroutine keeps
    // in its frame; captures would be gone with the lambda by the time the sleep ends. The weak
    // pointer lets the injector be destroyed while the watchdog sleeps.
    auto body = [](std::weak_ptr<InputInjector> weak, std::shared_ptr<core::Clock> clock,
                   core::Duration delay) -> boost::asio::awaitable<void> {
        co_await core::sleepFor(*clock, delay);
        auto self = weak.lock();
        if (!self) co_return;
        if (!self->activeModifiers_.isEmpty()) self->releaseModifiers();
    };
    // Spawned on the strand, so the watchdog does not run alongside drain() and can read the
    // modifiers without a lock.
    watchdogTask_ = core::Task::spawn(strand_, body(weak, clock_, config_.watchdogDelay));
}

}  // namespace nimbrel::hostkit
