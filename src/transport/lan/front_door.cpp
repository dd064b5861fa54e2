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
    std::fill(s.bytes.begin() + 8, s.bytes.end(), 0);
    s.prefixOnly = true;
    return s;
}

// ---- PairedKnocks ----

PairedKnocks::PairedKnocks(std::size_t capacity, std::size_t perSource, core::Duration lifetime)
    : perSource_(std::max<std::size_t>(perSource, 1)),
      lifetime_(lifetime),
      entries_(std::max<std::size_t>(capacity, 1)) {}

void PairedKnocks::vacate(Entry& e) {
    if (e.order == 0) return;
    e.order = 0;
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
    if (target->order == 0) ++used_;
    target->from = from;
    target->source = source;
    target->key = key;
    target->at = now;
    target->order = next_++;
}

std::optional<protocol::PublicKey> PairedKnocks::take(const udp::endpoint& from,
                                                      core::TimePoint now) {
    if (used_ == 0) return std::nullopt;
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

std::size_t PairedKnocks::size() const {
    return used_;
}

// ---- StrangerKnocks ----

StrangerKnocks::StrangerKnocks(std::size_t slots, core::Duration lifetime)
    : lifetime_(lifetime), slots_(std::max<std::size_t>(slots, 1)) {}

StrangerKnocks::Slot& StrangerKnocks::slotOf(const udp::endpoint& from) {
    // FNV-1a over the socket address; only spreads the slots, it guards nothing.
    std::uint64_t h = 1469598103934665603ull;
    const auto* p = reinterpret_cast<const std::uint8_t*>(from.data());
    for (std::size_t i = 0; i < from.size(); ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return slots_[h % slots_.size()];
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
    if (!s.used || s.from != from) return std::nullopt;
    s.used = false;
    if (now - s.at >= lifetime_) return std::nullopt;
    return s.key;
}

}  // namespace nimbrel::transport::lan
