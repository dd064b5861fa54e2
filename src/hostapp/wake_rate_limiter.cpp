/*
 * Decides whether a wake-on-LAN request may go out, from a count for the current window and the
 * last send time per address, both guarded by one mutex.
 */
#include "hostapp/wake_rate_limiter.hpp"

#include <algorithm>
#include <cctype>

namespace nimbrel::hostapp {

std::shared_ptr<WakeRateLimiter> WakeRateLimiter::shared() {
    static const auto instance = std::make_shared<WakeRateLimiter>();
    return instance;
}

bool WakeRateLimiter::allow(const std::string& macAddress, core::TimePoint now) {
    // "00:1A:..." and "00:1a:..." wake the same machine.
    std::string key = macAddress;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::lock_guard lock(mutex_);
    if (now - windowStart_ >= kInterval) {
        windowStart_ = now;
        inWindow_ = 0;
        // Entries older than the interval no longer hold anything back.
        std::erase_if(lastSent_, [&](const auto& e) { return now - e.second >= kInterval; });
    }
    // Both refusals come before the send is recorded, so a refused request uses up no slot and
    // does not push back the address's next allowed time.
    if (inWindow_ >= kMaxPerInterval) return false;
    if (auto it = lastSent_.find(key); it != lastSent_.end() && now - it->second < kInterval)
        return false;
    lastSent_[key] = now;
    ++inWindow_;
    return true;
}

}  // namespace nimbrel::hostapp
