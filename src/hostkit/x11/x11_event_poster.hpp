#pragma once
// Injected input through XTEST on a connection of its own: absolute motion, buttons 1-7, keys by
// evdev code (keysym fallback), text by keysym with spare keycodes bound for the duration of the
// session, and the modifier state reconciled with the server's before every event.
// Every keymap change makes every X client reload its keymap, so characters that are not on the
// keyboard cost the whole desktop: their keycodes are bound a piece of text at a time, ahead of
// typing, and reused, at most kUnmappedPerSecond new ones a second per session (the
// rest are dropped and counted), and the keymap is read again at most once per batch of
// notices, never for a change of our own. Keys held for
// the client do not auto-repeat (it repeats on its own); the server's repeat settings come back
// when the keys are let go, at the session's end or, at the latest, when the process exits.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "hostkit/key_map.hpp"
#include "hostkit/synthetic_event.hpp"

struct xcb_connection_t;

namespace nimbrel::hostkit::x11 {

class X11EventPoster : public InputBackend {
  public:
    // `displayName` empty: $DISPLAY. Throws when the server cannot be reached. The budget for
    // unmapped keysyms refills on `clock`.
    explicit X11EventPoster(std::shared_ptr<core::Clock> clock, std::string displayName = {});
    ~X11EventPoster() override;
    X11EventPoster(const X11EventPoster&) = delete;
    X11EventPoster& operator=(const X11EventPoster&) = delete;

    void postEvent(const SyntheticEvent& event) override;
    std::optional<Rect> displayBounds(std::uint32_t displayID) override;
    std::optional<Point> pointerLocation() override;
    bool isTrusted() override { return xtest_; }
    void sessionEnded() override;
    void prepareText(const std::u32string& scalars) override;

    // Characters not on the keyboard that the budget below refused, over the session.
    std::uint64_t unmappedDropped() const { return unmappedDropped_; }
    // Times the keymap was read from the server after a notice of someone else's change.
    std::uint64_t keymapReloads() const { return keymapReloads_; }

    // New bindings for characters not on the keyboard, per second per session (and as a burst).
    // Each may cost every X client a keymap reload (spare keycodes lie apart, one request each).
    static constexpr double kUnmappedPerSecond = 50;
    // Most wheel clicks one scroll event may produce.
    static constexpr int kMaxClicksPerEvent = 64;

  private:
    struct Monitor {
        std::uint32_t id;
        Rect bounds;
    };
    void drainEvents();
    void loadKeymap();
    void loadModifiers();
    void loadMonitors();
    std::uint32_t keysymAt(std::uint8_t keycode, int column) const;
    // Keycode and shift level carrying `keysym` in the first group; binds a spare keycode when
    // none does. 0 when nothing can carry it.
    std::pair<std::uint8_t, bool> keycodeFor(std::uint32_t keysym);
    // A keycode giving `keysym` whatever the modifiers (a spare is bound when none does).
    std::uint8_t singleLevelKeycodeFor(std::uint32_t keysym);
    std::uint8_t bindSpare(std::uint32_t keysym);
    // The keycode and shift level carrying `keysym` now, without binding anything.
    std::optional<std::pair<std::uint8_t, bool>> findKeycode(std::uint32_t keysym) const;
    bool takeUnmappedToken();
    // A spare keycode free for a new binding: unbound and empty, else the least recently bound
    // of ours that is neither held nor in `keep`. 0 when there is none.
    std::uint8_t chooseSpare(const std::set<std::uint8_t>& keep);
    void recordBinding(std::uint8_t kc, std::uint32_t keysym);
    // Writes the cached keysyms of `keycodes` (all spares) to the server, one request per run of
    // consecutive keycodes.
    void writeSpares(std::vector<std::uint8_t> keycodes);
    void forgetLostBindings();
    void bindAhead();
    std::uint8_t keycodeForKey(const KeyMapping& mapping);
    void reconcile(protocol::ModifierMask wanted, bool touchLock);
    // `shiftAgainstLock`: the key is a letter pair that Caps Lock shifts too, so shift is wanted
    // exactly when its level differs from what Lock already gives.
    void setModifiers(bool shift, bool control, bool alt, bool super, std::optional<bool> lock,
                      bool shiftAgainstLock = false);
    bool isLetterPair(std::uint8_t keycode) const;
    // `hold`: the press may last, so the key's auto-repeat is off until its release.
    void fakeKey(std::uint8_t keycode, bool press, bool hold = true);
    void fakeButton(int button, bool press);
    void moveTo(Point p);
    // False when nothing was typed (no keysym, or refused by the budget).
    bool typeScalar(char32_t cp);

    const std::shared_ptr<core::Clock> clock_;
    xcb_connection_t* c_ = nullptr;
    std::string displayName_;
    std::uint32_t root_ = 0;
    bool xtest_ = false;
    std::uint8_t minKeycode_ = 8, maxKeycode_ = 255;
    int keysymsPerKeycode_ = 0;
    std::vector<std::uint32_t> keysyms_;
    // Keycodes of each of the eight modifiers; the indices of Alt and Super among them.
    std::vector<std::vector<std::uint8_t>> modifierKeys_;
    int altIndex_ = 3, superIndex_ = 6;
    std::vector<Monitor> monitors_;
    bool monitorsStale_ = true;
    std::vector<std::uint8_t> spareKeycodes_;
    std::map<std::uint8_t, std::uint32_t> boundSpares_;  // keycode -> keysym bound by us
    std::vector<std::uint8_t> spareOrder_;               // least recently bound first
    std::set<std::uint8_t> pressedKeys_;
    std::set<std::uint8_t> repeatHeld_;                     // pressed keys whose repeat is off
    std::map<std::uint16_t, std::uint8_t> pressedVirtual_;  // client key -> keycode pressed
    std::set<int> pressedButtons_;
    std::set<std::uint8_t> spareSet_;
    // Keymap changes we made whose notices have not come back yet: (first keycode, count).
    std::multiset<std::pair<std::uint8_t, std::uint8_t>> ownChanges_;
    double unmappedTokens_ = kUnmappedPerSecond;
    core::TimePoint tokensAt_;
    std::uint64_t unmappedDropped_ = 0, reportedDropped_ = 0;
    std::uint64_t keymapReloads_ = 0;
    bool textTyped_ = false;
    // The piece of text being typed and the position of its next character.
    std::u32string pendingText_;
    std::size_t pendingAt_ = 0;
    ScrollAccumulator scrollY_, scrollX_;
};

}  // namespace nimbrel::hostkit::x11
