#include "client/loss_injector.hpp"

#include <boost/asio/post.hpp>
#include <stdexcept>

#include "transport/udp_session.hpp"

namespace nimbrel::transport {

namespace {
std::vector<bool> everyNth(int n) {
    if (n <= 0) throw std::invalid_argument("dropEveryNth must be above 0");
    std::vector<bool> p(static_cast<std::size_t>(n), false);
    p.back() = true;
    return p;
}
std::vector<bool> fromMask(std::uint64_t mask, int period) {
    if (period < 1 || period > 64) throw std::invalid_argument("period must lie in 1..64");
    std::vector<bool> p(static_cast<std::size_t>(period));
    for (int j = 0; j < period; ++j) p[j] = ((mask >> j) & 1u) != 0;
    return p;
}
}  // namespace

LossInjector::LossInjector(int dropEveryNth) : pattern_(everyNth(dropEveryNth)) {}
LossInjector::LossInjector(std::uint64_t bitmask, int period)
    : pattern_(fromMask(bitmask, period)) {}

void LossInjector::setSessionA(const std::shared_ptr<UDPSession>& s) {
    std::lock_guard lock(mutex_);
    sessionA_ = s;
}
void LossInjector::setSessionB(const std::shared_ptr<UDPSession>& s) {
    std::lock_guard lock(mutex_);
    sessionB_ = s;
}

void LossInjector::routeAtoB(core::ByteSpan d) {
    route(d, aToB_, sessionB_);
}
void LossInjector::routeBtoA(core::ByteSpan d) {
    route(d, bToA_, sessionA_);
}

void LossInjector::route(core::ByteSpan datagram, Direction& dir,
                         const std::weak_ptr<UDPSession>& target) {
    std::shared_ptr<UDPSession> session;
    bool drop;
    {
        std::lock_guard lock(mutex_);
        drop = pattern_[static_cast<std::size_t>(dir.index) % pattern_.size()];
        dir.index += 1;
        (drop ? dir.dropped : dir.forwarded) += 1;
        session = target.lock();
    }
    if (drop || !session) return;
    std::weak_ptr<UDPSession> weak = session;
    boost::asio::post(session->executor(),
                      [weak, bytes = core::Bytes(datagram.begin(), datagram.end())] {
                          if (auto s = weak.lock()) s->injectReceive(bytes);
                      });
}

void LossInjector::reset() {
    std::lock_guard lock(mutex_);
    aToB_ = {};
    bToA_ = {};
}

int LossInjector::droppedAtoB() const {
    std::lock_guard lock(mutex_);
    return aToB_.dropped;
}
int LossInjector::forwardedAtoB() const {
    std::lock_guard lock(mutex_);
    return aToB_.forwarded;
}
int LossInjector::droppedBtoA() const {
    std::lock_guard lock(mutex_);
    return bToA_.dropped;
}
int LossInjector::forwardedBtoA() const {
    std::lock_guard lock(mutex_);
    return bToA_.forwarded;
}

}  // namespace nimbrel::transport
