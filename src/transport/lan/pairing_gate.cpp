/*
 * Limits pairing per source in two ways: a token bucket for requests, and a pause between
 * questions that grows with repeated declines. Both live in one entry per source, in a table of
 * bounded size ordered by last use. Requests and questions take the mutex and reach their entry
 * through touchLocked(), and a beginQuestion() that returns `ask` must be matched by one
 * endQuestion().
 */
#include "transport/lan/pairing_gate.hpp"

#include <algorithm>

namespace nimbrel::transport::lan {

namespace {

// A relay names its senders by fingerprint; whatever it sends, a key longer than any fingerprint
// is not kept whole.
constexpr std::size_t kMaxSourceLength = 64;

}  // namespace

// An IPv4 peer seen through an IPv6 socket gets its plain IPv4 text, so the same host does not end
// up with two entries and two allowances.
std::string pairingSource(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
            .to_string();
    return address.to_string();
}

std::string relayPairingSource(std::string_view fingerprint) {
    return "relay " + std::string(fingerprint.substr(0, kMaxSourceLength));
}

// log_ is built from the member because the parameter has been moved from by then; clock_ must
// therefore be declared before log_.
PairingGate::PairingGate(std::shared_ptr<core::Clock> clock)
    : clock_(std::move(clock)), log_(clock_, "pairing lines held back") {}

void PairingGate::refillLocked(Entry& e, core::TimePoint now) const {
    const double earned = std::chrono::duration<double>(now - e.refilledAt) /
                          std::chrono::duration<double>(kRequestInterval);
    // Tokens are fractional, so frequent calls lose no time: half an interval adds 0.5. The inner
    // max ignores a clock that went backwards, and the outer min caps the saved-up burst.
    e.tokens =
        std::min<double>(static_cast<double>(kRequestBurst), e.tokens + std::max(earned, 0.0));
    e.refilledAt = now;
}

// True when dropping the entry would forget nothing that matters: bucket full again, no open
// question, no running pause, and strikes old enough to be forgiven. The refill is only computed
// here, not stored.
bool PairingGate::idleLocked(const Entry& e, core::TimePoint now) const {
    const double earned = std::chrono::duration<double>(now - e.refilledAt) /
                          std::chrono::duration<double>(kRequestInterval);
    const bool fullBucket = e.tokens + earned >= static_cast<double>(kRequestBurst);
    const bool remembered = e.strikes > 0 && e.pausedUntil && now - *e.pausedUntil < kForgetAfter;
    return fullBucket && e.openQuestions == 0 && !remembered &&
           (!e.pausedUntil || now >= *e.pausedUntil);
}

PairingGate::Entry& PairingGate::touchLocked(const std::string& key, core::TimePoint now) {
    // An entry that remembers nothing any more leaves with the next look at the table, so the
    // table shrinks back once requests stop.
    if (!recency_.empty() && recency_.back() != key) {
        auto tail = entries_.find(recency_.back());
        if (tail != entries_.end() && idleLocked(tail->second, now)) {
            entries_.erase(tail);
            recency_.pop_back();
        }
    }
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        // Splicing moves the list node without invalidating the iterator kept in the entry.
        recency_.splice(recency_.begin(), recency_, it->second.order);
        return it->second;
    }
    // A full table gives up its least recently used entry, whatever that entry still holds, to
    // keep memory bounded.
    if (entries_.size() >= kMaxSources) {
        entries_.erase(recency_.back());
        recency_.pop_back();
    }
    recency_.push_front(key);
    Entry& e = entries_[key];
    e.refilledAt = now;
    e.order = recency_.begin();
    return e;
}

bool PairingGate::admitRequest(const std::string& source) {
    std::lock_guard lock(mutex_);
    const auto now = clock_->now();
    Entry& e = touchLocked(source, now);
    refillLocked(e, now);
    // A refused request costs no token, so retrying too early does not push back the next
    // admission.
    if (e.tokens < 1.0) return false;
    e.tokens -= 1.0;
    return true;
}

PairingGate::Question PairingGate::beginQuestion(const std::string& source) {
    std::lock_guard lock(mutex_);
    const auto now = clock_->now();
    Entry& e = touchLocked(source, now);
    if (e.openQuestions > 0) return Question::open;
    if (e.pausedUntil && now < *e.pausedUntil) {
        // Someone else was turned away since this source's last question began: their turn.
        const Contest* other = lastContest_ && lastContest_->source != source ? &*lastContest_
                               : otherContest_                                ? &*otherContest_
                                                                              : nullptr;
        // A pause holds only while someone else is waiting for a turn. If this source last asked
        // at second 10, a rival turned away at 12 holds it back, but one turned away at 8 does
        // not.
        if (other && other->at >= e.askedAt) return Question::paused;
    }
    ++e.openQuestions;
    e.askedAt = now;
    return Question::ask;
}

void PairingGate::endQuestion(const std::string& source, Ended how) {
    std::lock_guard lock(mutex_);
    const auto now = clock_->now();
    Entry& e = touchLocked(source, now);
    // The entry may have been evicted and made anew while the question was showing, so the count
    // can already be zero.
    if (e.openQuestions > 0) --e.openQuestions;
    switch (how) {
        case Ended::closed:
            return;
        case Ended::busy:
            // The two slots keep the latest contests of two different sources, so beginQuestion()
            // can find a rival even when the caller made the latest one.
            if (lastContest_ && lastContest_->source != source) otherContest_ = lastContest_;
            lastContest_ = Contest{source, now};
            return;
        case Ended::allowed:
            e.strikes = 0;
            e.pausedUntil.reset();
            return;
        case Ended::declined:
            break;
    }
    if (e.pausedUntil && now - *e.pausedUntil >= kForgetAfter) e.strikes = 0;
    // Successive declines pause for 1, 2, 4 and then 8 times kQuestionPause, never beyond
    // kMaxQuestionPause. Capping the exponent at 3 keeps the shift small however many strikes
    // there are.
    const int doublings = std::min(e.strikes, 3);
    e.strikes = std::min(e.strikes + 1, 16);
    e.pausedUntil = now + std::min(kQuestionPause * (1 << doublings), kMaxQuestionPause);
}

std::size_t PairingGate::sources() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace nimbrel::transport::lan
