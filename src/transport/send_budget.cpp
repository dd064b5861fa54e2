/*
 * Keeps one total of waiting bytes for many sessions and, when it passes the limit, marks the
 * largest holder to end. Each session joins for a share, charges bytes as it queues them and
 * releases them as they leave; destroying the share removes its account. One mutex guards the
 * accounts and totals, while the function that tells a picked session runs after it is released.
 */
#include "transport/send_budget.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace nimbrel::transport {

SendBudget::SendBudget(std::size_t limitBytes) : limit_(limitBytes) {
    if (limitBytes == 0) throw std::invalid_argument("a send budget needs a limit");
}

// The share holds a strong reference to the budget, so the budget itself must be owned by a
// shared_ptr.
std::unique_ptr<SendBudget::Share> SendBudget::join(Evict evict) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextID_++;
    accounts_[id].evict = std::move(evict);
    return std::unique_ptr<Share>(new Share(shared_from_this(), id));
}

std::size_t SendBudget::inUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
}

std::size_t SendBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

std::size_t SendBudget::evictions() const {
    std::lock_guard lock(mutex_);
    return evictions_;
}

// The bytes are booked even when they go over the limit; nothing is refused. With a limit of 100
// and A holding 60, B charging 50 gets A picked. B may then charge 30 more without another pick,
// as 80 bytes stay.
std::optional<SendBudget::Figures> SendBudget::charge(std::uint64_t id, std::size_t n) {
    Evict tell;
    Figures figures;
    {
        std::lock_guard lock(mutex_);
        auto self = accounts_.find(id);
        if (self == accounts_.end()) return std::nullopt;
        self->second.bytes += n;
        inUse_ += n;
        if (inUse_ > peak_) peak_ = inUse_;
        if (self->second.picked) {
            // Picked by another's charge and not yet ended: ending here and now is sooner.
            figures = {self->second.bytes, inUse_, limit_, 0};
            for (const auto& [_, a] : accounts_)
                if (a.bytes > 0) ++figures.sessions;
            return figures;
        }
        if (inUse_ <= limit_) return std::nullopt;
        // Bytes of sessions already picked are about to come back: only what stays counts.
        std::size_t staying = inUse_;
        Account* most = nullptr;
        std::size_t holders = 0;
        for (auto& [_, a] : accounts_) {
            if (a.bytes > 0) ++holders;
            if (a.picked) {
                staying -= a.bytes;
                continue;
            }
            // On a tie the account with the lower id is kept, since the map is walked in id order.
            if (!most || a.bytes > most->bytes) most = &a;
        }
        if (staying <= limit_ || !most) return std::nullopt;
        most->picked = true;
        ++evictions_;
        figures = {most->bytes, inUse_, limit_, holders};
        if (most == &self->second) return figures;
        tell = most->evict;
    }
    // A copy of the function is called, as the account may be gone once the mutex is free.
    if (tell) tell(figures);
    return std::nullopt;
}

void SendBudget::release(std::uint64_t id, std::size_t n) {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(id);
    if (it == accounts_.end()) return;
    // Clamping lets releaseAll() pass the largest size_t and keeps the totals from wrapping. A
    // picked account stays picked even at zero bytes.
    const std::size_t back = std::min(n, it->second.bytes);
    it->second.bytes -= back;
    inUse_ -= back;
}

void SendBudget::leave(std::uint64_t id) {
    Evict gone;  // destroyed outside the lock: it may hold the last reference to its session
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(id);
    if (it == accounts_.end()) return;
    inUse_ -= it->second.bytes;
    gone = std::move(it->second.evict);
    accounts_.erase(it);
}

SendBudget::Share::~Share() {
    budget_->leave(id_);
}

std::optional<SendBudget::Figures> SendBudget::Share::charge(std::size_t n) {
    return budget_->charge(id_, n);
}

void SendBudget::Share::release(std::size_t n) {
    budget_->release(id_, n);
}

void SendBudget::Share::releaseAll() {
    budget_->release(id_, static_cast<std::size_t>(-1));
}

std::size_t SendBudget::Share::held() const {
    std::lock_guard lock(budget_->mutex_);
    auto it = budget_->accounts_.find(id_);
    return it == budget_->accounts_.end() ? 0 : it->second.bytes;
}

}  // namespace nimbrel::transport
