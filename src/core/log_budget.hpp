#pragma once
// Log lines of one kind that strangers can cause (refused sessions, pairing requests): the first
// kBurst at once, then one per kInterval, so a flood of requests does not flood the log too. A
// line that follows held-back ones says how many there were. Lines that only a person's act
// causes (an answer to a pairing question) are written whatever the budget, and carry the count
// too.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"

namespace nimbrel::core {

class LogBudget {
  public:
    static constexpr std::size_t kBurst = 5;
    static constexpr auto kInterval = std::chrono::seconds(1);

    // `heldBackWords` names what was held back, as in " (and 3 more <words> since the last such
    // line)".
    LogBudget(std::shared_ptr<Clock> clock, std::string heldBackWords);

    // Writes the line that `makeText` makes when the budget allows one; otherwise only counts it
    // (and `makeText` is not called). True when written.
    template <typename MakeText>
    bool write(log::Level level, MakeText&& makeText) {
        std::string text;
        {
            std::lock_guard lock(mutex_);
            if (!takeLocked()) return false;
            text = std::forward<MakeText>(makeText)();
            appendHeldBackLocked(text);
        }
        log::write(level, text);
        return true;
    }
    // Writes the line outside the budget (and without taking from it).
    void writeAlways(log::Level level, std::string text);

    // Lines not written so far, in all.
    std::uint64_t heldBack() const;

  private:
    bool takeLocked();
    void appendHeldBackLocked(std::string& text);

    const std::shared_ptr<Clock> clock_;
    const std::string heldBackWords_;
    mutable std::mutex mutex_;
    double tokens_ = kBurst;
    std::optional<TimePoint> refilledAt_;
    std::uint64_t pending_ = 0;  // held back since the last line
    std::uint64_t heldBack_ = 0;
};

}  // namespace nimbrel::core
