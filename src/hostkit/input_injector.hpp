#pragma once
// Applies the client's input messages as desktop input: pointer motion, buttons, scrolling, keys,
// typed text and a modifier watchdog that lets go of held modifiers when the client falls silent.
// Messages wait in a bounded queue of the injector's own, drained on its strand in short turns.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/clock.hpp"
#include "core/task.hpp"
#include "hostkit/synthetic_event.hpp"
#include "protocol/input_message.hpp"

namespace nimbrel::hostkit {

class InputInjector : public std::enable_shared_from_this<InputInjector> {
  public:
    struct Configuration {
        core::Duration watchdogDelay;
    };
    // Serial: the owner's strand when given one (a session's parts share it), else its own.
    using Strand = boost::asio::any_io_executor;

    // The queue holds at most this much work, counted in events to post (a text counts one per
    // character); see inject() for what happens beyond it.
    static constexpr std::size_t kQueueLimit = 16384;
    // Work one turn on the strand takes before it makes way for other handlers.
    static constexpr std::size_t kTurnLimit = 64;

    // Messages received per kind over the session, and what the queue did with them.
    struct Counts {
        std::uint64_t key = 0, text = 0, pointer = 0, button = 0, scroll = 0, pencil = 0, reset = 0;
        std::uint64_t coalesced = 0, dropped = 0;
        bool operator==(const Counts&) const = default;
    };

    // The pointer position starts where the pointer is when that lies on the display, else at the
    // display's centre. Throws std::invalid_argument without a backend.
    static std::shared_ptr<InputInjector> make(boost::asio::any_io_executor ex,
                                               std::uint32_t displayID, Configuration configuration,
                                               std::shared_ptr<InputBackend> backend,
                                               std::shared_ptr<core::Clock> clock);

    // Each takes effect on the injector's strand, in call order; safe from any thread. Nothing
    // is logged per message: input shows in the log only as the counts at the session's end.
    void inject(protocol::InputMessage message);
    void setActiveDisplay(std::uint32_t displayID);
    // From the call on, input is ignored and whatever still waits in the queue is dropped; then,
    // on the strand, lets go of every key, button and modifier still held, stops the watchdog,
    // undoes temporary keymap changes and logs the session's counts. Later calls do nothing.
    void sessionDidEnd();

    static std::uint64_t cgFlags(protocol::ModifierMask mask);

    // Threads of the process's own for injection: a backend that waits on its display server (a
    // busy X server answers late) holds one of these, never the threads that carry sessions.
    static boost::asio::any_io_executor sharedInputExecutor();

    // State, for tests (read when the strand is idle).
    std::uint32_t activeDisplayID() const { return activeDisplayID_; }
    Point cursorPosition() const { return cursorPosition_; }
    protocol::ModifierMask activeModifiers() const { return activeModifiers_; }
    protocol::ButtonMask lastAbsoluteButtons() const { return lastAbsoluteButtons_; }
    const Strand& strand() const { return strand_; }
    Counts counts() const;
    std::size_t queuedWork() const;

  private:
    // One queued step: a message, a piece of a text (its characters already decoded), or a
    // display switch, which travels in the queue to keep its place among the messages.
    struct Pending {
        enum class Kind { message, text, display } kind = Kind::message;
        protocol::InputMessage message;
        std::u32string scalars;
        std::uint32_t displayID = 0;
        std::size_t work = 1;
    };

    InputInjector(boost::asio::any_io_executor ex, std::uint32_t displayID, Configuration config,
                  std::shared_ptr<InputBackend> backend, std::shared_ptr<core::Clock> clock);

    // With mutex_ held.
    bool coalesceWithTail(const protocol::InputMessage& message);
    bool admit(std::size_t work, bool release);
    void scheduleDrain();

    void drain();
    void run(const Pending& step);
    void injectOnStrand(const protocol::InputMessage& message);
    void injectAbsolute(double x, double y, std::uint32_t displayID, protocol::ButtonMask buttons);
    void injectRelative(double dx, double dy, protocol::ButtonMask buttons);
    void injectButton(protocol::PointerButton button, bool down);
    void injectScroll(float dx, float dy);
    void injectKey(std::uint16_t keyCode, bool down);
    void injectText(const std::u32string& scalars);
    void applyModifiers(protocol::ModifierMask mask);
    void rescheduleWatchdog();
    void releaseModifiers();
    void releaseHeld();
    void placeCursorOn(std::uint32_t displayID);
    void post(SyntheticEvent event);
    void postMouse(SyntheticEventType type, int button);

    Strand strand_;
    std::uint32_t activeDisplayID_;
    Point cursorPosition_;
    protocol::ModifierMask activeModifiers_;
    core::Task watchdogTask_;
    const Configuration config_;
    protocol::ButtonMask lastAbsoluteButtons_;
    std::shared_ptr<InputBackend> backend_;
    std::shared_ptr<core::Clock> clock_;
    // What the client holds down through us, released when the session ends.
    protocol::ButtonMask heldButtons_;
    std::set<std::uint16_t> heldKeys_;

    mutable std::mutex mutex_;  // guards the members below
    std::deque<Pending> queue_;
    std::size_t queuedWork_ = 0;
    bool drainScheduled_ = false;
    bool ended_ = false;
    // A release had to be dropped: let go of everything held once the backlog is through.
    bool lostRelease_ = false;
    Counts counts_;
};

}  // namespace nimbrel::hostkit
