// Injected input read back by a focused X client on a private Xvfb.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "core/clock.hpp"
#include "hostkit/input_injector.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "hostkit/x11/x11_event_poster.hpp"
#include "support/io_pump.hpp"
#include "support/service_process.hpp"
// Xlib's macros (None, Bool, Status) must come after every other header.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

using nimbrel::testsupport::pollReady;

using namespace nimbrel;
using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
using namespace std::chrono_literals;
using protocol::ButtonMask;
using protocol::InputMessage;
using protocol::ModifierMask;

namespace {

// A full-screen focused window that reports keys, buttons and motion.
class TestClient {
  public:
    // The window must be mapped before it gets the focus, since X refuses focus to a window that
    // is not viewable. The last XSync returns once the server has handled the request, so keys
    // injected afterwards over another connection find the window focused.
    explicit TestClient(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) throw std::runtime_error("no display");
        XSetWindowAttributes a{};
        // Keeps a window manager, if one runs, from intercepting the map request or moving the
        // window. It stays at 0,0, and root and window coordinates agree.
        a.override_redirect = True;
        a.event_mask =
            KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
        win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1280, 720, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(dpy_, win_);
        XSync(dpy_, False);
        XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }
    // Closing the connection also destroys the window, so win_ needs no cleanup of its own.
    ~TestClient() { XCloseDisplay(dpy_); }

    // Events of the wanted types until `quiet` passes without one (5 s at most: a repeating key
    // is never quiet).
    std::vector<XEvent> events(std::chrono::milliseconds quiet = 300ms) {
        std::vector<XEvent> out;
        const auto start = std::chrono::steady_clock::now();
        // Two limits run side by side: each event moves `last` forward, while `start` stays put
        // and caps the total.
        auto last = start;
        while (std::chrono::steady_clock::now() - last < quiet &&
               std::chrono::steady_clock::now() - start < 5s) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                // X sends this to clients whatever their event mask. Xlib caches the keymap, so
                // without the refresh a character bound to a spare keycode a moment ago would be
                // looked up in the old map. It does not count as activity and does not prolong the
                // wait.
                if (ev.type == MappingNotify) {
                    XRefreshKeyboardMapping(&ev.xmapping);
                    continue;
                }
                out.push_back(ev);
                last = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(5ms);
        }
        return out;
    }

    // Unicode scalars of the key presses, as the keymap of the moment of reading gives them.
    std::u32string typed(const std::vector<XEvent>& evs) {
        std::u32string out;
        // A copy of each event, because XLookupString takes a non-const pointer.
        for (auto ev : evs) {
            if (ev.type != KeyPress) continue;
            KeySym ks = 0;
            char buf[16];
            XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
            // A Shift press made to reach a capital or '!' is no character of its own.
            if (IsModifierKey(ks)) continue;
            // Keysyms from 0x01000000 up carry the code point in their low 24 bits: 0x0101F600
            // gives U+1F600. Those below 0x100 are Latin-1 and equal the code point, as 0xE9 for
            // é. Other keysyms become U+FFFD, so function keys and legacy keysyms show up as a
            // mismatch instead of vanishing.
            if ((ks & 0xff000000) == 0x01000000)
                out.push_back(char32_t(ks & 0xffffff));
            else if (ks < 0x100)
                out.push_back(char32_t(ks));
            else
                out.push_back(char32_t(0xFFFD));
        }
        return out;
    }

    // The mask holds the pointer buttons as well as the modifiers, so the tests also look for
    // Button1Mask here. The query is answered by the server and needs no events read first.
    unsigned modifierState() {
        Window r, ch;
        int rx, ry, wx, wy;
        unsigned mask = 0;
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &r, &ch, &rx, &ry, &wx, &wy, &mask);
        return mask;
    }
    std::pair<int, int> pointer() {
        Window r, ch;
        int rx, ry, wx, wy;
        unsigned mask = 0;
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &r, &ch, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }
    bool keyDown(int keycode) {
        char keys[32];
        XQueryKeymap(dpy_, keys);
        // One bit per keycode, 256 in all: keycode 38 is byte 4, bit 6.
        return keys[keycode / 8] & (1 << (keycode % 8));
    }
    // Asks the server for the whole map instead of using Xlib's cached copy, so the answer does
    // not depend on a mapping notice having been read. Each keycode has `per` keysyms, one for
    // each group and shift level, and all of them are searched.
    bool keymapCarries(KeySym ks) {
        int minKc, maxKc, per;
        XDisplayKeycodes(dpy_, &minKc, &maxKc);
        KeySym* syms = XGetKeyboardMapping(dpy_, KeyCode(minKc), maxKc - minKc + 1, &per);
        bool found = false;
        for (int i = 0; i < (maxKc - minKc + 1) * per; ++i) found = found || syms[i] == ks;
        XFree(syms);
        return found;
    }
    // The server's auto-repeat settings: the global mode, then one bit per keycode.
    std::pair<int, std::array<char, 32>> repeatSettings() {
        XKeyboardState state;
        XGetKeyboardControl(dpy_, &state);
        std::array<char, 32> bits;
        std::copy(std::begin(state.auto_repeats), std::end(state.auto_repeats), bits.begin());
        return {state.global_auto_repeat, bits};
    }
    bool repeats(int keycode) {
        return repeatSettings().second[std::size_t(keycode / 8)] & (1 << (keycode % 8));
    }
    // Unlike typed(), this keeps the raw keysyms, modifiers included: XK_KP_1 stays distinct from
    // the '1' of the main row, and an extra Shift or Num Lock press would show.
    static std::vector<KeySym> pressedKeysyms(const std::vector<XEvent>& evs) {
        std::vector<KeySym> out;
        for (auto ev : evs) {
            if (ev.type != KeyPress) continue;
            KeySym ks = 0;
            char buf[16];
            XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
            out.push_back(ks);
        }
        return out;
    }
    Display* display() { return dpy_; }

  private:
    Display* dpy_;
    Window win_;
};

