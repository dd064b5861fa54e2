#pragma once
// Clock and timer seam: production uses BootClock and asio timers on it; tests use VirtualClock,
// whose timers fire in deadline order when the test advances time, without sleeping.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/stored_handler.hpp"

namespace nimbrel::core {

// CLOCK_BOOTTIME: monotonic like steady_clock, but it keeps counting while the machine is
// suspended, so session timeouts, keep-alives and frame ages span a suspend as real time does.
struct BootClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// Every instant of this program (capture times, deadlines, session start) is a BootClock time
// point read from an injected Clock (below), never from std::chrono::steady_clock or a static
// now().
using TimePoint = BootClock::time_point;
using Duration = BootClock::duration;
// The former name of BootClock; its static now() bypasses the injected clock, so the libraries
// never call it (scripts/check-clocks); tests use it to time real work.
using SteadyClock = BootClock;

class Timer {
  public:
    using Signature = void(boost::system::error_code);
    using Handler = StoredHandler<Signature>;

    virtual ~Timer() = default;
    // Sets the deadline; a pending wait completes with operation_aborted.
    virtual void expiresAt(TimePoint deadline) = 0;
    virtual TimePoint expiry() const = 0;
    // Pending waits complete with operation_aborted.
    virtual void cancel() = 0;
    void expiresAfter(Duration d);

    // Completes at the deadline with success, or with operation_aborted when cancelled.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto asyncWait(Token&& token = {}) {
        return boost::asio::async_initiate<Token, Signature>(
            [this](auto handler) { initiateWait(Handler(std::move(handler), executor())); }, token);
    }

    // The executor that plain callbacks run on.
    virtual boost::asio::any_io_executor executor() const = 0;

  protected:
    virtual TimePoint clockNow() const = 0;
    virtual void initiateWait(Handler handler) = 0;
};

class Clock {
  public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual std::unique_ptr<Timer> makeTimer(boost::asio::any_io_executor ex) = 0;

    // The process-wide BootClock. Only the program's entry (and tests) name it; everything else
    // is handed the clock it runs on.
    static std::shared_ptr<Clock> system();
};

// Sleeps on `clock`; throws operation_aborted when the calling task is cancelled.
boost::asio::awaitable<void> sleepFor(Clock& clock, Duration d);
boost::asio::awaitable<void> sleepUntil(Clock& clock, TimePoint deadline);

class VirtualClock : public Clock, public std::enable_shared_from_this<VirtualClock> {
  public:
    explicit VirtualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}

    TimePoint now() const override;
    std::unique_ptr<Timer> makeTimer(boost::asio::any_io_executor ex) override;

    // When attached, the context is polled before advancing and after every firing, so work
    // that a fired timer starts (including new timers inside the window) runs in order.
    void attach(boost::asio::io_context& ctx) { ctx_ = &ctx; }

    // Moves time forward, firing due timers in deadline order (ties in arming order).
    void advance(Duration d);
    void advanceTo(TimePoint t);
    std::size_t pendingTimers() const;
    // Ends every pending wait with operation_aborted. A wait holds its coroutine, which may hold
    // the clock: tests call this at the end so that such pairs do not keep each other alive.
    void cancelAll();

  private:
    friend class VirtualTimer;
    struct Entry {
        std::uint64_t timerId;
        Timer::Handler handler;
    };
    using Key = std::pair<TimePoint, std::uint64_t>;  // deadline, arming order

    Key arm(std::uint64_t timerId, TimePoint deadline, Timer::Handler handler);
    void cancelEntry(Key key);
    void cancelTimer(std::uint64_t timerId);
    void poll();

    mutable std::mutex mutex_;
    TimePoint now_;
    std::uint64_t nextSeq_ = 1;
    std::uint64_t nextTimerId_ = 1;
    std::map<Key, Entry> entries_;
    boost::asio::io_context* ctx_ = nullptr;
};

}  // namespace nimbrel::core
