#pragma once
// Who may ask to pair, and how often. The phrase derives from the host key that every offer
// carries, so anyone who can reach the pairing service can make a valid response; while pairing
// is open each such response becomes a question to the user, and there is one question at a
// time. Without limits one stranger asking again and again holds that question back to back and
// a real device is never asked, and every request writes its log lines.
//
// Per source (a LAN address, or a relay sender's fingerprint): requests start at most
// kRequestBurst at once, then one per kRequestInterval, and the excess is refused before any key
// agreement; a source with a question open is not asked a second one; and a source whose
// question ended without a pairing (declined or unanswered) while another source was turned
// away for it gives way: it is not asked again for a pause that starts at kQuestionPause and
// doubles with each such question, up to kMaxQuestionPause (forgotten after kForgetAfter). When
// nobody else wanted the question meanwhile, a device the user declined may ask again at once. The
// table of sources holds at most kMaxSources, the least recently seen leaving first, so forged
// sources cannot grow it. Every pairing line that a stranger can cause goes through one log budget,
// shared by the LAN and the relay paths.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/log_budget.hpp"

namespace nimbrel::transport::lan {

// The source of a LAN pairing connection: the address, an IPv4-mapped one as plain IPv4.
std::string pairingSource(const boost::asio::ip::address& address);
// The source of a pairing over the relay: the sender's fingerprint as the relay names it.
std::string relayPairingSource(std::string_view fingerprint);

class PairingGate {
  public:
    static constexpr std::size_t kRequestBurst = 4;
    static constexpr core::Duration kRequestInterval = std::chrono::seconds(2);
    static constexpr core::Duration kQuestionPause = std::chrono::seconds(20);
    static constexpr core::Duration kMaxQuestionPause = std::chrono::seconds(160);
    static constexpr core::Duration kForgetAfter = std::chrono::minutes(10);
    static constexpr std::size_t kMaxSources = 4096;

    explicit PairingGate(std::shared_ptr<core::Clock> clock);

    // A new pairing request from `source`: false when it comes too soon after the last ones.
    bool admitRequest(const std::string& source);

    enum class Question { ask, open, paused };
    // Before a question about a device of `source` is put to the user: `ask` takes the
    // source's turn; `open` when its earlier question still shows; `paused` while it gives way.
    Question beginQuestion(const std::string& source);
    // How a question that beginQuestion let through ended: shown and `allowed`, shown and not
    // allowed (`declined`, also unanswered), turned away unasked because another question was
    // showing (`busy`), or because pairing was not open (`closed`).
    enum class Ended { allowed, declined, busy, closed };
    void endQuestion(const std::string& source, Ended how);

    // The budget of every pairing log line a stranger can cause.
    core::LogBudget& log() { return log_; }

    std::size_t sources() const;

  private:
    struct Entry {
        double tokens = kRequestBurst;
        core::TimePoint refilledAt{};
        int openQuestions = 0;
        int strikes = 0;  // unallowed questions in a row
        std::optional<core::TimePoint> pausedUntil;
        core::TimePoint askedAt{};  // when its last question began
        std::list<std::string>::iterator order;
    };
    Entry& touchLocked(const std::string& source, core::TimePoint now);
    void refillLocked(Entry& e, core::TimePoint now) const;
    bool idleLocked(const Entry& e, core::TimePoint now) const;

    const std::shared_ptr<core::Clock> clock_;
    core::LogBudget log_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    // The last time a source was turned away for another's question, and the last time one of
    // the other sources was: enough to tell any source whether someone else was.
    struct Contest {
        std::string source;
        core::TimePoint at{};
    };
    std::optional<Contest> lastContest_, otherContest_;
    std::list<std::string> recency_;  // most recently seen first
};

}  // namespace nimbrel::transport::lan
