/*
 * Keeps a bounded set of waiters, each pairing a source address with an eviction callback. One
 * State, guarded by a single mutex, is shared by the room and its tickets, so a ticket may outlive
 * the room. Admission picks at most one waiter to push out and registers the newcomer under the
 * same lock; eviction callbacks run after unlocking. Releasing a ticket removes its waiter without
 * calling the callback.
 */
#include "transport/lan/waiting_room.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace nimbrel::transport::lan {

struct WaitingRoom::Ticket::State {
    struct Waiter {
        std::string source;
        Evict evict;
    };
    std::mutex mutex;
    // Starts at 1 because 0 means "no waiter" in tickets and in victim().
    std::uint64_t nextId = 1;
    // Ids rise with arrival, so map order is age order.
    std::map<std::uint64_t, Waiter> waiters;
    // Holds the same ids as waiters, oldest first; an address whose queue empties is dropped, so
    // the map doesn't grow with past addresses.
    std::map<std::string, std::deque<std::uint64_t>> bySource;

    void erase(std::uint64_t id) {
        auto it = waiters.find(id);
        if (it == waiters.end()) return;
        auto s = bySource.find(it->second.source);
        if (s != bySource.end()) {
            auto& q = s->second;
            q.erase(std::remove(q.begin(), q.end(), id), q.end());
            if (q.empty()) bySource.erase(s);
        }
        waiters.erase(it);
    }

    // Removes the waiter and hands back its eviction, to be called outside the lock.
    Evict take(std::uint64_t id) {
        auto it = waiters.find(id);
        if (it == waiters.end()) return nullptr;
        // Moved out before erase(), which destroys the Waiter that holds it.
        Evict e = std::move(it->second.evict);
        erase(id);
        return e;
    }

    // The oldest waiter of the address that holds most places (the oldest overall on a tie).
    std::uint64_t victim() const {
        // With A holding {1, 4} and B holding {2, 3}, both count 2, so the lower front id decides
        // and 1 is returned.
        std::uint64_t best = 0;
        std::size_t bestCount = 0;
        for (const auto& [source, ids] : bySource) {
            if (ids.empty()) continue;
            if (ids.size() > bestCount || (ids.size() == bestCount && ids.front() < best)) {
                best = ids.front();
                bestCount = ids.size();
            }
        }
        return best;
    }
};

WaitingRoom::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

WaitingRoom::Ticket& WaitingRoom::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void WaitingRoom::Ticket::release() {
    if (!state_ || id_ == 0) return;
    Evict dropped;  // destroyed outside the lock: it may own the connection
    {
        std::lock_guard lock(state_->mutex);
        // After an eviction the id is already gone, so take() returns an empty callback and
        // releasing stays harmless.
        dropped = state_->take(id_);
    }
    id_ = 0;
    state_.reset();
}

// Both limits end up at least 1, and the share never exceeds the capacity: (4, 9) becomes 4 and 4,
// (0, 0) becomes 1 and 1.
WaitingRoom::WaitingRoom(std::size_t capacity, std::size_t perSource)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      perSource_(std::max<std::size_t>(std::min(perSource, capacity), 1)),
      state_(std::make_shared<Ticket::State>()) {}

WaitingRoom::Ticket WaitingRoom::admit(const std::string& source, Evict evict) {
    Evict pushedOut;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        std::uint64_t out = 0;
        // The share is tested first, so an address at its limit loses its own oldest waiter even
        // when the room is full.
        if (auto s = state_->bySource.find(source);
            s != state_->bySource.end() && s->second.size() >= perSource_) {
            out = s->second.front();
        } else if (state_->waiters.size() >= capacity_) {
            out = state_->victim();
        }
        if (out) pushedOut = state_->take(out);
        id = state_->nextId++;
        state_->waiters.emplace(id, Ticket::State::Waiter{source, std::move(evict)});
        state_->bySource[source].push_back(id);
    }
    // The callback may release its ticket, which locks this same mutex, so calling it under the
    // lock would deadlock.
    if (pushedOut) pushedOut();
    return Ticket(state_, id);
}

bool WaitingRoom::evictOne() {
    Evict pushedOut;
    {
        std::lock_guard lock(state_->mutex);
        const std::uint64_t out = state_->victim();
        if (!out) return false;
        pushedOut = state_->take(out);
    }
    if (pushedOut) pushedOut();
    return true;
}

std::size_t WaitingRoom::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

std::size_t WaitingRoom::waitingFrom(const std::string& source) const {
    std::lock_guard lock(state_->mutex);
    auto s = state_->bySource.find(source);
    return s == state_->bySource.end() ? 0 : s->second.size();
}

}  // namespace nimbrel::transport::lan
