/*
 * Supplies timers on two kinds of time behind the same Clock and Timer interfaces. The system
 * clock follows boot time and leaves waiting to asio; the virtual clock keeps its waits in an
 * ordered table and completes them only when someone advances it. In the virtual case the timers
 * are thin handles with an id, while the table, the current time and the lock belong to the clock.
 * Handlers are always taken out of the table first and completed after the lock is released, since
 * they may arm or cancel timers again.
 */
#include "core/clock.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <vector>

namespace nimbrel::core {

namespace asio = boost::asio;

// CLOCK_BOOTTIME goes on counting while the system is suspended, unlike CLOCK_MONOTONIC.
BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

void Timer::expiresAfter(Duration d) {
    expiresAt(clockNow() + d);
}

namespace {

// The reactor sleeps on a CLOCK_MONOTONIC timer, which stands still during a suspend. Waking at
// least once a second bounds how late a deadline that passed during a suspend is noticed.
struct BootWaitTraits {
    static constexpr std::chrono::seconds kLongestSleep{1};
    // Shortens the sleep, not the deadline: a 10 s wait becomes a series of sleeps of at most 1 s,
    // and after each one the timer compares its expiry with BootClock again.
    static BootClock::duration to_wait_duration(const BootClock::duration& d) {
        return std::min<BootClock::duration>(d, kLongestSleep);
    }
    static BootClock::duration to_wait_duration(const BootClock::time_point& t) {
        return to_wait_duration(t - BootClock::now());
    }
};

void completeHandler(Timer::Handler h, boost::system::error_code ec) {
    std::move(h).complete(ec);
}

class SystemTimer final : public Timer {
  public:
    explicit SystemTimer(asio::any_io_executor ex) : ex_(ex), timer_(std::move(ex)) {}
    void expiresAt(TimePoint deadline) override { timer_.expires_at(deadline); }
    TimePoint expiry() const override { return timer_.expiry(); }
    void cancel() override { timer_.cancel(); }
    asio::any_io_executor executor() const override { return ex_; }

  protected:
    TimePoint clockNow() const override { return BootClock::now(); }
    void initiateWait(Handler handler) override {
        // Fetched before the handler is moved into the lambda; as arguments of one call the two
        // could be evaluated in either order.
        auto slot = handler.cancellationSlot();
        timer_.async_wait(asio::bind_cancellation_slot(
            slot, [h = std::move(handler)](boost::system::error_code ec) mutable {
                std::move(h).complete(ec);
            }));
    }

  private:
    asio::any_io_executor ex_;
    asio::basic_waitable_timer<BootClock, BootWaitTraits> timer_;
};

class SystemClock final : public Clock {
  public:
    TimePoint now() const override { return BootClock::now(); }
    std::unique_ptr<Timer> makeTimer(asio::any_io_executor ex) override {
        return std::make_unique<SystemTimer>(std::move(ex));
    }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
    // One shared instance for the process; the static's initialization is thread-safe.
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

asio::awaitable<void> sleepUntil(Clock& clock, TimePoint deadline) {
    // The timer lives in the coroutine frame, so it lasts exactly as long as the wait.
    auto timer = clock.makeTimer(co_await asio::this_coro::executor);
    timer->expiresAt(deadline);
    co_await timer->asyncWait(asio::use_awaitable);
}

asio::awaitable<void> sleepFor(Clock& clock, Duration d) {
    co_await sleepUntil(clock, clock.now() + d);
}

// ---- virtual time ----

class VirtualTimer final : public Timer {
  public:
    VirtualTimer(std::shared_ptr<VirtualClock> clock, asio::any_io_executor ex)
        : clock_(std::move(clock)), ex_(std::move(ex)) {
        std::lock_guard lock(clock_->mutex_);
        // The id ties the timer to its entries in the table, where one timer may have several
        // waits.
        id_ = clock_->nextTimerId_++;
        deadline_ = clock_->now_;
    }
    // Waits still pending complete with operation_aborted instead of being lost.
    ~VirtualTimer() override { clock_->cancelTimer(id_); }

    void expiresAt(TimePoint deadline) override {
        // A wait keeps the deadline it was armed with, so moving the expiry aborts the waits in
        // progress, as asio's own timers do.
        clock_->cancelTimer(id_);
        deadline_ = deadline;
    }
    TimePoint expiry() const override { return deadline_; }
    void cancel() override { clock_->cancelTimer(id_); }
    asio::any_io_executor executor() const override { return ex_; }

