// Input injector with a recording backend on virtual time.
#include "hostkit/input_injector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "core/log.hpp"
#include "hostkit/key_map.hpp"
#include "support/io_pump.hpp"

using nimbrel::testsupport::pollReady;

using namespace nimbrel;
using namespace nimbrel::hostkit;
using namespace std::chrono_literals;
using protocol::ButtonMask;
using protocol::InputMessage;
using protocol::ModifierMask;
using T = SyntheticEventType;

namespace {

// Stands in for the real event sink and keeps what is posted, in order. Display 3 starts at x =
// 1280, right where display 1 ends, so a position shows which display it was mapped to. An empty
// pointer means that its location is not known.
struct RecordingBackend : InputBackend {
    std::vector<SyntheticEvent> events;
    std::map<std::uint32_t, Rect> displays{{1, {0, 0, 1280, 720}}, {3, {1280, 0, 800, 600}}};
    std::optional<Point> pointer;
    int sessionsEnded = 0;

    void postEvent(const SyntheticEvent& e) override { events.push_back(e); }
    std::optional<Rect> displayBounds(std::uint32_t id) override {
        auto it = displays.find(id);
        if (it == displays.end()) return std::nullopt;
        return it->second;
    }
    std::optional<Point> pointerLocation() override { return pointer; }
    bool isTrusted() override { return true; }
    void sessionEnded() override { ++sessionsEnded; }

    std::vector<T> types() const {
        std::vector<T> out;
        for (const auto& e : events) out.push_back(e.type);
        return out;
    }
};

// Runs the injector on a virtual clock and an io context that the test steps by hand, so timeouts
// pass without waiting and nothing is posted until the test lets queued work run.
struct InjectorTest : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::shared_ptr<InputInjector> injector;

    // Attached before an injector exists. The tests read the events straight after advance()
    // without calling run(), so they count on the clock to run the work it wakes.
    InjectorTest() { clock->attach(io); }
    // A pending watchdog sleeps on the virtual clock; end it so nothing is left suspended.
    ~InjectorTest() override {
        if (injector) injector->sessionDidEnd();
        run();
    }
    // Replaces any earlier injector. The backend's pointer is read while the new one is made, so a
    // test must set it first. The two seconds are the silence after which held modifiers are
    // released.
    InputInjector& make(std::uint32_t display = 1) {
        injector = InputInjector::make(io.get_executor(), display, {2s}, backend, clock);
        return *injector;
    }
    void run() { pollReady(io); }
    // Queues one message and handles it at once, so messages sent this way never merge. Tests of
    // merging or of the queue limit call inject() directly and run later.
    void send(InputMessage m) {
        injector->inject(std::move(m));
        run();
    }
    // Empties the record as well, so the next expectation sees only newer events.
    std::vector<T> take() {
        auto t = backend->types();
        backend->events.clear();
        return t;
    }
};

// No display has the id 0, so leaving the argument out places the point on the active display.
InputMessage absolute(float x, float y, std::uint16_t display = 0, ButtonMask b = {}) {
    return InputMessage::pointerAbsolute{x, y, display, b};
}

}  // namespace

TEST_F(InjectorTest, StartsAtThePointerWhenItIsOnTheDisplayElseAtTheCentre) {
    backend->pointer = Point{100, 200};
    EXPECT_EQ(make().cursorPosition(), (Point{100, 200}));
    backend->pointer = Point{1500, 10};  // on display 3
    // The pointer is outside display 1, so the cursor starts at its centre: 1280 / 2 = 640 and 720
    // / 2 = 360.
    EXPECT_EQ(make().cursorPosition(), (Point{640, 360}));
    backend->pointer.reset();
    // The centre includes the display's own offset: 1280 + 800 / 2 = 1680.
    EXPECT_EQ(make(3).cursorPosition(), (Point{1680, 300}));
    // Switching displays moves the cursor to the centre of the new one. The switch is queued like
    // input, so it shows only after run().
    injector->setActiveDisplay(1);
    run();
    EXPECT_EQ(injector->activeDisplayID(), 1u);
    EXPECT_EQ(injector->cursorPosition(), (Point{640, 360}));
}