// Member order matters: the client, the poster and the monitor lookup all need the server running,
// and destruction in reverse order closes their connections before it stops.
struct InputX11Test : ::testing::Test {
    XvfbServer xvfb;
    TestClient client{xvfb.display()};
    boost::asio::io_context io;
    // Drives the injector's timeouts, so the 2 s watchdog moves with advance() and not with the
    // time a test takes. The poster below gets the system clock instead.
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    std::shared_ptr<x11::X11EventPoster> poster =
        std::make_shared<x11::X11EventPoster>(nimbrel::core::Clock::system(), xvfb.display());
    std::uint32_t displayID = x11::listMonitors(xvfb.display()).at(0).id;
    std::shared_ptr<InputInjector> injector;

    InputX11Test() {
        clock->attach(io);
        injector = InputInjector::make(io.get_executor(), displayID, {2s}, poster, clock);
    }
    // No thread runs `io`, so the work that ending the session queues gets done in the pollReady
    // that follows. Tests that ended the session themselves come through here a second time.
    ~InputX11Test() override {
        injector->sessionDidEnd();
        pollReady(io);
    }
    // Runs the queued work on the test's own thread before returning, which keeps messages in step
    // with the checks. The resulting X requests go over the poster's connection, so tests still
    // wait in events() for their effect.
    void send(InputMessage m) {
        injector->inject(std::move(m));
        pollReady(io);
    }
};

}  // namespace

TEST_F(InputX11Test, XtestIsTheTrustCheck) {
    EXPECT_TRUE(poster->isTrusted());
}

