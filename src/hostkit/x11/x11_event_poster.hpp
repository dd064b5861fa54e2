#pragma once
// Injected input through XTEST on a connection of its own: absolute motion, buttons 1-7, keys by
// evdev code (keysym fallback), text by keysym with spare keycodes bound for the duration of the
// session, and the modifier state reconciled with the server's before every event. Keys held for
// the client do not auto-repeat (it repeats on its own); the server's repeat settings come back
// when the keys are let go, at the session's end or, at the latest, when the process exits.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostkit/key_map.hpp"
#include "hostkit/synthetic_event.hpp"

struct xcb_connection_t;

namespace nimbrel::hostkit::x11 {

class X11EventPoster : public InputBackend {
public:
    // `displayName` empty: $DISPLAY. Throws when the server cannot be reached.
    explicit X11EventPoster(std::string displayName = {});
    ~X11EventPoster() override;
    X11EventPoster(const X11EventPoster&) = delete;
    X11EventPoster& operator=(const X11EventPoster&) = delete;

    void postEvent(const SyntheticEvent& event) override;
    std::optional<Rect> displayBounds(std::uint32_t displayID) override;
    std::optional<Point> pointerLocation() override;
    bool isTrusted() override { return xtest_; }
    void sessionEnded() override;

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
    void typeScalar(char32_t cp);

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
    ScrollAccumulator scrollY_, scrollX_;
};

}  // namespace nimbrel::hostkit::x11
