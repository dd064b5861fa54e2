#include "transport/wan/candidate_table.hpp"

namespace nimbrel::transport::wan {

void CandidateTable::insertAfter(List& l, Entry* after, Entry* e, Links Entry::*links) {
    Links& own = e->*links;
    own.prev = after;
    own.next = after ? (after->*links).next : l.head;
    if (own.next)
        (own.next->*links).prev = e;
    else
        l.tail = e;
    if (after)
        (after->*links).next = e;
    else
        l.head = e;
}

void CandidateTable::unlink(List& l, Entry* e, Links Entry::*links) {
    Links& own = e->*links;
    if (own.prev)
        (own.prev->*links).next = own.next;
    else
        l.head = own.next;
    if (own.next)
        (own.next->*links).prev = own.prev;
    else
        l.tail = own.prev;
    own = {};
}

void CandidateTable::erase(Map::iterator it) {
    Entry& e = it->second;
    unlink(ages_, &e, &Entry::byAge);
    if (!e.favoured) unlink(sizes_[e.list.size()], &e, &Entry::bySize);
    total_ -= e.list.size();
    entries_.erase(it);
}

void CandidateTable::dropExpired(core::TimePoint now) {
    // Lists are linked in the order of their first candidate: the expired ones lead.
    while (ages_.head && expired(*ages_.head, now)) erase(entries_.find(*ages_.head->sender));
}

void CandidateTable::dropOldest(Entry* e, core::TimePoint now) {
    // Only unfavoured senders pay, so `e` is in the list of its length.
    if (e->list.size() == 1) {
        erase(entries_.find(*e->sender));
        return;
    }
    List& from = sizes_[e->list.size()];
    unlink(from, e, &Entry::bySize);
    e->list.erase(e->list.begin());
    --total_;
    List& to = sizes_[e->list.size()];
    if (now - e->last >= kSettle) {
        // Quiet now and for good (its `last` stays until it sends again, which moves it to the
        // back): at the front, it is a victim as it should be.
        insertAfter(to, nullptr, e, &Entry::bySize);
        return;
    }
    // Mid-exchange (a favoured sender made it pay): into its place by `last`, so that a list's
    // front that is mid-exchange still says that all behind it are. Only senders more recent
    // than it are passed over, and only favoured senders' candidates get here.
    Entry* after = to.tail;
    while (after && after->last > e->last) after = after->bySize.prev;
    insertAfter(to, after, e, &Entry::bySize);
}

CandidateTable::Entry* CandidateTable::victimFor(const Entry* own, bool favoured,
                                                 core::TimePoint now) const {
    // Within a length, quiet senders lead and the rest follow by `last`: when the front (other
    // than the newcomer itself) is mid-exchange, so is every sender behind it.
    for (std::size_t length = kMaxPerSender; length > 0; --length) {
        Entry* e = sizes_[length].head;
        if (e && e == own) e = e->bySize.next;
        if (!e) continue;
        if (favoured || now - e->last >= kSettle) return e;
    }
    return nullptr;
}

bool CandidateTable::add(const std::string& sender, const ICECandidate& candidate,
                         core::TimePoint now, bool favoured) {
    // A list left over from an attempt that never sent "done" goes, so its sender starts afresh.
    dropExpired(now);
    auto it = entries_.find(sender);
    Entry* own = it != entries_.end() ? &it->second : nullptr;
    const bool capped = own && own->list.size() >= kMaxPerSender;
    if (!capped && total_ >= kMaxCandidates) {
        // Favoured senders never pay; the busiest quiet one does, unless a favoured sender needs
        // the room.
        Entry* victim = victimFor(own, favoured, now);
        if (!victim) return false;
        dropOldest(victim, now);
    }
    if (!own) {
        it = entries_.emplace(sender, Entry{}).first;
        own = &it->second;
        own->first = now;
        own->favoured = favoured;
        own->sender = &it->first;
        insertAfter(ages_, ages_.tail, own, &Entry::byAge);
    } else if (!own->favoured) {
        unlink(sizes_[own->list.size()], own, &Entry::bySize);
    }
    if (capped) {
        own->list.erase(own->list.begin());  // its own oldest makes room
        --total_;
    }
    own->list.push_back(candidate);
    own->last = now;
    ++total_;
    // The most recent sender of its length: the back keeps each list in `last` order.
    if (!own->favoured) {
        List& l = sizes_[own->list.size()];
        insertAfter(l, l.tail, own, &Entry::bySize);
    }
    return true;
}

std::vector<ICECandidate> CandidateTable::take(const std::string& sender, core::TimePoint now) {
    dropExpired(now);
    auto it = entries_.find(sender);
    if (it == entries_.end()) return {};
    Entry& e = it->second;
    std::vector<ICECandidate> list = std::move(e.list);
    // Unlinked by hand: the entry is linked in the list of the length it had before the move.
    unlink(ages_, &e, &Entry::byAge);
    if (!e.favoured) unlink(sizes_[list.size()], &e, &Entry::bySize);
    total_ -= list.size();
    entries_.erase(it);
    return list;
}

}  // namespace nimbrel::transport::wan