TEST_F(InputX11Test, KeysAndTextArriveAtTheFocusedWindow) {
    send(InputMessage::key{0x04, true, {}});  // h
    send(InputMessage::key{0x04, false, {}});
    send(InputMessage::key{0x22, true, ModifierMask::shift});  // I
    send(InputMessage::key{0x22, false, ModifierMask::shift});
    send(InputMessage::key{0x12, true, {}});  // 1, with shift released again
    send(InputMessage::key{0x12, false, {}});
    send(InputMessage::text{"Hi \xC3\xA9\xC5\x82\xF0\x9F\x98\x80!"});  // H i space é ł U+1F600 !
    // Read and decoded before the session ends, while the keymap still carries the characters
    // bound for the text.
    auto evs = client.events();
    EXPECT_EQ(client.typed(evs), U"hI1Hi \u00e9\u0142\U0001F600!");
    int presses = 0, releases = 0;
    // Events that are neither presses nor releases fall to the second counter but add 0.
    for (const auto& e : evs)
        (e.type == KeyPress ? presses : releases) += e.type == KeyPress || e.type == KeyRelease;
    EXPECT_EQ(presses, releases);
    EXPECT_EQ(client.modifierState() & ShiftMask, 0u) << "the shift level of '!' is let go";
    // U+1F600 as a keysym: 0x01000000 + 0x1F600. The ł checked below is 0x01000142 by the same
    // rule.
    EXPECT_TRUE(client.keymapCarries(0x0101F600)) << "bound while the session lasts";
    injector->sessionDidEnd();
    pollReady(io);
    client.events(100ms);
    EXPECT_FALSE(client.keymapCarries(0x0101F600)) << "restored when the session ends";
    EXPECT_FALSE(client.keymapCarries(0x01000142));
}

TEST_F(InputX11Test, CapsLockKeyTogglesTheLockButTextKeepsItsCase) {
    send(InputMessage::key{0x39, true, ModifierMask::capsLock});
    send(InputMessage::key{0x39, false, ModifierMask::capsLock});
    send(InputMessage::key{0x00, true, ModifierMask::capsLock});  // a, typed as A under the lock
    send(InputMessage::key{0x00, false, ModifierMask::capsLock});
    // Text must come out as written although the server's lock is on: without compensation this
    // would arrive as "Xy".
    send(InputMessage::text{"xY"});
    // Carries empty flags, yet the lock must survive it, because pointer messages do not reconcile
    // Caps Lock.
    send(InputMessage::pointerAbsolute{0.5f, 0.5f, 0, {}});
    auto evs = client.events();
    EXPECT_EQ(client.typed(evs), U"AxY");
    EXPECT_NE(client.modifierState() & LockMask, 0u) << "the client still holds Caps Lock";
    // The lock has to be switched off before the key goes down, or this would read 'A'.
    send(InputMessage::key{0x00, true, {}});  // the client's lock went off: reconciled away
    send(InputMessage::key{0x00, false, {}});
    EXPECT_EQ(client.typed(client.events()), U"a");
    EXPECT_EQ(client.modifierState() & LockMask, 0u);
}

TEST_F(InputX11Test, PointerReachesTheCornersAndButtonsAndWheelClicksArrive) {
    send(InputMessage::pointerAbsolute{0, 0, 0, {}});
    client.events(100ms);
    EXPECT_EQ(client.pointer(), (std::pair{0, 0}));
    send(InputMessage::pointerAbsolute{1, 1, 0, {}});
    client.events(100ms);
    EXPECT_EQ(client.pointer(), (std::pair{1279, 719})) << "the server keeps the pointer on screen";
    // Names the monitor by the low 16 bits of its ID, where the other messages pass 0. Half of
    // 1280x720 is 640,360.
    send(InputMessage::pointerAbsolute{0.5f, 0.5f, std::uint16_t(displayID & 0xFFFF), {}});
    client.events(100ms);
    EXPECT_EQ(client.pointer(), (std::pair{640, 360}));
    // Starts from the centre set above: 640 - 40 = 600 and 360 + 25 = 385.
    send(InputMessage::pointerRelative{-40, 25, {}});
    send(InputMessage::pointerButton{protocol::PointerButton::left, true, {}});
    send(InputMessage::pointerButton{protocol::PointerButton::left, false, {}});
    send(InputMessage::pointerButton{protocol::PointerButton::right, true, {}});
    send(InputMessage::pointerButton{protocol::PointerButton::right, false, {}});
    send(InputMessage::pointerButton{protocol::PointerButton::middle, true, {}});
    send(InputMessage::pointerButton{protocol::PointerButton::middle, false, {}});
    // A click is 40 px here. 100 px gives two and leaves 20, which the next message's 20 fills up
    // to a third.
    send(InputMessage::scroll{0, 100, protocol::ScrollPhase::changed, false});  // 2 up, 20 px kept
    send(InputMessage::scroll{-40, 20, protocol::ScrollPhase::changed,
                              false});  // 1 up, then 1 right
    std::vector<unsigned> buttons;
    std::pair<int, int> lastMotion{-1, -1};
    for (const auto& e : client.events()) {
        if (e.type == ButtonPress) buttons.push_back(e.xbutton.button);
        // Motion counts until the first button press, so the position checked is the one the
        // relative move led to.
        if (e.type == MotionNotify && buttons.empty())
            lastMotion = {e.xmotion.x_root, e.xmotion.y_root};
    }
    EXPECT_EQ(lastMotion, (std::pair{600, 385}));
    // X numbers the middle button 2 and the right one 3; 4 is wheel up and 7 is wheel right. The
    // three 4s are the two clicks of the first scroll and the one completed by its remainder.
    EXPECT_EQ(buttons, (std::vector<unsigned>{1, 3, 2, 4, 4, 4, 7}));
}

