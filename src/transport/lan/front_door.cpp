/*
 * Limits how many handshakes run at once and remembers knocks until their message 1 arrives.
 * handshakeSourceOf turns an address into the unit that HandshakeBudget and PairedKnocks count
 * shares against. Knocks sit in three fixed-size tables, and taking one removes it even when it
 * has lapsed. The index from ReturningClients::take is the one to pass to
 * HandshakeBudget::takeReserved. The budget and ReturningClients lock a mutex; PairedKnocks and
 * StrangerKnocks do not, so calls on one of those must not overlap.
 */
#include "transport/lan/front_door.hpp"

#include <algorithm>
#include <cstring>

namespace nimbrel::transport::lan {

namespace asio = boost::asio;
using asio::ip::udp;

std::string HandshakeSource::toString() const {
    const auto a = asio::ip::address_v6(bytes);
    return prefixOnly ? a.to_string() + "/64" : a.to_string();
}

HandshakeSource handshakeSourceOf(const asio::ip::address& from,
                                  const std::optional<asio::ip::address_v6>& arrivedAt) {
    HandshakeSource s;
    if (from.is_v4()) {
        // The mapped form gives an IPv4 sender the same bytes whether it arrives as IPv4 or as
        // IPv4-mapped IPv6, so both count as one source.
        s.bytes = asio::ip::make_address_v6(asio::ip::v4_mapped, from.to_v4()).to_bytes();
        return s;
    }
    const auto v6 = from.to_v6();
    s.bytes = v6.to_bytes();
    if (v6.is_v4_mapped() || v6.is_link_local() || v6.is_loopback()) return s;
    if (arrivedAt) {
        const auto local = arrivedAt->to_bytes();
        if (std::equal(local.begin(), local.begin() + 8, s.bytes.begin())) return s;  // on-link
    }
    // With the low 8 bytes zeroed, two senders that differ only there compare equal and draw on
    // one share.
    std::fill(s.bytes.begin() + 8, s.bytes.end(), 0);
    s.prefixOnly = true;
    return s;
}

// ---- HandshakeBudget ----

struct HandshakeBudget::Place::State {
    struct Slot {
        HandshakeSource source;
        bool used = false;
    };
    // Guards slots and used. Each Place shares ownership of this state, so a place may outlive its
    // budget.
    std::mutex mutex;
    std::vector<Slot> slots;  // the shared places, then the reserved ones
    std::size_t used = 0;
};

// Moving empties other.state_, so only the new owner gives the slot back.
HandshakeBudget::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)), slot_(other.slot_), reserved_(other.reserved_) {}

HandshakeBudget::Place& HandshakeBudget::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        // The slot held so far must go back first; once state_ is overwritten nothing could free
        // it.
        release();
        state_ = std::move(other.state_);
        slot_ = other.slot_;
        reserved_ = other.reserved_;
    }
    return *this;
}

void HandshakeBudget::Place::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        auto& slot = state_->slots[slot_];
        if (slot.used) {
            slot.used = false;
            --state_->used;
        }
    }
    // Dropped only after the lock's scope has closed: this may be the last reference, and the
    // mutex must not be destroyed while locked.
    state_.reset();
}

// The clamp reads shared_, so shared_ must stay declared before perSource_. Arguments (0, 9, 0)
// give one shared place and a share of one.
HandshakeBudget::HandshakeBudget(std::size_t shared, std::size_t perSource, std::size_t reserved)
    : shared_(std::max<std::size_t>(shared, 1)),
      perSource_(std::clamp<std::size_t>(perSource, 1, shared_)),
      reserved_(reserved),
      state_(std::make_shared<Place::State>()) {
    state_->slots.resize(shared_ + reserved_);
}

const std::shared_ptr<HandshakeBudget>& HandshakeBudget::processWide() {
    static const auto budget = std::make_shared<HandshakeBudget>();
    return budget;
}

// One pass finds the first free shared slot and counts those of the source; free == shared_ means
// none was found. With a share of 4, the fourth slot found in use by the source ends the search
// empty-handed, even if others are free.
HandshakeBudget::Place HandshakeBudget::take(const HandshakeSource& source) {
    std::lock_guard lock(state_->mutex);
    std::size_t free = shared_;
    std::size_t ofSource = 0;
    for (std::size_t i = 0; i < shared_; ++i) {
        const auto& slot = state_->slots[i];
        if (!slot.used) {
            if (free == shared_) free = i;
        } else if (slot.source == source && ++ofSource >= perSource_) {
            return {};
        }
    }
    if (free == shared_) return {};
    state_->slots[free] = {source, true};
    ++state_->used;
    return Place(state_, free, false);
}

