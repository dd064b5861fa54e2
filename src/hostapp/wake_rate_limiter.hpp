#pragma once
// Bounds the wake-on-LAN packets that clients can make the host broadcast: each wakeHost message
// costs the LAN two broadcasts, so a flood of them must not turn into a broadcast storm.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.hpp"

namespace nimbrel::hostapp {

class WakeRateLimiter {
  public:
    // One wake per address per interval, and at most kMaxPerInterval across all addresses.
    static constexpr auto kInterval = std::chrono::seconds(1);
    static constexpr std::size_t kMaxPerInterval = 8;

    // Shared by every session of the process.
    static std::shared_ptr<WakeRateLimiter> shared();

    // True when a wake for `macAddress` may go out now (and counts it).
    bool allow(const std::string& macAddress, core::TimePoint now);

  private:
    std::mutex mutex_;
    std::map<std::string, core::TimePoint> lastSent_;  // never more than kMaxPerInterval entries
    core::TimePoint windowStart_{};
    std::size_t inWindow_ = 0;
};

}  // namespace nimbrel::hostapp