TEST_F(InjectorTest, AbsolutePositionsMapIntoTheNamedOrActiveDisplay) {
    make();
    struct Case {
        InputMessage m;
        Point at;
    } cases[] = {
        {absolute(0, 0), {0, 0}},
        {absolute(1, 1), {1280, 720}},
        {absolute(0.5f, 0.25f, 3), {1680, 150}},
        {absolute(0.5f, 0.5f, 9), {640, 360}},  // unknown display: the active one
        {absolute(-0.5f, 2), {-640, 1440}},     // not clamped
        {InputMessage::pencil{0.25f, 0.5f, 1, 1, 1}, {320, 360}},
    };
    // A fraction is scaled by the display's size and added to its origin. On display 3, (0.5,
    // 0.25) gives 1280 + 400 = 1680 and 150; on display 1, (-0.5, 2) gives -640 and 1440. The
    // fractions are exact in binary, which lets the points be compared for equality.
    for (const auto& c : cases) {
        send(c.m);
        ASSERT_EQ(backend->events.size(), 1u);
        EXPECT_EQ(backend->events[0].type, T::mouseMoved);
        EXPECT_EQ(backend->events[0].location, c.at);
        backend->events.clear();
    }
    EXPECT_EQ(injector->activeDisplayID(), 1u) << "naming display 3 does not switch to it";
}

TEST_F(InjectorTest, LeftButtonOfAbsoluteMessagesPressesDragsAndReleases) {
    make();
    send(absolute(0.1f, 0.1f));
    EXPECT_EQ(take(), (std::vector<T>{T::mouseMoved}));
    send(absolute(0.2f, 0.1f, 0, ButtonMask::left));
    // The press comes from comparing this mask with the one of the previous absolute message. It
    // is posted before the motion, so the motion already counts as a drag.
    EXPECT_EQ(take(), (std::vector<T>{T::leftMouseDown, T::leftMouseDragged}));
    send(absolute(0.3f, 0.1f, 0, ButtonMask::left | ButtonMask::right));
    EXPECT_EQ(take(), (std::vector<T>{T::leftMouseDragged})) << "right bit makes no event";
    send(absolute(0.4f, 0.1f));
    // On release the order turns round: the cursor moves first, and the button goes up at the new
    // place.
    EXPECT_EQ(take(), (std::vector<T>{T::mouseMoved, T::leftMouseUp}));
    send(absolute(0.4f, 0.1f, 0, ButtonMask::left));
    take();
    // A pencil message carries no buttons, so it counts as none held and lets go of the left
    // button.
    send(InputMessage::pencil{0.5f, 0.5f, 0, 0, 0});
    EXPECT_EQ(take(), (std::vector<T>{T::mouseMoved, T::leftMouseUp}));
}

TEST_F(InjectorTest, RelativeMotionStopsAtTheEdgeButCarriesTheFullDeltas) {
    backend->pointer = Point{1270, 10};
    make();
    send(InputMessage::pointerRelative{50, -30, {}});
    ASSERT_EQ(backend->events.size(), 1u);
    // Points into the recorded vector, which may move its storage when the next message adds an
    // event, so it must not be used after the next send().
    const auto& e = backend->events[0];
    EXPECT_EQ(e.type, T::mouseMoved);
    // 1270 + 50 is held at the right edge, 1280, and 10 - 30 at 0. The deltas stay whole, so a
    // program that reads motion rather than position loses nothing at the edge.
    EXPECT_EQ(e.location, (Point{1280, 0}));
    EXPECT_EQ(e.deltaX, 50);
    EXPECT_EQ(e.deltaY, -30);
    send(InputMessage::pointerRelative{-5, 5, ButtonMask::left});
    EXPECT_EQ(backend->events.back().type, T::leftMouseDragged);
    // The left bit of a relative message turns the motion into a drag but is not remembered as an
    // absolute button, so a later absolute message does not see it as held.
    EXPECT_EQ(injector->lastAbsoluteButtons(), ButtonMask{});
}

