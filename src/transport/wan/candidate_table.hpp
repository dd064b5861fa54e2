#pragma once
// The host's collection of client candidates between a client's first candidate and its "done".
// Anyone registered with the relay can send candidates, so the table is bounded in every
// direction and cannot be held by strangers:
// - a sender's list lives kLifetime from its first candidate (a client sends all of its
//   candidates and its "done" back to back once it has gathered them);
// - a sender keeps at most kMaxPerSender candidates; beyond that its own oldest goes;
// - the table keeps at most kMaxCandidates in all; when it is full, the oldest candidate of the
//   busiest other sender goes first (among equally busy ones, the one quiet the longest), but
//   never one of a sender that is still mid-exchange (a candidate within the last kSettle). When
//   every other sender is mid-exchange, the new candidate is dropped;
// - a favoured sender (a paired client) is never pushed out by others, and when the table is
//   full it takes the place of the busiest unfavoured sender even mid-exchange, so a sustained
//   flood of fresh identities cannot hold a paired client's candidates off.
//
// Cost: a flood arrives at a full table, so every add costs the sender lookup plus O(1)
// amortised: senders sit in one list by age (expiry pops its front) and the unfavoured ones in
// one list per list length, quietest first, so the victim is found among the fronts of
// kMaxPerSender lists, never by visiting every sender.
#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "transport/wan/ice_candidate.hpp"

namespace nimbrel::transport::wan {

class CandidateTable {
  public:
    static constexpr core::Duration kLifetime = std::chrono::seconds(10);
    static constexpr core::Duration kSettle = std::chrono::seconds(2);
    static constexpr std::size_t kMaxPerSender = 32;
    static constexpr std::size_t kMaxCandidates = 1024;

    CandidateTable() = default;
    CandidateTable(const CandidateTable&) = delete;  // the lists point into the map's nodes
    CandidateTable& operator=(const CandidateTable&) = delete;

    // False when the candidate was dropped.
    bool add(const std::string& sender, const ICECandidate& candidate, core::TimePoint now,
             bool favoured = false);
    // Removes the sender's list and returns it; empty when it has none or it has expired.
    std::vector<ICECandidate> take(const std::string& sender, core::TimePoint now);

    std::size_t candidates() const { return total_; }
    std::size_t senders() const { return entries_.size(); }

  private:
    struct Entry;
    // An intrusive list of entries: linking never allocates, unlinking is O(1).
    struct Links {
        Entry* prev = nullptr;
        Entry* next = nullptr;
    };
    struct List {
        Entry* head = nullptr;
        Entry* tail = nullptr;
    };
    struct Entry {
        std::vector<ICECandidate> list;  // oldest first
        core::TimePoint first{};
        core::TimePoint last{};
        bool favoured = false;
        const std::string* sender = nullptr;  // the map's key
        Links byAge;                          // in ages_
        Links bySize;                         // in sizes_[list.size()], unfavoured only
    };
    using Map = std::map<std::string, Entry>;

    // Links `e` in after `after` (null: at the front).
    static void insertAfter(List& l, Entry* after, Entry* e, Links Entry::*links);
    static void unlink(List& l, Entry* e, Links Entry::*links);

    bool expired(const Entry& e, core::TimePoint now) const { return now - e.first >= kLifetime; }
    void dropExpired(core::TimePoint now);
    void erase(Map::iterator it);
    // Removes the sender's oldest candidate (its whole entry when that was the last).
    void dropOldest(Entry* e, core::TimePoint now);
    // The sender to pay for a newcomer's candidate when the table is full; null when none may.
    Entry* victimFor(const Entry* own, bool favoured, core::TimePoint now) const;

    Map entries_;
    List ages_;  // by first candidate, oldest first
    // Unfavoured senders by list length; within one, quiet senders first, then by `last`.
    std::array<List, kMaxPerSender + 1> sizes_{};
    std::size_t total_ = 0;
};

}  // namespace nimbrel::transport::wan