  protected:
    TimePoint clockNow() const override { return clock_->now(); }
    void initiateWait(Handler handler) override { clock_->arm(id_, deadline_, std::move(handler)); }

  private:
    std::shared_ptr<VirtualClock> clock_;
    asio::any_io_executor ex_;
    std::uint64_t id_ = 0;
    TimePoint deadline_;
};

TimePoint VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::unique_ptr<Timer> VirtualClock::makeTimer(asio::any_io_executor ex) {
    // Each timer shares ownership of the clock, so the clock must itself be held by a shared_ptr.
    return std::make_unique<VirtualTimer>(shared_from_this(), std::move(ex));
}

VirtualClock::Key VirtualClock::arm(std::uint64_t timerId, TimePoint deadline,
                                    Timer::Handler handler) {
    // Read before the handler moves into the table.
    auto slot = handler.cancellationSlot();
    std::lock_guard lock(mutex_);
    // The sequence number keeps keys unique and lets waits with equal deadlines fire in the order
    // they were armed.
    Key key{deadline, nextSeq_++};
    // The slot is set under the lock: another thread advancing the clock may complete (and
    // clear the slot of) this entry as soon as it is in the table.
    if (slot.is_connected()) {
        // A weak pointer, so that a forgotten cancellation slot does not keep the clock alive.
        std::weak_ptr<VirtualClock> weak = shared_from_this();
        slot.assign([weak, key](asio::cancellation_type) {
            if (auto c = weak.lock()) c->cancelEntry(key);
        });
    }
    entries_.emplace(key, Entry{timerId, std::move(handler)});
    return key;
}

void VirtualClock::cancelEntry(Key key) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(key);
    // The wait has already fired or been cancelled; each handler completes just once.
    if (it == entries_.end()) return;
    Timer::Handler h = std::move(it->second.handler);
    entries_.erase(it);
    lock.unlock();
    completeHandler(std::move(h), asio::error::operation_aborted);
}

void VirtualClock::cancelTimer(std::uint64_t timerId) {
    // Handlers are collected first because completing one inside the loop could change the table
    // under the iterator.
    std::vector<Timer::Handler> cancelled;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.timerId == timerId) {
                cancelled.push_back(std::move(it->second.handler));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& h : cancelled) completeHandler(std::move(h), asio::error::operation_aborted);
}

void VirtualClock::poll() {
    // Without a context, the caller has to run the handlers itself.
    if (!ctx_) return;
    // A context that ran out of work stays stopped, and poll() would return at once without a
    // restart.
    if (ctx_->stopped()) ctx_->restart();
    ctx_->poll();
}

void VirtualClock::advance(Duration d) {
    advanceTo(now() + d);
}

// Fires the due waits one at a time in deadline order and runs the context after each, so code
// that wakes up sees the time of its own deadline. With waits at 1 s and 3 s, advancing from 0 to
// 2 s fires the first at 1 s, ends at 2 s and leaves the second.
void VirtualClock::advanceTo(TimePoint target) {
    // Lets work that is already queued arm its timers before the first deadline is chosen.
    poll();
    for (;;) {
        std::unique_lock lock(mutex_);
        // Looked up afresh each round, because the handlers just run may have added or removed
        // entries; a new wait within the target still fires in this call.
        auto it = entries_.begin();
        if (it == entries_.end() || it->first.first > target) break;
        // Time never runs backwards: a deadline already in the past fires at the current time.
        if (it->first.first > now_) now_ = it->first.first;
        Timer::Handler h = std::move(it->second.handler);
        entries_.erase(it);
        lock.unlock();
        completeHandler(std::move(h), {});
        poll();
    }
    {
        std::lock_guard lock(mutex_);
        if (target > now_) now_ = target;
    }
    poll();
}

void VirtualClock::cancelAll() {
    std::map<Key, Entry> entries;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the table in one step, so waits armed by the aborted handlers land in
        // the new table and stay pending.
        entries.swap(entries_);
    }
    for (auto& [key, e] : entries)
        completeHandler(std::move(e.handler), asio::error::operation_aborted);
    poll();
}

// Counts waits, not timer objects: an idle timer adds nothing.
std::size_t VirtualClock::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace nimbrel::core