TEST_F(InputX11Test, WatchdogReleasesModifiersOnVirtualTime) {
    // A single key message brings down all three modifiers, since its flags name control and
    // command beside the shift key itself. Command appears as Mod4.
    send(InputMessage::key{0x38, true,
                           ModifierMask::shift | ModifierMask::control | ModifierMask::command});
    client.events(100ms);
    EXPECT_EQ(client.modifierState() & (ShiftMask | ControlMask | Mod4Mask),
              unsigned(ShiftMask | ControlMask | Mod4Mask));
    // 1.5 s is short of the 2 s limit, so the modifiers stay down; the 600 ms added below make 2.1
    // s and pass it.
    clock->advance(1500ms);
    pollReady(io);
    EXPECT_NE(client.modifierState() & ShiftMask, 0u);
    clock->advance(600ms);
    pollReady(io);
    client.events(100ms);
    EXPECT_EQ(client.modifierState() & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), 0u);
}

TEST_F(InputX11Test, SessionEndReleasesHeldKeysAndButtons) {
    send(InputMessage::key{0x00, true, {}});  // a, evdev 30 = keycode 38
    // A pointer message states which buttons are held, so this one presses the left button without
    // a button message.
    send(InputMessage::pointerAbsolute{0.5f, 0.5f, 0, ButtonMask::left});
    client.events(100ms);
    EXPECT_TRUE(client.keyDown(38));
    EXPECT_NE(client.modifierState() & Button1Mask, 0u);
    // Neither the key nor the button was released by a message: ending the session has to do it.
    injector->sessionDidEnd();
    pollReady(io);
    client.events(100ms);
    EXPECT_FALSE(client.keyDown(38));
    EXPECT_EQ(client.modifierState() & Button1Mask, 0u);
}

