#pragma once
// Applies the client's input messages as desktop input: pointer motion, buttons, scrolling, keys,
// typed text and a modifier watchdog that lets go of held modifiers when the client falls silent.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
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
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    // `backend` empty: XTEST on $DISPLAY. The pointer position starts where the pointer is when
    // that lies on the display, else at the display's centre.
    static std::shared_ptr<InputInjector> make(boost::asio::any_io_executor ex, std::uint32_t displayID,
                                               Configuration configuration,
                                               std::shared_ptr<InputBackend> backend = nullptr,
                                               std::shared_ptr<core::Clock> clock = core::Clock::system());

    // Each runs on the injector's strand, in call order; safe from any thread.
    void inject(protocol::InputMessage message);
    void setActiveDisplay(std::uint32_t displayID);
    // Lets go of every key, button and modifier still held, stops the watchdog and undoes
    // temporary keymap changes.
    void sessionDidEnd();

    // The log description of a message: `key` and `text` by their case name alone.
    static std::string describe(const protocol::InputMessage& message);
    static std::uint64_t cgFlags(protocol::ModifierMask mask);

    // State, for tests (read when the strand is idle).
    std::uint32_t activeDisplayID() const { return activeDisplayID_; }
    Point cursorPosition() const { return cursorPosition_; }
    protocol::ModifierMask activeModifiers() const { return activeModifiers_; }
    protocol::ButtonMask lastAbsoluteButtons() const { return lastAbsoluteButtons_; }
    const Strand& strand() const { return strand_; }

private:
    InputInjector(boost::asio::any_io_executor ex, std::uint32_t displayID, Configuration config,
                  std::shared_ptr<InputBackend> backend, std::shared_ptr<core::Clock> clock);

    void injectOnStrand(const protocol::InputMessage& message);
    void injectAbsolute(double x, double y, std::uint32_t displayID, protocol::ButtonMask buttons);
    void injectRelative(double dx, double dy, protocol::ButtonMask buttons);
    void injectButton(protocol::PointerButton button, bool down);
    void injectScroll(float dx, float dy);
    void injectKey(std::uint16_t keyCode, bool down);
    void injectText(const std::string& text);
    void applyModifiers(protocol::ModifierMask mask);
    void rescheduleWatchdog();
    void releaseModifiers();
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
};

}  // namespace nimbrel::hostkit
