/*
 * Decides, without any state of its own, which input may merge into the message before it and
 * which should survive a full queue. The merge functions change the tail only when they return
 * true. The injector tries mergeMotion() first and asks letsGo() only about messages that did not
 * merge.
 */
#include "hostkit/input_merging.hpp"

#include <cmath>
#include <variant>

namespace nimbrel::hostkit {

using protocol::ButtonMask;
using protocol::InputMessage;

namespace {
bool inputMergingFinite(float a, float b) {
    return std::isfinite(a) && std::isfinite(b);
}
}  // namespace

bool mergeMotion(InputMessage& tail, const InputMessage& m) {
    if (auto* a = m.as<InputMessage::pointerAbsolute>()) {
        auto* t = std::get_if<InputMessage::pointerAbsolute>(&tail.value);
        if (!t || t->displayID != a->displayID || t->buttons.rawValue != a->buttons.rawValue)
            return false;
        *t = *a;
        return true;
    }
    if (auto* p = m.as<InputMessage::pencil>()) {
        auto* t = std::get_if<InputMessage::pencil>(&tail.value);
        if (!t) return false;
        *t = *p;
        return true;
    }
    if (auto* r = m.as<InputMessage::pointerRelative>()) {
        auto* t = std::get_if<InputMessage::pointerRelative>(&tail.value);
        if (!t || t->buttons.rawValue != r->buttons.rawValue) return false;
        // Summed into locals first, so that a sum that overflows leaves the tail untouched: 3e38 +
        // 3e38 is beyond float and becomes infinity.
        const float dx = t->dx + r->dx, dy = t->dy + r->dy;
        if (!inputMergingFinite(dx, dy)) return false;
        t->dx = dx;
        t->dy = dy;
        return true;
    }
    return false;
}

bool mergeScroll(InputMessage& tail, const InputMessage& m) {
    auto* s = m.as<InputMessage::scroll>();
    auto* t = std::get_if<InputMessage::scroll>(&tail.value);
    if (!s || !t || t->phase != s->phase || t->momentum != s->momentum) return false;
    const float dx = t->dx + s->dx, dy = t->dy + s->dy;
    if (!inputMergingFinite(dx, dy)) return false;
    t->dx = dx;
    t->dy = dy;
    return true;
}

bool letsGo(const InputMessage& m) {
    if (auto* k = m.as<InputMessage::key>()) return !k->down;
    if (auto* b = m.as<InputMessage::pointerButton>()) return !b->down;
    // Only the left button matters in a position, because it is the one the injector presses from
    // position messages.
    if (auto* a = m.as<InputMessage::pointerAbsolute>())
        return !a->buttons.contains(ButtonMask::left);
    return m.as<InputMessage::pencil>() || m.as<InputMessage::resetModifiers>();
}

}  // namespace nimbrel::hostkit
