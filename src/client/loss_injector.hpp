#pragma once
// Joins two UDP sessions of one process back to back and drops datagrams by a repeating
// pattern, each direction at its own position. Forwarded datagrams are posted to the other
// session's strand, never delivered from inside the sender's.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/bytes.hpp"

namespace nimbrel::transport {

class UDPSession;

class LossInjector {
  public:
    // Drops the n-th, 2n-th, ... datagram of each direction; n must be above 0.
    explicit LossInjector(int dropEveryNth);
    // Entry j of the pattern is bit j of the mask; period must lie in 1..64.
    LossInjector(std::uint64_t bitmask, int period);

    void setSessionA(const std::shared_ptr<UDPSession>& session);
    void setSessionB(const std::shared_ptr<UDPSession>& session);

    void routeAtoB(core::ByteSpan datagram);
    void routeBtoA(core::ByteSpan datagram);
    void reset();

    int droppedAtoB() const;
    int forwardedAtoB() const;
    int droppedBtoA() const;
    int forwardedBtoA() const;

  private:
    struct Direction {
        int index = 0;
        int dropped = 0;
        int forwarded = 0;
    };
    void route(core::ByteSpan datagram, Direction& dir, const std::weak_ptr<UDPSession>& target);

    const std::vector<bool> pattern_;
    mutable std::mutex mutex_;
    Direction aToB_;
    Direction bToA_;
    std::weak_ptr<UDPSession> sessionA_;
    std::weak_ptr<UDPSession> sessionB_;
};

}  // namespace nimbrel::transport
