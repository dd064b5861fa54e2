/*
 * Meters lines with a token bucket. takeLocked refills it from the injected clock, then spends a
 * token or counts a refusal, and appendHeldBackLocked reports the refusals on the next written
 * line. Both need the mutex held; the log write itself follows its release.
 */
#include "core/log_budget.hpp"

#include <algorithm>

namespace nimbrel::core {

LogBudget::LogBudget(std::shared_ptr<Clock> clock, std::string heldBackWords)
    : clock_(std::move(clock)), heldBackWords_(std::move(heldBackWords)) {}

bool LogBudget::takeLocked() {
    const auto now = clock_->now();
    if (refilledAt_) {
        // Fractions carry over: 0.4 tokens and 0.7 s give 1.1, so one line passes and 0.1 remains.
        const double earned = std::chrono::duration<double>(now - *refilledAt_) /
                              std::chrono::duration<double>(kInterval);
        tokens_ = std::min<double>(static_cast<double>(kBurst), tokens_ + std::max(earned, 0.0));
    }
    refilledAt_ = now;
    if (tokens_ < 1.0) {
        ++pending_;
        ++heldBack_;
        return false;
    }
    tokens_ -= 1.0;
    return true;
}

void LogBudget::appendHeldBackLocked(std::string& text) {
    if (pending_ > 0)
        text += " (and " + std::to_string(pending_) + " more " + heldBackWords_ +
                " since the last such line)";
    pending_ = 0;
}

void LogBudget::writeAlways(log::Level level, std::string text) {
    {
        std::lock_guard lock(mutex_);
        appendHeldBackLocked(text);
    }
    log::write(level, text);
}

std::uint64_t LogBudget::heldBack() const {
    std::lock_guard lock(mutex_);
    return heldBack_;
}

}  // namespace nimbrel::core
