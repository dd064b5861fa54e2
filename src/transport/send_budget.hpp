#pragma once
// One byte budget for the reliable payloads that wait for room in their window, summed over every
// session that shares it (the host gives all of its sessions one). Each session's queues are
// bounded on their own too, but many sessions of peers that stop acknowledging would still add
// up; past the budget, the session that holds the most is picked to end, and its bytes go back.
//
// Thread-safe: sessions on different strands charge and release concurrently. A picked session
// is told through the function it joined with, outside the budget's lock, or by the answer to
// its own charge when the charge picked it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace nimbrel::transport {

class SendBudget : public std::enable_shared_from_this<SendBudget> {
  public:
    // What the picked session is told (and says in its log line).
    struct Figures {
        std::size_t held = 0;      // this session's waiting bytes when it was picked
        std::size_t inUse = 0;     // all sessions' waiting bytes then
        std::size_t limit = 0;     // the budget
        std::size_t sessions = 0;  // sessions holding waiting bytes then
    };
    using Evict = std::function<void(const Figures&)>;

    // One session's part of the budget; leaves it (giving back what it holds) when destroyed.
    class Share {
      public:
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Takes `n` bytes. When this pushes the budget over its limit, the session holding the
        // most is picked; returns its figures when that is this one (end now), else nothing.
        // A share picked earlier is told again at its next charge.
        std::optional<Figures> charge(std::size_t n);
        void release(std::size_t n);
        // Gives back everything this share holds.
        void releaseAll();
        std::size_t held() const;

      private:
        friend class SendBudget;
        Share(std::shared_ptr<SendBudget> budget, std::uint64_t id)
            : budget_(std::move(budget)), id_(id) {}
        const std::shared_ptr<SendBudget> budget_;
        const std::uint64_t id_;
    };

    explicit SendBudget(std::size_t limitBytes);

    // `evict` is called on whatever thread charged when another session's charge picks this one;
    // it must only hand the news to the session's own executor.
    std::unique_ptr<Share> join(Evict evict);

    std::size_t limit() const { return limit_; }
    std::size_t inUse() const;
    // The most that was ever in use at once (diagnostics and tests).
    std::size_t peak() const;
    // How many sessions were picked to end so far.
    std::size_t evictions() const;

  private:
    struct Account {
        std::size_t bytes = 0;
        bool picked = false;
        Evict evict;
    };
    std::optional<Figures> charge(std::uint64_t id, std::size_t n);
    void release(std::uint64_t id, std::size_t n);
    void leave(std::uint64_t id);

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Account> accounts_;
    std::uint64_t nextID_ = 1;
    std::size_t inUse_ = 0;
    std::size_t peak_ = 0;
    std::size_t evictions_ = 0;
};

}  // namespace nimbrel::transport