TEST_F(InputX11Test, HeldKeysDoNotAutoRepeatAndTheServerSettingsComeBack) {
    // Our requests travel on the poster's connection: give the server a moment before reading.
    auto settled = [&] { client.events(100ms); };
    // The reference for the whole test: the global mode and the bits of all keycodes, so a change
    // left on some other key would show too.
    const auto before = client.repeatSettings();
    ASSERT_EQ(before.first, AutoRepeatModeOn);
    ASSERT_TRUE(client.repeats(38)) << "the server repeats 'a' to begin with";
    send(InputMessage::key{0x00, true, {}});  // a, keycode 38
    // Real time, as the repeat timer is the X server's and the virtual clock has no hold on it.
    std::this_thread::sleep_for(1500ms);      // past the server's repeat delay
    int presses = 0;
    for (const auto& e : client.events(200ms)) presses += e.type == KeyPress;
    EXPECT_EQ(presses, 1) << "the client sends its own repeats";
    EXPECT_FALSE(client.repeats(38));
    send(InputMessage::key{0x00, false, {}});
    settled();
    EXPECT_EQ(client.repeatSettings(), before);

    // Two sessions on one server hold the same key: it repeats again only when both let go.
    x11::X11EventPoster other(nimbrel::core::Clock::system(), xvfb.display());
    // No key is set, so the event relies on its default naming the same key as the 0x00 sent
    // below.
    SyntheticEvent down;
    down.type = SyntheticEventType::keyDown;
    SyntheticEvent up = down;
    up.type = SyntheticEventType::keyUp;
    send(InputMessage::key{0x00, true, {}});
    other.postEvent(down);
    // The first session lets go while the other still holds the key, so repeat must stay off until
    // the second release.
    send(InputMessage::key{0x00, false, {}});
    settled();
    EXPECT_FALSE(client.repeats(38));
    other.postEvent(up);
    settled();
    EXPECT_EQ(client.repeatSettings(), before);

    // A key still held when the session ends.
    send(InputMessage::key{0x01, true, {}});  // s, keycode 39
    settled();
    EXPECT_FALSE(client.repeats(39));
    // With no key-up sent, the end of the session must both release the key and give back its
    // repeat bit.
    injector->sessionDidEnd();
    pollReady(io);
    settled();
    EXPECT_FALSE(client.keyDown(39));
    EXPECT_EQ(client.repeatSettings(), before);
}

TEST_F(InputX11Test, KeypadTypesDigitsWhateverNumLockSaysAndClearLeavesNumLockAlone) {
    const std::uint16_t keys[] = {0x53, 0x5C, 0x52, 0x41, 0x47};  // keypad 1, 9, 0, decimal, Clear
    const std::vector<KeySym> expected = {XK_KP_1, XK_KP_9, XK_KP_0, XK_KP_Decimal, XK_Clear};
    for (bool numLock : {false, true}) {
        // Sets or clears Num Lock alone, which is Mod2 here. The XSync makes sure the server has
        // it before keys arrive over the poster's connection.
        XkbLockModifiers(client.display(), XkbUseCoreKbd, Mod2Mask, numLock ? Mod2Mask : 0);
        XSync(client.display(), False);
        for (std::uint16_t vk : keys) {
            send(InputMessage::key{vk, true, {}});
            send(InputMessage::key{vk, false, {}});
        }
        // The exact list also rules out extra presses, such as a Num Lock or Shift tapped to reach
        // the digits.
        EXPECT_EQ(TestClient::pressedKeysyms(client.events()), expected) << "Num Lock " << numLock;
        EXPECT_EQ((client.modifierState() & Mod2Mask) != 0, numLock) << "Num Lock " << numLock;
    }
}

TEST_F(InputX11Test, CapsLockFollowsKeysOnlyNotTheWatchdogOrThePointer) {
    send(InputMessage::key{0x39, true, ModifierMask::capsLock});
    send(InputMessage::key{0x39, false, ModifierMask::capsLock});
    client.events(100ms);
    ASSERT_NE(client.modifierState() & LockMask, 0u);
    // Past the 2 s limit. The injector's own flags go empty, while the server's lock, a toggle and
    // not a held key, must stay on.
    clock->advance(2100ms);  // the client falls silent: the watchdog empties the flags
    pollReady(io);
    EXPECT_TRUE(injector->activeModifiers().isEmpty());
    // Move, click and scroll all come after the flags were emptied; had any of them reconciled the
    // lock, it would be off at the check below.
    send(InputMessage::pointerAbsolute{0.5f, 0.5f, 0, {}});
    send(InputMessage::pointerButton{protocol::PointerButton::right, true, {}});
    send(InputMessage::pointerButton{protocol::PointerButton::right, false, {}});
    send(InputMessage::scroll{0, 80, protocol::ScrollPhase::changed, false});
    client.events(100ms);
    EXPECT_NE(client.modifierState() & LockMask, 0u);
    send(InputMessage::key{0x00, true, {}});  // the next key tells: the client's lock is off now
    send(InputMessage::key{0x00, false, {}});
    client.events(100ms);
    EXPECT_EQ(client.modifierState() & LockMask, 0u);
}
