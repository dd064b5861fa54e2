#include "hostapp/session_dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "protocol/binary_coder.hpp"

namespace nimbrel::hostapp {

using protocol::ButtonMask;
using protocol::Channel;
using protocol::InputMessage;

namespace {

bool sessionInboxFinite(float a, float b) {
    return std::isfinite(a) && std::isfinite(b);
}

// Merges `m` into `tail` when both are motion of the same kind that may be combined.
bool sessionInboxMerge(InputMessage& tail, const InputMessage& m) {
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
        const float dx = t->dx + r->dx, dy = t->dy + r->dy;
        if (!sessionInboxFinite(dx, dy)) return false;
        t->dx = dx;
        t->dy = dy;
        return true;
    }
    if (auto* s = m.as<InputMessage::scroll>()) {
        auto* t = std::get_if<InputMessage::scroll>(&tail.value);
        if (!t || t->phase != s->phase || t->momentum != s->momentum) return false;
        const float dx = t->dx + s->dx, dy = t->dy + s->dy;
        if (!sessionInboxFinite(dx, dy)) return false;
        t->dx = dx;
        t->dy = dy;
        return true;
    }
    return false;
}

// Input that lets go of something the client holds: dropping it would leave a key or button down.
bool sessionInboxIsRelease(const InputMessage& m) {
    if (auto* k = m.as<InputMessage::key>()) return !k->down;
    if (auto* b = m.as<InputMessage::pointerButton>()) return !b->down;
    if (auto* a = m.as<InputMessage::pointerAbsolute>())
        return !a->buttons.contains(ButtonMask::left);
    return m.as<InputMessage::pencil>() || m.as<InputMessage::resetModifiers>();
}

}  // namespace

SessionInbox::SessionInbox() : state_(std::make_shared<State>()) {}

bool SessionInbox::push(Channel channel, core::Bytes payload) const {
    Item item;
    item.channel = channel;
    if (channel == Channel::input) {
        // Decoded before the lock: the decoder is the costly part, and it touches nothing shared.
        try {
            item.input = protocol::BinaryDecoder::decode<InputMessage>(payload);
        } catch (const std::exception&) {
            item.input.reset();
        }
        if (item.input) payload.clear();
    }
    item.payload = std::move(payload);

    std::unique_lock lock(state_->mutex);
    if (state_->finished) return false;
    auto& items = state_->items;
    if (item.input && !items.empty() && items.back().input &&
        sessionInboxMerge(*items.back().input, *item.input)) {
        ++state_->counts.coalesced;
        return true;
    }
    const bool mayExceed = !item.input || sessionInboxIsRelease(*item.input);
    if (items.size() >= (mayExceed ? 2 * kLimit : kLimit)) {
        ++state_->counts.dropped;
        return true;
    }
    items.push_back(std::move(item));
    state_->counts.highWater = std::max(state_->counts.highWater, items.size());
    const bool ring = std::exchange(state_->readerWaiting, false);
    lock.unlock();
    if (ring) state_->doorbell.yield(std::monostate{});
    return true;
}

boost::asio::awaitable<std::optional<SessionInbox::Item>> SessionInbox::next() const {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->items.empty()) {
                std::optional<Item> item(std::move(state_->items.front()));
                state_->items.pop_front();
                co_return item;
            }
            if (state_->finished) co_return std::nullopt;
            state_->readerWaiting = true;
        }
        // Empty: wait for the next push (or the end).
        if (!co_await state_->doorbell.next()) {
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) co_return std::nullopt;
        }
    }
}

void SessionInbox::finish() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->finished = true;
    }
    state_->doorbell.finish();
}

std::size_t SessionInbox::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
}

SessionInbox::Counts SessionInbox::counts() const {
    std::lock_guard lock(state_->mutex);
    return state_->counts;
}

}  // namespace nimbrel::hostapp