TEST_F(InjectorTest, ButtonsScrollAndKeysCarryTheHeldModifiers) {
    make();
    send(InputMessage::key{0x00, true, ModifierMask::shift});
    send(absolute(0.5f, 0.5f));
    send(InputMessage::pointerButton{protocol::PointerButton::right, true,
                                     ModifierMask::shift | ModifierMask::command});
    send(InputMessage::scroll{-3.9f, 80.7f, protocol::ScrollPhase::changed, false});
    send(InputMessage::pointerButton{protocol::PointerButton::middle, false, {}});
    ASSERT_EQ(backend->events.size(), 5u);
    const auto& ev = backend->events;
    EXPECT_EQ(ev[0].type, T::keyDown);
    EXPECT_EQ(ev[0].keyCode, 0);
    EXPECT_EQ(InputInjector::cgFlags(ev[0].flags), 0x20000u);
    // The absolute message has no modifier field. It gets the shift that the key message before it
    // left held.
    EXPECT_EQ(ev[1].flags, ModifierMask::shift);
    EXPECT_EQ(ev[2].type, T::rightMouseDown);
    EXPECT_EQ(ev[2].mouseButton, 1);
    EXPECT_EQ(ev[2].location, (Point{640, 360}));
    // The button message's mask replaces the held one: shift 0x20000 and command 0x100000 together
    // give 0x120000. The scroll after it has no mask and keeps these.
    EXPECT_EQ(InputInjector::cgFlags(ev[2].flags), 0x120000u);
    EXPECT_EQ(ev[3].type, T::scrollWheel);
    // The second scroll number goes to wheel1 and the first to wheel2. Both lose their fraction
    // towards zero, so 80.7 becomes 80 and -3.9 becomes -3, not -4.
    EXPECT_EQ(ev[3].wheel1, 80);
    EXPECT_EQ(ev[3].wheel2, -3);
    EXPECT_EQ(ev[4].type, T::otherMouseUp);
    EXPECT_EQ(ev[4].mouseButton, 2);
    EXPECT_TRUE(ev[4].flags.isEmpty());
    // The six low bits map to six flags; a bit outside them, such as 0x100, maps to none.
    EXPECT_EQ(InputInjector::cgFlags(ModifierMask(0x3F)), 0x9F0000u);
    EXPECT_EQ(InputInjector::cgFlags(ModifierMask(0x100)), 0u);
}

TEST_F(InjectorTest, WatchdogReleasesHeldModifiersAfterTheClientFallsSilent) {
    make();
    send(InputMessage::key{0x38, true, ModifierMask::shift});
    backend->events.clear();
    clock->advance(1900ms);
    send(absolute(0.5f, 0.5f));  // re-arms
    // 3.8 seconds have passed since the key but only 1.9 since the move, so the limit of 2 seconds
    // is not reached. The next 200 ms bring the silence to 2.1 seconds.
    clock->advance(1900ms);
    EXPECT_EQ(take(), (std::vector<T>{T::mouseMoved}));
    clock->advance(200ms);
    ASSERT_EQ(backend->events.size(), 1u);
    EXPECT_EQ(backend->events[0].type, T::flagsChanged);
    EXPECT_TRUE(backend->events[0].flags.isEmpty());
    EXPECT_TRUE(injector->activeModifiers().isEmpty());
    clock->advance(10s);
    EXPECT_EQ(backend->events.size(), 1u) << "fires once";

    // A mask of only unnamed bits still counts as held.
    backend->events.clear();
    send(InputMessage::key{0x00, true, ModifierMask(0x100)});
    EXPECT_EQ(InputInjector::cgFlags(backend->events[0].flags), 0u);
    // Exactly two seconds of silence is enough. The held state is judged by the raw mask, since
    // the translated flags are 0 here.
    clock->advance(2s);
    EXPECT_EQ(take(), (std::vector<T>{T::keyDown, T::flagsChanged}));

    // Releasing the modifiers stops the watchdog.
    send(InputMessage::key{0x00, true, ModifierMask::control});
    send(InputMessage::key{0x00, false, {}});
    clock->advance(5s);
    EXPECT_EQ(take(), (std::vector<T>{T::keyDown, T::keyUp}));
}