HandshakeBudget::Place HandshakeBudget::takeReserved(std::size_t index) {
    if (index >= reserved_) return {};
    std::lock_guard lock(state_->mutex);
    // Reserved slots follow the shared ones: with 32 shared, index 0 is slot 32. take() never
    // scans this far, so reserved places do not count against a source's share.
    auto& slot = state_->slots[shared_ + index];
    if (slot.used) return {};
    slot.used = true;
    ++state_->used;
    return Place(state_, shared_ + index, true);
}

std::size_t HandshakeBudget::inUse() const {
    std::lock_guard lock(state_->mutex);
    return state_->used;
}

// ---- ReturningClients ----

namespace {
std::array<std::uint8_t, 16> returningAddressBytes(const asio::ip::address& a) {
    if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
    return a.to_v6().to_bytes();
}
}  // namespace

ReturningClients::ReturningClients(std::size_t capacity, core::Duration knockLifetime)
    : lifetime_(knockLifetime), entries_(std::max<std::size_t>(capacity, 1)) {}

// The scan goes on past a free entry because the key may still turn up later, and a key must not
// get two entries. Failing that, a free entry wins, else the lowest order: orders 5, 3, 8 give up
// the entry with 3.
void ReturningClients::completed(const protocol::PublicKey& key,
                                 const asio::ip::address& fromAddress) {
    const auto from = returningAddressBytes(fromAddress);
    std::lock_guard lock(mutex_);
    Entry* target = nullptr;
    for (Entry& e : entries_) {
        if (e.order != 0 && e.key == key) {
            target = &e;
            break;
        }
        if (!target || (target->order != 0 && e.order < target->order)) target = &e;
    }
    if (target->order == 0 || target->key != key || target->address != from) {
        // A new client, or one that moved: a knock kept for the old one is not its.
        if (target->hasKnock) --knocks_;
        target->hasKnock = false;
    }
    target->key = key;
    target->address = from;
    target->order = next_++;
}

bool ReturningClients::knocked(const protocol::PublicKey& key, const udp::endpoint& from,
                               core::TimePoint now) {
    const auto address = returningAddressBytes(from.address());
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
        if (e.order == 0 || e.key != key) continue;
        // A key has at most one entry, so a different address settles it. The port is not compared
        // here, but the knock keeps it for take() to match.
        if (e.address != address) return false;
        if (!e.hasKnock) ++knocks_;
        e.hasKnock = true;
        e.knock = from;
        e.knockedAt = now;
        return true;
    }
    return false;
}

std::optional<ReturningClients::Knock> ReturningClients::take(const udp::endpoint& from,
                                                              core::TimePoint now) {
    std::lock_guard lock(mutex_);
    if (knocks_ == 0) return std::nullopt;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& e = entries_[i];
        if (!e.hasKnock || e.knock != from) continue;
        // Removed before the age check, so a lapsed knock is used up too. An age equal to
        // lifetime_ already counts as lapsed.
        e.hasKnock = false;
        --knocks_;
        if (now - e.knockedAt >= lifetime_) return std::nullopt;
        return Knock{e.key, i};
    }
    return std::nullopt;
}

std::size_t ReturningClients::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.order; }));
}

// ---- PairedKnocks ----

