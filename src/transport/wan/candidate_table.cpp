#include "transport/wan/candidate_table.hpp"

namespace nimbrel::transport::wan {

void CandidateTable::sweep(core::TimePoint now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (expired(it->second, now)) {
            total_ -= it->second.list.size();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void CandidateTable::dropOldest(std::map<std::string, Entry>::iterator it) {
    it->second.list.erase(it->second.list.begin());
    --total_;
    if (it->second.list.empty()) entries_.erase(it);
}

bool CandidateTable::add(const std::string& sender, const ICECandidate& candidate,
                         core::TimePoint now, bool favoured) {
    auto own = entries_.find(sender);
    if (own != entries_.end() && expired(own->second, now)) {
        // Left over from an attempt that never sent "done": start afresh.
        total_ -= own->second.list.size();
        entries_.erase(own);
        own = entries_.end();
    }
    if (own != entries_.end() && own->second.list.size() >= kMaxPerSender) {
        dropOldest(own);
        own = entries_.find(sender);
    } else if (total_ >= kMaxCandidates) {
        sweep(now);
        own = entries_.find(sender);
    }
    if (total_ >= kMaxCandidates) {
        // The busiest sender pays, oldest candidate first; a sender still sending is left alone,
        // unless a favoured sender needs the room. Favoured senders never pay.
        auto victim = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const Entry& e = it->second;
            if (it == own || e.favoured || (!favoured && now - e.last < kSettle)) continue;
            if (victim == entries_.end() || e.list.size() > victim->second.list.size() ||
                (e.list.size() == victim->second.list.size() && e.first < victim->second.first))
                victim = it;
        }
        if (victim == entries_.end()) return false;
        dropOldest(victim);
    }
    if (own == entries_.end()) own = entries_.emplace(sender, Entry{{}, now, now, favoured}).first;
    own->second.list.push_back(candidate);
    own->second.last = now;
    ++total_;
    return true;
}

std::vector<ICECandidate> CandidateTable::take(const std::string& sender, core::TimePoint now) {
    auto it = entries_.find(sender);
    if (it == entries_.end()) return {};
    std::vector<ICECandidate> list = std::move(it->second.list);
    total_ -= list.size();
    const bool stale = expired(it->second, now);
    entries_.erase(it);
    if (stale) list.clear();
    return list;
}

}  // namespace nimbrel::transport::wan