TEST_F(InjectorTest, ResetKeepsTheLeftButtonWhileSessionEndReleasesEverything) {
    make();
    send(absolute(0.5f, 0.5f, 0, ButtonMask::left));
    send(InputMessage::pointerButton{protocol::PointerButton::right, true, ModifierMask::option});
    send(InputMessage::key{0x0C, true, ModifierMask::option});
    backend->events.clear();
    send(InputMessage::resetModifiers{});
    // One event clears the modifiers. The left and right buttons and the key 0x0C stay down, and
    // the session end below has to release them.
    EXPECT_EQ(take(), (std::vector<T>{T::flagsChanged}));
    EXPECT_TRUE(injector->activeModifiers().isEmpty());
    EXPECT_EQ(injector->lastAbsoluteButtons(), ButtonMask::left);
    clock->advance(5s);
    EXPECT_TRUE(backend->events.empty()) << "the watchdog went with the reset";

    injector->sessionDidEnd();
    run();
    // Keys go up first, then the buttons, then the modifiers are cleared. The final flagsChanged
    // comes even though the reset had already emptied them.
    ASSERT_EQ(backend->types(),
              (std::vector<T>{T::keyUp, T::leftMouseUp, T::rightMouseUp, T::flagsChanged}));
    EXPECT_EQ(backend->events[0].keyCode, 0x0C);
    for (const auto& e : backend->events) EXPECT_TRUE(e.flags.isEmpty());
    EXPECT_EQ(injector->lastAbsoluteButtons(), ButtonMask{});
    EXPECT_EQ(backend->sessionsEnded, 1);
    backend->events.clear();
    injector->sessionDidEnd();
    run();
    EXPECT_TRUE(backend->events.empty()) << "a second end has nothing to do";
    EXPECT_EQ(backend->sessionsEnded, 1);
}

TEST_F(InjectorTest, InputAfterTheSessionEndedIsIgnored) {
    make();
    send(InputMessage::key{0x00, true, {}});
    // A goodbye overtook key presses still waiting in the queue: they must not come after the
    // release of everything, nor may anything sent later.
    injector->inject(InputMessage::key{0x01, true, {}});
    injector->inject(InputMessage::pointerButton{protocol::PointerButton::left, true, {}});
    backend->events.clear();
    // Ending the session throws away what is still queued, so key 0x01 and the left button never
    // go down and need no release. Only key 0x00, which was posted earlier, is let go.
    injector->sessionDidEnd();
    injector->inject(InputMessage::key{0x02, true, {}});
    injector->inject(InputMessage::text{"late"});
    injector->setActiveDisplay(3);
    run();
    ASSERT_EQ(backend->types(), (std::vector<T>{T::keyUp, T::flagsChanged}));
    EXPECT_EQ(backend->events[0].keyCode, 0x00);
    // The switch to display 3 came after the end and is ignored like the input.
    EXPECT_EQ(injector->activeDisplayID(), 1u);
    EXPECT_EQ(injector->queuedWork(), 0u);
    send(InputMessage::key{0x03, true, {}});
    EXPECT_EQ(backend->events.size(), 2u);
}