namespace {
// FNV-1a over the socket address; only spreads the slots, it guards nothing.
std::uint64_t frontDoorEndpointHash(const udp::endpoint& from) {
    std::uint64_t h = 1469598103934665603ull;
    const auto* p = reinterpret_cast<const std::uint8_t*>(from.data());
    for (std::size_t i = 0; i < from.size(); ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}
}  // namespace

// With 16 buckets per entry, at most one bucket in 16 is occupied, so take() can usually turn away
// an unknown endpoint without a scan. entries_ must stay declared before buckets_, which is sized
// from it.
PairedKnocks::PairedKnocks(std::size_t capacity, std::size_t perSource, core::Duration lifetime)
    : perSource_(std::max<std::size_t>(perSource, 1)),
      lifetime_(lifetime),
      entries_(std::max<std::size_t>(capacity, 1)),
      buckets_(entries_.size() * 16) {}

// Keeps order, the bucket count and used_ in step. Freeing an entry in any other way would leave
// counts that take() relies on wrong.
void PairedKnocks::vacate(Entry& e) {
    if (e.order == 0) return;
    e.order = 0;
    --buckets_[e.bucket];
    --used_;
}

void PairedKnocks::add(const udp::endpoint& from, const HandshakeSource& source,
                       const protocol::PublicKey& key, core::TimePoint now) {
    Entry* same = nullptr;
    Entry* freeSlot = nullptr;
    Entry* oldest = nullptr;
    Entry* oldestOfSource = nullptr;
    std::size_t ofSource = 0;
    for (Entry& e : entries_) {
        // Lapsed notes go before anything is counted, so they neither fill a source's share nor
        // get picked as the oldest.
        if (e.order != 0 && now - e.at >= lifetime_) vacate(e);  // lapsed: room again
        if (e.order == 0) {
            if (!freeSlot) freeSlot = &e;
            continue;
        }
        if (e.from == from) same = &e;
        if (!oldest || e.order < oldest->order) oldest = &e;
        if (e.source == source) {
            ++ofSource;
            if (!oldestOfSource || e.order < oldestOfSource->order) oldestOfSource = &e;
        }
    }
    // A repeated knock from one endpoint replaces its own note and pushes nobody out. Otherwise a
    // source at its share loses its oldest note even when free entries remain: with a share of 2
    // and orders 4 and 7, the note with 4 goes.
    Entry* target = same;
    if (!target && ofSource >= perSource_) {
        target = oldestOfSource;
        ++pushedOut_;
    }
    if (!target) target = freeSlot;
    if (!target) {
        target = oldest;
        ++pushedOut_;
    }
    // A reused entry must leave its old bucket before the new one is computed, and it is already
    // counted in used_.
    if (target->order != 0) --buckets_[target->bucket];
    if (target->order == 0) ++used_;
    target->bucket = frontDoorEndpointHash(from) % buckets_.size();
    ++buckets_[target->bucket];
    target->from = from;
    target->source = source;
    target->key = key;
    target->at = now;
    target->order = next_++;
}

std::optional<protocol::PublicKey> PairedKnocks::take(const udp::endpoint& from,
                                                      core::TimePoint now) {
    // A zero bucket proves there is no note. A nonzero one may belong to another endpoint with the
    // same bucket, so the scan still compares endpoints.
    if (used_ == 0 || buckets_[frontDoorEndpointHash(from) % buckets_.size()] == 0)
        return std::nullopt;
    for (Entry& e : entries_) {
        if (e.order == 0 || e.from != from) continue;
        const bool live = now - e.at < lifetime_;
        const auto key = e.key;
        vacate(e);
        if (live) return key;
        return std::nullopt;
    }
    return std::nullopt;
}

// Includes lapsed notes until an add() sweeps them or a take() removes them.
std::size_t PairedKnocks::size() const {
    return used_;
}

// ---- StrangerKnocks ----

StrangerKnocks::StrangerKnocks(std::size_t slots, core::Duration lifetime)
    : lifetime_(lifetime), slots_(std::max<std::size_t>(slots, 1)) {}

// Different endpoints can share a slot, so a caller that reads it must compare from first.
StrangerKnocks::Slot& StrangerKnocks::slotOf(const udp::endpoint& from) {
    return slots_[frontDoorEndpointHash(from) % slots_.size()];
}

void StrangerKnocks::add(const udp::endpoint& from, const protocol::PublicKey& key,
                         core::TimePoint now) {
    Slot& s = slotOf(from);
    s.from = from;
    s.key = key;
    s.at = now;
    s.used = true;
}

std::optional<protocol::PublicKey> StrangerKnocks::take(const udp::endpoint& from,
                                                        core::TimePoint now) {
    Slot& s = slotOf(from);
    // A slot held by another endpoint is left as it is, so that endpoint can still take its own
    // note.
    if (!s.used || s.from != from) return std::nullopt;
    s.used = false;
    if (now - s.at >= lifetime_) return std::nullopt;
    return s.key;
}

}  // namespace nimbrel::transport::lan