TEST_F(InjectorTest, ConsecutiveMovesCoalesceWhileButtonsAndOrderStay) {
    make();
    // Queued without the strand running, as a burst from the network would be.
    const InputMessage burst[] = {
        absolute(0.125f, 0.125f),
        absolute(0.25f, 0.125f),  // one move
        absolute(0.375f, 0.125f, 0, ButtonMask::left),
        absolute(0.5f, 0.125f, 0, ButtonMask::left),  // press, drag
        absolute(0.5f, 0.5f, 3, ButtonMask::left),    // other display
        InputMessage::pointerRelative{5, 5, {}},
        InputMessage::pointerRelative{-2, 1, {}},
        InputMessage::pointerRelative{4, 4, ButtonMask::left},
        InputMessage::key{0x00, true, {}},
        absolute(0.5f, 0.5f),
        absolute(0.25f, 0.5f),
        InputMessage::pencil{0.1f, 0.1f, 1, 1, 1},
        InputMessage::pencil{0.75f, 0.25f, 1, 1, 1},
    };
    // Neighbours merge only if they are the same kind of message with the same buttons and, for
    // absolute ones, the same display. The later position wins, while relative deltas add up.
    for (const auto& m : burst) injector->inject(m);
    run();
    const auto& ev = backend->events;
    // Thirteen messages give ten events. The relative messages post no press or release, so the
    // left button held by the absolute ones stays down until the absolute move after the key,
    // which then posts a move and a release.
    ASSERT_EQ(backend->types(),
              (std::vector<T>{T::mouseMoved, T::leftMouseDown, T::leftMouseDragged,
                              T::leftMouseDragged, T::mouseMoved, T::leftMouseDragged, T::keyDown,
                              T::mouseMoved, T::leftMouseUp, T::mouseMoved}));
    // Taken from the second message alone: 0.25 * 1280 = 320 and 0.125 * 720 = 90.
    EXPECT_EQ(ev[0].location, (Point{320, 90}));
    EXPECT_EQ(ev[1].location, (Point{640, 90}));
    EXPECT_EQ(ev[3].location, (Point{1680, 300}));
    // The sum of two relative moves: 5 - 2 = 3 across and 5 + 1 = 6 down. The third one has the
    // left button set and stays apart.
    EXPECT_EQ(ev[4].deltaX, 3);
    EXPECT_EQ(ev[4].deltaY, 6);
    EXPECT_EQ(ev[5].deltaX, 4);
    EXPECT_EQ(ev[7].location, (Point{320, 360}));
    EXPECT_EQ(ev[9].location, (Point{960, 180}));
    const auto c = injector->counts();
    // Messages are counted as they arrive, before merging: seven absolute and three relative.
    EXPECT_EQ(c.pointer, 10u);
    EXPECT_EQ(c.pencil, 2u);
    // Two pairs at the start, one relative pair, one absolute pair after the key and one pencil
    // pair. The key between them keeps moves on its two sides from merging.
    EXPECT_EQ(c.coalesced, 5u);

    // Relative moves whose sum would not be finite stay apart.
    backend->events.clear();
    // 3e38 fits a float but twice that is beyond its largest value, about 3.4e38. A merged delta
    // would be infinite, so the two are posted separately.
    injector->inject(InputMessage::pointerRelative{3e38f, 0, {}});
    injector->inject(InputMessage::pointerRelative{3e38f, 0, {}});
    run();
    EXPECT_EQ(backend->events.size(), 2u);
}

TEST_F(InjectorTest, QueueIsBoundedButKeepsReleases) {
    make();
    const std::string chunk(1000, 'x');
    injector->inject(InputMessage::key{0x00, true, {}});
    injector->inject(InputMessage::pointerButton{protocol::PointerButton::left, true, {}});
    // A key or button takes one unit of the queue and a text one per character, and a text that
    // does not fit is dropped whole. Two units are already taken, so the count below holds only
    // while kQueueLimit divided by 1000 leaves at least 2.
    for (int i = 0; i < 100; ++i) injector->inject(InputMessage::text{chunk});
    EXPECT_EQ(injector->counts().dropped, 100u - InputInjector::kQueueLimit / 1000)
        << "no text cut in two";
    // Fills the queue to the very limit, so that whatever is accepted next must be allowed past
    // it.
    injector->inject(
        InputMessage::text{std::string(InputInjector::kQueueLimit - injector->queuedWork(), 'z')});
    EXPECT_EQ(injector->queuedWork(), InputInjector::kQueueLimit);
    injector->inject(InputMessage::scroll{0, 10, protocol::ScrollPhase::changed, false});
    injector->inject(InputMessage::key{0x01, true, {}});
    injector->inject(InputMessage::pointerButton{protocol::PointerButton::left, false, {}});
    injector->inject(InputMessage::key{0x00, false, {}});
    // The button release and the key release get in above the limit. Without them the key and
    // button pressed earlier would stay down.
    EXPECT_EQ(injector->queuedWork(), InputInjector::kQueueLimit + 2);
    auto c = injector->counts();
    // Dropped texts are counted too: the hundred chunks and the filler.
    EXPECT_EQ(c.text, 101u);
    EXPECT_EQ(c.dropped, 100u - InputInjector::kQueueLimit / 1000 + 2)
        << "and the scroll and key down";
    run();
    const auto& ev = backend->events;
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[0].type, T::keyDown);
    EXPECT_EQ(ev[1].type, T::leftMouseDown);
    EXPECT_EQ(ev[ev.size() - 2].type, T::leftMouseUp);
    EXPECT_EQ(ev.back().type, T::keyUp);
    EXPECT_EQ(ev.back().keyCode, 0x00);
    // Four events for the key and button going down and up, and two for each character. The
    // characters fill the limit less the two units of the presses.
    EXPECT_EQ(ev.size(), 4 + 2 * (InputInjector::kQueueLimit - 2));
    EXPECT_EQ(injector->queuedWork(), 0u);

    // Even releases stop at twice the bound; then everything held is let go after the backlog.
    backend->events.clear();
    injector->inject(InputMessage::key{0x02, true, {}});
    for (std::size_t i = 0; i < 2 * InputInjector::kQueueLimit + 10; ++i)
        injector->inject(InputMessage::key{0x05, false, {}});
    // The key press takes one of the 2 * kQueueLimit places, so one release fewer than that fits.
    // Of the 2 * kQueueLimit + 10 sent, 11 are lost.
    EXPECT_EQ(injector->counts().dropped, c.dropped + 11);
    run();
    // The whole backlog, including releases of key 0x05, which was not down, and one extra release
    // for key 0x02, whose press went through.
    ASSERT_EQ(backend->events.size(), 2 * InputInjector::kQueueLimit + 1);
    EXPECT_EQ(backend->events.back().type, T::keyUp);
    EXPECT_EQ(backend->events.back().keyCode, 0x02) << "released when the release was lost";
}

TEST_F(InjectorTest, ABacklogTakesTurnsWithOtherWork) {
    make();
    std::string text(1000, 'y');
    for (int i = 0; i < 4; ++i) injector->inject(InputMessage::text{text});
    std::size_t seenByOther = 0;
    // Posted after the texts, so it waits behind the injector's first turn and records how far
    // that turn got. Without turns it would see all 8,000 events.
    boost::asio::post(io, [&] { seenByOther = backend->events.size(); });
    run();
    EXPECT_EQ(backend->events.size(), 8000u);
    EXPECT_GT(seenByOther, 0u);
    // A turn is measured in characters, and each one posts a key down and a key up.
    EXPECT_LE(seenByOther, 2 * InputInjector::kTurnLimit) << "other work ran after one turn";
}

TEST_F(InjectorTest, TextPostsOneKeyPairPerScalar) {
    make();
    send(InputMessage::text{""});
    EXPECT_TRUE(backend->events.empty());
    send(InputMessage::text{"a\xC3\xA9\xF0\x9F\x98\x80"});  // a, e-acute, U+1F600
    ASSERT_EQ(backend->types(),
              (std::vector<T>{T::keyDown, T::keyUp, T::keyDown, T::keyUp, T::keyDown, T::keyUp}));
    EXPECT_EQ(backend->events[0].unicode, u"a");
    EXPECT_EQ(backend->events[2].unicode, u"\u00e9");
    // U+1F600 needs two UTF-16 units. Both travel in one event, since half of a pair is not a
    // character. The key up repeats the same text.
    EXPECT_EQ(backend->events[4].unicode, (std::u16string{0xD83D, 0xDE00}));
    EXPECT_EQ(backend->events[5].unicode, backend->events[4].unicode);
    EXPECT_EQ(backend->events[4].keyCode, 0);
}

TEST_F(InjectorTest, MessagesWithNonFiniteNumbersAreDropped) {
    make();
    const float nan = std::numeric_limits<float>::quiet_NaN(),
                inf = std::numeric_limits<float>::infinity();
    send(absolute(nan, 0.5f));
    send(InputMessage::pointerRelative{inf, 0, {}});
    send(InputMessage::scroll{0, -inf, protocol::ScrollPhase::began, false});
    // The position is fine here; one bad number anywhere in the message is enough to drop all of
    // it.
    send(InputMessage::pencil{0.5f, 0.5f, nan, 0, 0});
    EXPECT_TRUE(backend->events.empty());
    EXPECT_EQ(injector->cursorPosition(), (Point{640, 360}));
    send(InputMessage::scroll{3e9f, -3e9f, protocol::ScrollPhase::began, false});
    ASSERT_EQ(backend->events.size(), 1u);
    // 3e9 is above the 32-bit maximum of 2,147,483,647, so finite values are held at the limits.
    // Converting them directly would be undefined in C++.
    EXPECT_EQ(backend->events[0].wheel2, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(backend->events[0].wheel1, std::numeric_limits<std::int32_t>::min());
}

TEST_F(InjectorTest, NothingIsLoggedPerMessageOnlyTheSessionsCounts) {
    core::log::CaptureSink sink;
    make();
    send(InputMessage::key{0x24, true, ModifierMask::command});
    send(InputMessage::key{0x24, false, ModifierMask::command});
    send(InputMessage::text{"secret"});
    send(absolute(0.5f, 0.25f, 3));
    send(InputMessage::pointerRelative{1, 1, {}});
    send(InputMessage::pointerButton{protocol::PointerButton::left, true, {}});
    send(InputMessage::scroll{0, 1, protocol::ScrollPhase::changed, false});
    send(InputMessage::resetModifiers{});
    send(absolute(std::numeric_limits<float>::quiet_NaN(), 0));
    EXPECT_TRUE(sink.lines().empty());
    injector->sessionDidEnd();
    run();
    // The third pointer message is the one with the NaN: it is counted by kind and again as
    // dropped. The typed text must not appear in the log.
    EXPECT_EQ(sink.lines(),
              (std::vector<std::string>{
                  "[InputInjector] session ended: 2 key, 1 text, 3 pointer, 1 button, 1 scroll, "
                  "0 pencil, 1 reset; 0 coalesced, 1 dropped"}));
}

TEST(KeyMap, TableIsPositionalAndOneToOne) {
    std::set<std::uint16_t> evdev;
    for (const auto& m : keyMappingTable()) {
        // An evdev code of 0 means there is none, as for keypad Clear below, so such rows are left
        // out of the check for duplicates.
        if (m.evdev != 0) {
            EXPECT_TRUE(evdev.insert(m.evdev).second) << m.virtualKey;
        }
    }
    struct Case {
        std::uint16_t vk, evdev;
        std::uint32_t keysym;
    } cases[] = {
        {0x00, 30, 'a'},     {0x06, 44, 'z'},    {0x12, 2, '1'},     {0x1D, 11, '0'},
        {0x24, 28, 0xff0d},  {0x32, 41, '`'},    {0x33, 14, 0xff08}, {0x75, 111, 0xffff},
        {0x37, 125, 0xffeb}, {0x3A, 56, 0xffe9}, {0x7A, 59, 0xffbe}, {0x6F, 88, 0xffc9},
        {0x7E, 103, 0xff52}, {0x4C, 96, 0xff8d}, {0x52, 82, 0xffb0}, {0x0A, 86, '<'},
        {0x47, 0, 0xff0b},  // keypad Clear is Clear, never Num Lock
    };
    // Each row gives two independent results, the evdev code for the key's place and the keysym
    // for its meaning. A wrong entry in one does not show in the other.
    for (const auto& c : cases) {
        auto m = keyMappingFor(c.vk);
        ASSERT_TRUE(m) << c.vk;
        EXPECT_EQ(m->evdev, c.evdev) << c.vk;
        EXPECT_EQ(m->keysym, c.keysym) << c.vk;
    }
    EXPECT_FALSE(keyMappingFor(0x3F)) << "fn maps to nothing";
    EXPECT_FALSE(keyMappingFor(0x34));
    EXPECT_FALSE(keyMappingFor(0x7F));
    EXPECT_TRUE(isModifierVirtualKey(0x38));
    EXPECT_FALSE(isModifierVirtualKey(kVirtualKeyCapsLock));
    // The accepted codes have a gap: 0x59 and 0x5B count but 0x5A does not, so a plain range check
    // would be wrong.
    for (std::uint16_t vk : {0x41, 0x52, 0x59, 0x5B, 0x5C})
        EXPECT_TRUE(isKeypadDigitVirtualKey(vk)) << vk;
    for (std::uint16_t vk : {0x43, 0x47, 0x4C, 0x51, 0x5A, 0x1D})
        EXPECT_FALSE(isKeypadDigitVirtualKey(vk)) << vk;
    EXPECT_EQ(keysymForScalar(U'A'), 0x41u);
    EXPECT_EQ(keysymForScalar(U'\u00e9'), 0xe9u);
    // Characters up to U+00FF in this test are their own keysym. Beyond that X11 adds 0x01000000
    // to the code point, so U+20AC becomes 0x010020AC.
    EXPECT_EQ(keysymForScalar(U'\u20ac'), 0x010020acu);
    // A newline becomes the same keysym as the Return key in the table above, while other control
    // characters such as 0x01 give 0, meaning no keysym.
    EXPECT_EQ(keysymForScalar(U'\n'), 0xff0du);
    EXPECT_EQ(keysymForScalar(0x01), 0u);
}

TEST(ScrollAccumulator, TurnsPixelsIntoClicksAndForgetsTheRemainderOnReversal) {
    ScrollAccumulator acc;
    struct Step {
        std::int32_t px;
        int clicks;
        std::int64_t remainder;
    } steps[] = {{30, 0, 30},  {30, 1, 20},   {100, 3, 0}, {25, 0, 25}, {-10, 0, -10},
                 {-70, -2, 0}, {-39, 0, -39}, {45, 1, 5},  {0, 0, 5}};
    // Forty pixels make a click. 30 + 30 = 60 gives one click and leaves 20; 100 more makes 120,
    // three clicks. When -10 follows a remainder of 25, the 25 is dropped and -10 is left. A step
    // of 0 is no reversal and keeps the 5.
    for (const auto& s : steps) {
        EXPECT_EQ(acc.add(s.px), s.clicks) << s.px;
        EXPECT_EQ(acc.remainder(), s.remainder) << s.px;
    }
    // The largest step down reverses the remainder of 5 and must not overflow: -2,147,483,648 / 40
    // gives -53,687,091 clicks, rounded towards zero.
    EXPECT_EQ(acc.add(std::numeric_limits<std::int32_t>::min()),
              std::numeric_limits<std::int32_t>::min() / 40);
}
