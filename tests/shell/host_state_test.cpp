// The host model on virtual time: a main thread the test runs by hand, the 3 s poll on a virtual
// clock, fakes for the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/pairing_phrase.hpp"
#include "shell/menu_model.hpp"
#include "shell/setup_model.hpp"
#include "support/io_pump.hpp"
#include "support/shell_fakes.hpp"

using nimbrel::testsupport::pollReady;
using nimbrel::testsupport::settleRounds;

using namespace nimbrel;
using namespace nimbrel::shelltest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Checks the host model's rules against fakes: the tests read the calls the fakes recorded and
// invoke the server's callbacks themselves. Nothing moves on its own, since background and main
// work wait in queues, the io context is polled by hand and the clock moves when a test advances
// it. start() creates the model, records what it publishes and settles all queues, so the key load
// and the first server start have been tried when it returns. Server callbacks such as onCount or
// onPairing only queue work and need settle() before the model is read, while calls such as
// setPairingWindowOpen() or revoke() show their effect at once.
class HostModel : public ::testing::Test, public HostStateFakes {
  protected:
    // Done before a test can create the model, whose poll timer uses both this clock and this io
    // context.
    void SetUp() override { clock->attach(io); }
    void TearDown() override {
        // A test may already have shut the model down, so shutdown() has to bear a second call; a
        // test that also released it leaves a null pointer here.
        if (state) state->shutdown();
        state.reset();
        // What is left on the clock is cancelled only once the model is gone, and the poll after
        // it runs the cancelled handlers while the fixture's members still exist.
        clock->cancelAll();
        pollReady(io);
    }

    // The fakes' services, with the poll and both clocks on the test's time.
    HostStateServices services() {
        HostStateServices s = HostStateFakes::services();
        s.pollTimer = makeClockPollTimer(clock, io.get_executor(), main);
        // Reads wallNow at each call, so a test can move the wall clock while the model runs,
        // independently of the virtual clock.
        s.wallClock = [this] { return wallNow; };
        s.clock = clock;
        // This and the window flag are passed on when start() runs, so a test has to set them
        // before it.
        s.pairRequested = pairRequested;
        s.hasPairingWindow = hasPairingWindow;
        return s;
    }

    void start() {
        state = HostState::create(services());
        // Added after create() but before the queues run, so the list holds what follows from the
        // key load onward. It is not emptied here: a test that starts several models clears it
        // itself.
        state->observe([this](HostProperty p) { published.push_back(p); });
        settle();
    }

    // Runs the background, the io context and the main thread until all are idle.
    void settle() {
        // Work in one queue can feed another, as when a key loaded in the background is handed to
        // the main thread. Each round therefore reports how many tasks ran, and the rounds go on
        // until one finds nothing.
        const bool settled = settleRounds([&] {
            std::size_t ran = background->drain();
            ran += pollReady(io);
            ran += main->drain();
            return ran;
        });
        // FAIL marks the test as failed but returns only from this function; the calling test goes
        // on.
        if (!settled) FAIL() << "the model does not settle";
    }
    void advance(core::Duration d) {
        clock->advance(d);
        settle();
    }

    boost::asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    bool pairRequested = false;
    bool hasPairingWindow = true;
    // 56 years of 365 days, or 20,440 days, after the clock's epoch. A fixed time lets connection
    // and pairing times be compared exactly.
    std::chrono::system_clock::time_point wallNow =
        std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56);
    std::shared_ptr<HostState> state;
    std::vector<HostProperty> published;
};

// A single start() has to carry the model through loading the key, making the server, giving it
// name and displays and starting it. The phrase is compared with one derived from the fake key,
// since it depends on the host's public key alone.
TEST_F(HostModel, StartsTheServerAfterTheKeyLoadWithPhraseNameAndDisplays) {
    start();
    ASSERT_TRUE(servers->last());
    EXPECT_TRUE(servers->last()->started);
    EXPECT_EQ(servers->last()->machineName, "studio");
    ASSERT_EQ(servers->last()->displays.size(), 1u);
    EXPECT_EQ(servers->last()->displays[0].id, 7u);
    EXPECT_EQ(servers->last()->displays[0].pixelSize.width, 1280);
    EXPECT_FALSE(servers->last()->displays[0].isHeadlessFallback);
    EXPECT_EQ(state->pairingPhrase(),
              protocol::PairingPhrase::derive(platform::crypto::x25519::publicKey(keys->key)));
    EXPECT_EQ(state->serverFingerprint(), servers->last()->fp);
    EXPECT_TRUE(banner->emitted.empty()) << "a host with a screen prints no banner";
    EXPECT_EQ(servers->last()->arms, 0) << "pairing is not armed without the user's go-ahead";
}

TEST_F(HostModel, StatusTextAndSymbolFollowTheRulesInOrder) {
    struct Case {
        bool issue;
        bool grant;
        bool accepting;
        int sessions;
        const char* text;
        const char* symbol;
    };
    // Text and symbol follow different rules. With the grant, an identity issue leaves the text to
    // the session count but still turns the symbol into the triangle (rows one and two). Without
    // the grant the text names the set-up problem, even with a client connected (row four).
    const Case cases[] = {
        {true, true, true, 2, "2 clients connected", "exclamationmark.triangle"},
        {true, true, true, 1, "1 client connected", "exclamationmark.triangle"},
        {true, false, true, 0, "Permission setup can't persist", "exclamationmark.triangle"},
        {false, false, true, 1, "Setup required", "exclamationmark.triangle"},
        {false, true, false, 0, "Stopped", "display"},
        {false, true, true, 0, "Waiting for connections", "display"},
        {false, true, true, 3, "3 clients connected", "display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An ad hoc identity is what gives the model its issue here. Identity and grant are set
        // before start() so that the model finds them when it starts.
        identity->identity.kind = c.issue ? hostapp::HostIdentity::Kind::adHocApp
                                          : hostapp::HostIdentity::Kind::stableApp;
        permissions->screen = c.grant;
        start();
        if (!c.accepting) state->terminateAllSessions();
        for (int i = 0; i < c.sessions; ++i) servers->last()->onCount(+1);
        settle();
        EXPECT_EQ(state->statusText(), c.text);
        EXPECT_EQ(state->menuBarSystemImage(), c.symbol);
        // Ends this model and its server before the next row's start() replaces them.
        state->shutdown();
    }
}

TEST_F(HostModel, SessionDeltasAddAndRemovePlaceholders) {
    start();
    // The tests call the callback that the model gave the fake server, just as a running server
    // would.
    auto& count = servers->last()->onCount;
    count(+1);
    count(+1);
    count(-1);
    // The three queued deltas, +1, +1 and -1, are applied together here and leave one entry.
    settle();
    ASSERT_EQ(state->sessions().size(), 1u);
    const auto first = state->sessions()[0];
    EXPECT_EQ(first.clientName, "Client");
    EXPECT_EQ(first.connectionPath, ActiveSession::ConnectionPath::lan);
    EXPECT_EQ(first.rttMs, 0);
    EXPECT_EQ(first.connectedAt, wallNow);
    // The length of a UUID in its text form: 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(first.id.size(), 36u);
    // One entry is left for two ends, so the second -1 meets an empty list and must not remove or
    // underflow anything.
    count(-1);
    count(-1);
    settle();
    EXPECT_TRUE(state->sessions().empty()) << "-1 on an empty list leaves it empty";
    // The size of a positive delta does not count: each positive report stands for one new entry.
    count(+3);
    settle();
    EXPECT_EQ(state->sessions().size(), 1u) << "+3 appends one entry";
    // The callbacks arrive off the main thread and only post: nothing changes before it runs.
    std::thread([&] { count(+1); }).join();
    EXPECT_EQ(state->sessions().size(), 1u);
    settle();
    EXPECT_EQ(state->sessions().size(), 2u);
}

TEST_F(HostModel, PairingStoresKeyAndDeviceAndShowsTheLabel) {
    start();
    const auto client =
        platform::crypto::x25519::publicKey(platform::crypto::x25519::generatePrivateKey());
    const auto fp = nimbrel::protocol::makeFingerprint(client);
    servers->last()->onPairing(client, "iPad");
    settle();
    EXPECT_EQ(state->pairingStatus(), PairingStatus{PairingStatus::success{"iPad"}});
    EXPECT_TRUE(keys->peers.count(fp));
    // Moved on so that the second pairing has a different date, which shows that the entry was
    // updated rather than left as it was.
    wallNow += 1h;
    // The same key under another label. A device is identified by its fingerprint, so this
    // replaces the label and date of the existing entry.
    servers->last()->onPairing(client, "Kitchen iPad");
    settle();
    ASSERT_EQ(state->pairedDevices().size(), 1u) << "pairing twice keeps one device";
    EXPECT_EQ(state->pairedDevices()[0].label, "Kitchen iPad");
    EXPECT_EQ(state->pairedDevices()[0].pairedAt, wallNow);
    EXPECT_EQ(state->pairingStatus(), PairingStatus{PairingStatus::success{"Kitchen iPad"}});
    state->resetPairingStatus();
    EXPECT_TRUE(state->pairingStatus().isWaiting());
}

// A device whose response checked out is put to the user: one question at a time, answered by
// Allow or Deny, ended by closing the window or by the server's time-out; the success line names
// the relay when the device came that way.
TEST_F(HostModel, APairingDeviceIsPutToTheUserOneAtATime) {
    start();
    auto server = servers->last();
    ASSERT_TRUE(server->approver) << "every server is given the approver before it starts";
    // Keys that differ in one byte are enough to give each device a fingerprint of its own.
    const auto key = [](std::uint8_t b) { return protocol::PublicKey{b}; };

    server->askToPair(1, key(1), "Eve's phone");
    settle();
    ASSERT_EQ(server->answers.size(), 1u) << "no pairing window open: nobody to ask";
    EXPECT_EQ(server->answers[0], std::make_pair(std::uint64_t{1}, false));
    EXPECT_FALSE(state->pairingQuestion());

    state->setPairingWindowOpen(true);
    // Both requests are queued before the model runs, so the second arrives while the first still
    // waits for its answer.
    server->askToPair(2, key(2), "Eve's phone", core::PathType::relay);
    server->askToPair(3, key(3), "Bob's tablet");
    settle();
    ASSERT_TRUE(state->pairingQuestion());
    EXPECT_EQ(state->pairingQuestion()->id, 2u);
    EXPECT_EQ(pairingQuestionText(*state->pairingQuestion()),
              "Eve's phone wants to pair over the relay");
    EXPECT_EQ(pairingKeyText(*state->pairingQuestion()),
              "Device key " + nimbrel::protocol::makeFingerprint(key(2)).substr(0, 16) + "\u2026");
    ASSERT_EQ(server->answers.size(), 2u) << "a second device while one waits is declined at once";
    EXPECT_EQ(server->answers[1], std::make_pair(std::uint64_t{3}, false));

    state->answerPairing(false);
    EXPECT_EQ(server->answers.back(), std::make_pair(std::uint64_t{2}, false));
    // Only the user's own no is a decline; the others were turned away unasked, and say why.
    using transport::lan::PairingAnswer;
    // Listed in the order of the answers, not of the requests: 3 was turned away at once while 2
    // was still open, which gives 1, 3, 2.
    EXPECT_EQ(
        server->answerKinds,
        (std::vector<std::pair<std::uint64_t, PairingAnswer>>{
            {1, PairingAnswer::closed}, {3, PairingAnswer::busy}, {2, PairingAnswer::declined}}));
    EXPECT_FALSE(state->pairingQuestion());

    // Lapsed at the server: the question goes, and a late Allow answers nothing.
    server->askToPair(4, key(4), "Bob's tablet");
    settle();
    // The server's side of a lapse. It is queued like a request, so the question disappears only
    // after the next settle().
    server->approver.withdraw(4);
    settle();
    EXPECT_FALSE(state->pairingQuestion());
    state->answerPairing(true);
    // Still the three answers from before (1, 3 and 2): the server has given up on request 4, so
    // the late Allow must not be sent to it.
    EXPECT_EQ(server->answers.size(), 3u);

    // Closing the window declines the device it was asking about.
    server->askToPair(5, key(5), "Bob's tablet");
    settle();
    state->setPairingWindowOpen(false);
    EXPECT_EQ(server->answers.back(), std::make_pair(std::uint64_t{5}, false));
    EXPECT_FALSE(state->pairingQuestion());

    // Allowed over the relay: the success says so.
    state->setPairingWindowOpen(true);
    server->askToPair(6, key(6), "Eve's phone", core::PathType::relay);
    settle();
    state->answerPairing(true);
    EXPECT_EQ(server->answers.back(), std::make_pair(std::uint64_t{6}, true));
    // This callback carries only the key and the label. The relay named in the success below
    // therefore has to come from question 6, which the model must remember after it was answered.
    server->onPairing(key(6), "Eve's phone");
    settle();
    const PairingStatus relayed{PairingStatus::success{"Eve's phone", core::PathType::relay}};
    EXPECT_EQ(state->pairingStatus(), relayed);
    EXPECT_EQ(pairingSuccessText(std::get<PairingStatus::success>(state->pairingStatus().value)),
              "Eve's phone paired successfully over the relay");
    // A direct path adds nothing to the text; only the relay is named.
    EXPECT_EQ(pairingSuccessText({"Bob's tablet", core::PathType::direct}),
              "Bob's tablet paired successfully");

    // A question still open at shutdown is declined, as pairing closing rather than the user's no.
    server->askToPair(7, key(7), "Bob's tablet");
    settle();
    state->shutdown();
    EXPECT_EQ(server->answers.back(), std::make_pair(std::uint64_t{7}, false));
    EXPECT_EQ(server->answerKinds.back(), std::make_pair(std::uint64_t{7}, PairingAnswer::closed));
}

// Without a pairing window (the headless host) the model asks whoever observes it.
TEST_F(HostModel, WithoutAWindowTheQuestionIsPublishedForTheHeadlessHost) {
    // Both flags are set before start(), which passes them to the model. With no window to open,
    // the pair request is what allows questions at all.
    hasPairingWindow = false;
    pairRequested = true;
    start();
    auto server = servers->last();
    // Cleared so that the property found below can only come from the question and not from the
    // start.
    published.clear();
    server->askToPair(9, protocol::PublicKey{9}, "Kiosk");
    settle();
    ASSERT_TRUE(state->pairingQuestion());
    EXPECT_NE(std::find(published.begin(), published.end(), HostProperty::pairingQuestion),
              published.end());
    state->answerPairing(true);
    EXPECT_EQ(server->answers.back(), std::make_pair(std::uint64_t{9}, true));
}

TEST_F(HostModel, APairingWhoseKeyCannotBeStoredIsShownAsFailedAndNotListed) {
    start();
    // Set after start(), so the host's own key is loaded as usual and only the saving of the
    // client's key fails.
    keys->failSave = true;
    const auto client =
        platform::crypto::x25519::publicKey(platform::crypto::x25519::generatePrivateKey());
    servers->last()->onPairing(client, "iPad");
    settle();
    const auto* failed = std::get_if<PairingStatus::failed>(&state->pairingStatus().value);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->message.find("disk full"), std::string::npos);
    // The model's list and the fake store behind it are both checked: a device whose key was not
    // saved could not be admitted, so it must appear in neither.
    EXPECT_TRUE(state->pairedDevices().empty());
    EXPECT_TRUE(devices->devices.empty());
}

TEST_F(HostModel, PairingIsArmedOnlyWhileThePairingWindowIsOpen) {
    start();
    auto server = servers->last();
    EXPECT_EQ(server->arms, 0);
    state->setPairingWindowOpen(true);
    EXPECT_EQ(server->arms, 1);
    // Repeating the same value must do nothing; a second arming would be counted by the fake.
    state->setPairingWindowOpen(true);
    EXPECT_EQ(server->arms, 1) << "an open window is armed once";
    state->setPairingWindowOpen(false);
    EXPECT_EQ(server->disarms, 1);

    // A window opened before the server exists arms the server it gets.
    servers->failuresLeft = 0;
    state->shutdown();
    start();
    state->setPairingWindowOpen(true);
    auto second = servers->last();
    EXPECT_EQ(second->arms, 1);
}

TEST_F(HostModel, AWindowOpenedBeforeTheServerStartsArmsItWhenItStarts) {
    keys->failLoad = true;
    start();
    EXPECT_FALSE(state->hasServer());
    // There is no server to arm yet, so the model has to remember the open window until it has
    // one.
    state->setPairingWindowOpen(true);
    keys->failLoad = false;
    // One poll period. The retry loads the key, starts the server and arms it, all within this
    // call.
    advance(3s);
    ASSERT_TRUE(servers->last());
    EXPECT_EQ(servers->last()->arms, 1);
}

TEST_F(HostModel, TheWindowsCodeExpiresBeforeTheServersArmingLapsesAndNewCodeRearms) {
    // The window is opened at every phase of the 3 s poll; the server's arming lapses ten
    // minutes after it was armed, so the model must have said so, and disarmed, by then.
    for (const auto phase : {0ms, 1000ms, 2999ms}) {
        SCOPED_TRACE(phase.count());
        start();
        auto server = servers->last();
        // Shifts the opening against the poll. With 1000 ms the polls fall at 600 s and 603 s
        // while the arming lapses at 601 s, so an expiry that waited for the first poll after the
        // ten minutes would come 2 s late.
        advance(phase);
        state->setPairingWindowOpen(true);
        ASSERT_EQ(server->arms, 1);
        const auto armedAt = clock->now();
        advance(9min);
        EXPECT_FALSE(state->pairingExpired()) << "the code ended long before its time";
        EXPECT_EQ(server->disarms, 0);
        // Goes to the exact moment the arming lapses; one poll period more would let a late expiry
        // pass.
        clock->advanceTo(armedAt + 10min);
        settle();
        EXPECT_TRUE(state->pairingExpired()) << "the code outlived the server's arming";
        EXPECT_EQ(server->disarms, 1) << "an expired code is disarmed by the model itself";
        EXPECT_NE(std::find(published.begin(), published.end(), HostProperty::pairingExpired),
                  published.end());

        // "New Code" arms afresh and the new code lives its full time again.
        state->renewPairingCode();
        // The old code was disarmed on expiry, so renewing has to arm the server a second time,
        // even though the window stayed open throughout.
        EXPECT_EQ(server->arms, 2);
        EXPECT_FALSE(state->pairingExpired());
        advance(9min);
        EXPECT_FALSE(state->pairingExpired());
        // Nine minutes and one more since the renewal: the time is counted from the new arming,
        // not from when the window was first opened.
        advance(1min);
        EXPECT_TRUE(state->pairingExpired());

        // Closing and opening the window again also gives a fresh code.
        state->setPairingWindowOpen(false);
        // The expiry belongs to the code that was shown, so closing the window clears it and the
        // next opening starts clean.
        EXPECT_FALSE(state->pairingExpired());
        state->setPairingWindowOpen(true);
        EXPECT_EQ(server->arms, 3);
        EXPECT_FALSE(state->pairingExpired());

        state->shutdown();
        state.reset();
        // start() does not empty the list, so an expiry published in this pass would otherwise
        // satisfy the check in the next one.
        published.clear();
    }
}

TEST_F(HostModel, AHostWithoutAScreenPrintsTheBannerAndArmsOnlyWithThePairFlag) {
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        // With no screen in the list the model falls back to one 1920 by 1080 display, marked as
        // such, so that the server still has something to offer.
        screens->list.clear();
        pairRequested = flag;
        banner->emitted.clear();
        start();
        auto server = servers->last();
        ASSERT_EQ(server->displays.size(), 1u);
        EXPECT_EQ(server->displays[0].id, 42u);
        EXPECT_EQ(server->displays[0].pixelSize.width, 1920);
        EXPECT_EQ(server->displays[0].pixelSize.height, 1080);
        EXPECT_TRUE(server->displays[0].isHeadlessFallback);
        EXPECT_EQ(server->displays[0].name, "Display");
        // The banner appears in both passes. The flag decides only whether pairing is armed, not
        // whether phrase and fingerprint are printed.
        ASSERT_EQ(banner->emitted.size(), 1u);
        EXPECT_EQ(banner->emitted[0].first, *state->pairingPhrase());
        EXPECT_EQ(banner->emitted[0].second, server->fp);
        EXPECT_EQ(server->arms, flag ? 1 : 0);
        state->shutdown();
    }
}

// A host that runs without windows on a display (a virtual one, or a service on a desktop) has
// a screen, but nobody can open the pairing window there.
TEST_F(HostModel, PairingArmedWithoutAWindowPrintsTheBannerWhateverTheDisplay) {
    struct Case {
        bool window;
        bool flag;
        bool banner;
        int arms;
    };
    const Case cases[] = {
        {false, true, true, 1},    // headless on a display, started to pair
        {false, false, false, 0},  // headless on a display, pairing closed
        {true, true, false, 0},    // the tray: its own window arms pairing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "window=" << c.window << " flag=" << c.flag);
        // The fakes come with a screen. Without one the banner would be printed for that reason
        // alone and the rows would prove nothing.
        ASSERT_FALSE(screens->list.empty());
        hasPairingWindow = c.window;
        pairRequested = c.flag;
        banner->emitted.clear();
        start();
        auto server = servers->last();
        ASSERT_TRUE(server);
        EXPECT_EQ(server->arms, c.arms);
        if (c.arms) {
            // Ten minutes on, the one pairing this start allowed lapses, and the log says so.
            core::log::CaptureSink sink;
            // Nine minutes and then one more bracket the ten-minute limit: still armed after the
            // first step, disarmed after the second.
            advance(9min);
            EXPECT_EQ(server->disarms, 0);
            EXPECT_FALSE(sink.contains("pairing closed"));
            advance(1min);
            EXPECT_EQ(server->disarms, 1);
            EXPECT_TRUE(
                sink.contains("[HostState] pairing closed: no device paired within 10 "
                              "minutes; start the host with --pair again to pair a device"));
            // Many more polls pass here, and neither the disarm nor its log line may be repeated
            // by them.
            advance(10min);
            EXPECT_EQ(server->disarms, 1);
            EXPECT_EQ(sink.count("pairing closed"), 1u) << "said once";
        }
        if (c.banner) {
            ASSERT_EQ(banner->emitted.size(), 1u);
            EXPECT_EQ(banner->emitted[0].first, *state->pairingPhrase());
            EXPECT_EQ(banner->emitted[0].second, server->fp);
        } else {
            EXPECT_TRUE(banner->emitted.empty());
        }
        state->shutdown();
    }
}

TEST_F(HostModel, AResolutionChangeKeepsTheDisplaysChoicesAndAnIdlePollPublishesNothing) {
    screens->list = {{1u, "Left", 1280, 720, 1.0}, {2u, "Right", 1440, 900, 2.0}};
    start();
    ASSERT_EQ(state->displays().size(), 2u);
    // 1440 points at a scale of 2.0 make 2880 pixels; the model lists pixels, not points.
    EXPECT_EQ(state->displays()[1].pixelWidth, 2880);
    state->setDisplayEnabled(2, false);
    state->setDisplayTargetFPS(2, 30);
    // Cleared after the two choices, so that whatever the idle poll publishes stands alone.
    published.clear();
    advance(3s);
    EXPECT_TRUE(published.empty()) << "an idle poll cycle publishes no change";

    // In one step display 1 disappears, display 2 gets a new name and size, and display 3 is
    // added.
    screens->list = {{2u, "Renamed", 1920, 1080, 1.0}, {3u, "New", 800, 600, 1.0}};
    advance(3s);
    ASSERT_EQ(state->displays().size(), 2u);
    // Matched by id 2: the size follows the screen, while the first name, the disabled state and
    // the 30 frames per second are kept.
    const LocalDisplayInfo kept{2, "Right", 1920, 1080, false, 30};
    EXPECT_EQ(state->displays()[0], kept);
    // A display not seen before starts enabled and at 60 frames per second.
    const LocalDisplayInfo fresh{3, "New", 800, 600, true, 60};
    EXPECT_EQ(state->displays()[1], fresh);
    // Three differences found by the same poll are published as one change.
    EXPECT_EQ(std::count(published.begin(), published.end(), HostProperty::displays), 1);
}

TEST_F(HostModel, AFailedStartIsRetriedByThePollAndLoggedOnce) {
    core::log::CaptureSink sink;
    // The tries at 0, 3 and 6 s fail and the one at 9 s succeeds. The fake lists servers that
    // failed to start as well, hence three made before the success and four after it.
    servers->failuresLeft = 3;
    start();
    EXPECT_FALSE(state->hasServer());
    // Opened while no server runs; the server that finally starts has to be armed for it, and only
    // once in spite of the failed ones before.
    state->setPairingWindowOpen(true);
    advance(3s);
    advance(3s);
    EXPECT_EQ(servers->made.size(), 3u) << "each poll cycle without a server tries again";
    EXPECT_EQ(sink.count("[HostState] the server could not start: address in use"), 1u);
    // Already known without a running server, because the phrase comes from the key and the key
    // was loaded.
    const auto phrase = state->pairingPhrase();
    advance(3s);
    ASSERT_TRUE(state->hasServer());
    EXPECT_TRUE(servers->last()->started);
    EXPECT_EQ(state->pairingPhrase(), phrase) << "the same key gives the same phrase";
    EXPECT_TRUE(state->pairingStatus().isWaiting());
    EXPECT_EQ(servers->last()->arms, 1);
    advance(3s);
    EXPECT_EQ(servers->made.size(), 4u) << "a running server is not replaced";
}

TEST_F(HostModel, WithoutAServerTheStatusSaysTheHostIsNotRunningAndWhyUntilOneStarts) {
    struct Case {
        const char* name;
        bool keyFails;
        const char* status;
    };
    for (const Case& c : {Case{"key store", true, "Not running: the host key cannot be loaded"},
                          Case{"start", false, "Not running: the server could not start"}}) {
        SCOPED_TRACE(c.name);
        keys->failLoad = c.keyFails;
        // Each case breaks one step only: either the key cannot be loaded, or it can and the first
        // server fails to start.
        servers->failuresLeft = c.keyFails ? 0 : 1;
        published.clear();
        core::log::CaptureSink log;
        start();
        ASSERT_FALSE(state->hasServer());
        EXPECT_EQ(state->statusText(), c.status) << "not \"Waiting for connections\"";
        EXPECT_TRUE(log.contains(c.keyFails ? "key folder unreadable" : "address in use"))
            << "the log carries the cause the menu leaves out";
        EXPECT_EQ(state->menuBarSystemImage(), "exclamationmark.triangle");
        // The reason is published once, although the model starts out without a server and then
        // fails to get one.
        EXPECT_EQ(std::count(published.begin(), published.end(), HostProperty::notRunningReason),
                  1);
        const auto menu = buildMenu(*state);
        // The menu has to carry the same text as the status, marked as a warning; its position in
        // the menu does not matter here.
        EXPECT_TRUE(std::any_of(menu.begin(), menu.end(), [&](const MenuItem& i) {
            return i.text == c.status && i.style == MenuItem::Style::warning;
        }));

        keys->failLoad = false;
        // With the cause gone, the next poll starts a server, and the reason, the text and the
        // symbol must all go back to normal together.
        advance(3s);
        ASSERT_TRUE(state->hasServer());
        EXPECT_FALSE(state->notRunningReason());
        EXPECT_EQ(state->statusText(), "Waiting for connections");
        EXPECT_EQ(state->menuBarSystemImage(), "display");
        state->shutdown();
    }
}

TEST_F(HostModel, RelayStatusFollowsTheCurrentServerOnly) {
    servers->failuresLeft = 1;
    start();
    // The fake keeps the server that failed to start, so the test can still send a report through
    // the observer registered on it.
    const auto failed = servers->last();
    ASSERT_TRUE(failed->onRelayStatus) << "the observer is registered before start";
    advance(3s);
    const auto running = servers->last();
    ASSERT_NE(running, failed);
    EXPECT_EQ(state->relayStatus(), RelayRegistrationStatus::notConfigured());

    // Reports arrive on any thread and reach the model through its main thread.
    running->onRelayStatus(RelayRegistrationStatus::registered(running->fp));
    // Not settled yet, so the report is still queued and the old status has to stand.
    EXPECT_EQ(state->relayStatus(), RelayRegistrationStatus::notConfigured());
    settle();
    EXPECT_EQ(state->relayStatus(), RelayRegistrationStatus::registered(running->fp));

    // A discarded server's late report changes nothing.
    failed->onRelayStatus(RelayRegistrationStatus::disconnected("Relay connection closed"));
    settle();
    EXPECT_EQ(state->relayStatus(), RelayRegistrationStatus::registered(running->fp));
}

TEST_F(HostModel, OneKeyLoadIsInFlightAtATime) {
    // The background never runs: a hanging key store.
    HostStateServices s = services();
    auto stuck = std::make_shared<ManualExecutor>();
    s.background = stuck;
    // Built without start(), because settle() would drain only the fixture's own background queue
    // and not this one.
    state = HostState::create(s);
    for (int i = 0; i < 5; ++i) {
        clock->advance(3s);
        main->drain();
    }
    // The load asked for at the beginning is still waiting after five polls, 15 s in all, and none
    // of them has added another.
    EXPECT_EQ(stuck->pending(), 1u);
    stuck->drain();
    settle();
    EXPECT_TRUE(state->hasServer());
    // The one load that was waiting is enough to bring the server up; the polls in between left no
    // second load behind.
    EXPECT_EQ(keys->loads.load(), 1);
}

TEST_F(HostModel, ABusyMainThreadHoldsAtMostOnePollTick) {
    start();
    int ticks = 0;
    auto timer = makeClockPollTimer(clock, io.get_executor(), main);
    // A second timer on the same main queue, beside the model's own, which is why two waiting
    // tasks are allowed below.
    timer->start(3s, [&] { ++ticks; });
    for (int i = 0; i < 100; ++i) clock->advance(3s);  // the main thread never runs meanwhile
    EXPECT_LE(main->pending(), 2u) << "the model's poll and this one, one tick each";
    main->drain();
    // 100 periods passed while the main thread was busy, yet they count as one tick: missed ticks
    // are merged and not made up for later.
    EXPECT_EQ(ticks, 1);
    timer->stop();
    clock->advance(3s);
    main->drain();
    EXPECT_EQ(ticks, 1) << "no tick after stop";
}

// A full disk while the key is made: every try fails the same way, though its text names another
// temporary file each time. The log says it once per cause, and the tries come ever less often
// (not every poll for ever); once the disk has room the host starts within one pause.
TEST_F(HostModel, AKeyStoreFailureIsLoggedOncePerCauseAndRetriedWithAGrowingPause) {
    int tries = 0;
    int error = ENOSPC;
    // The text changes with every try, so a log that compared whole messages would print each of
    // them. What stays the same is the error code.
    keys->loadFailure = [&] {
        throw std::system_error(
            error, std::generic_category(),
            "cannot write .com_nimbrel_host_static.key." + std::to_string(++tries) + ".tmp");
    };
    core::log::CaptureSink sink;
    start();
    // The try made by start() counts as second 0; the loop adds the second of each poll at which
    // the load count rose.
    std::vector<int> triedAt{0};
    for (int t = 3; t <= 180; t += 3) {
        const int before = keys->loads.load();
        advance(3s);
        if (keys->loads.load() != before) triedAt.push_back(t);
    }
    EXPECT_EQ(sink.count("cannot load or create the host key"), 1u) << "one line for one cause";
    EXPECT_FALSE(state->hasServer());
    ASSERT_GE(triedAt.size(), 4u);
    EXPECT_EQ(triedAt[1], 3) << "the first retry comes with the next poll";
    // Starts with the second gap, since each gap is compared with the one before it.
    for (std::size_t i = 2; i < triedAt.size(); ++i) {
        const int gap = triedAt[i] - triedAt[i - 1];
        EXPECT_GE(gap, triedAt[i - 1] - triedAt[i - 2]) << "the pause never shrinks";
        // A pause of up to 60 s can end just after a poll and then waits for the next, which adds
        // up to 3 s and makes 63.
        EXPECT_LE(gap, 63) << "nor grows beyond a minute";
    }
    // Polling for 180 s at 3 s gives 60 chances besides the first try, so a retry at every poll
    // would have made 61.
    EXPECT_LE(triedAt.size(), 9u) << "not every 3 s: tried at "
                                  << ::testing::PrintToString(triedAt);

    // Another cause is news; the same again is not.
    error = EACCES;
    // 135 s are more than twice the longest gap of 63 s, so the new error occurs at least twice
    // and a repeated line would show.
    for (int i = 0; i < 45; ++i) advance(3s);
    EXPECT_EQ(sink.count("cannot load or create the host key"), 2u);
    EXPECT_EQ(sink.count("Permission denied"), 1u);

    keys->loadFailure = nullptr;
    // 21 polls make 63 s, the longest gap allowed above, so a host that had reached its longest
    // pause still gets its try within the loop.
    for (int i = 0; i < 21 && !state->hasServer(); ++i) advance(3s);
    EXPECT_TRUE(state->hasServer()) << "within a minute of the store working again";
}

TEST_F(HostModel, TerminateEndsSessionsAndRefusesUntilResumed) {
    start();
    auto server = servers->last();
    server->onCount(+1);
    server->onCount(+1);
    settle();
    state->terminateAllSessions();
    // Empty without a settle(): the model clears its list itself and does not wait for the server
    // to report each end.
    EXPECT_TRUE(state->sessions().empty());
    EXPECT_EQ(server->accepting, std::vector<bool>{false});
    EXPECT_EQ(state->statusText(), "Stopped");
    // A real server still reports the end of a session after the list was cleared, so a surplus -1
    // has to be harmless.
    server->onCount(-1);
    settle();
    EXPECT_TRUE(state->sessions().empty()) << "a later end removes nothing";
    state->resumeAcceptingConnections();
    EXPECT_EQ(server->accepting, (std::vector<bool>{false, true}));
    EXPECT_EQ(state->statusText(), "Waiting for connections");
}

TEST_F(HostModel, RevokeEndsTheDevicesSessionsAndAFailedKeyDeletionKeepsTheEntry) {
    const auto now = std::chrono::system_clock::now();
    devices->devices = {{std::string(64, 'a'), "A", now}, {std::string(64, 'b'), "B", now}};
    start();
    auto server = servers->last();
    keys->failDelete = true;
    // The key is deleted first. If that fails the device could still connect, so neither its entry
    // is removed nor its sessions ended, and the error is kept for display.
    state->revoke(std::string(64, 'a'));
    EXPECT_EQ(state->pairedDevices().size(), 2u) << "the key still admits it: the entry stays";
    ASSERT_TRUE(state->revokeError());
    EXPECT_NE(state->revokeError()->find("permission denied"), std::string::npos);
    EXPECT_TRUE(server->endedFor.empty());

    keys->failDelete = false;
    // The fake now deletes keys again, so this succeeds, clears the earlier error and ends the
    // sessions of each device in the order of the list.
    state->revokeAll();
    EXPECT_TRUE(state->pairedDevices().empty());
    EXPECT_FALSE(state->revokeError());
    EXPECT_EQ(server->endedFor,
              (std::vector<std::string>{std::string(64, 'a'), std::string(64, 'b')}));
}

TEST_F(HostModel, LaunchIdentityIssues) {
    struct Case {
        const char* name;
        hostapp::HostIdentity::Kind kind;
        std::optional<std::string> stored;
        std::string current;
        bool grant;
        bool fromTerminal;
        std::string issueStart;  // empty: no issue
    };
    using K = hostapp::HostIdentity::Kind;
    // A changed requirement is an issue only while the grant is missing. A start from a terminal
    // without the grant is reported first, even if the requirement changed too, and with the grant
    // neither is reported.
    const Case cases[] = {
        {"first run, no grant", K::stableApp, std::nullopt, "req-1", false, false, ""},
        {"changed requirement, no grant", K::stableApp, "req-0", "req-1", false, false,
         "This copy is signed with a different identity"},
        {"changed requirement, grant", K::stableApp, "req-0", "req-1", true, false, ""},
        {"same requirement, no grant", K::stableApp, "req-1", "req-1", false, false, ""},
        {"terminal wins over requirement", K::stableApp, "req-0", "req-1", false, true,
         "This copy is signed correctly, but it was started from a Terminal"},
        {"terminal with the grant", K::stableApp, std::nullopt, "req-1", true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings outlast each pass, and each pass stores its own requirement, so the value
        // has to be set or removed anew for every row.
        if (c.stored)
            settings->setString(HostState::kLastDesignatedRequirementKey, *c.stored);
        else
            settings->remove(HostState::kLastDesignatedRequirementKey);
        identity->identity.kind = c.kind;
        identity->identity.designatedRequirement = c.current;
        identity->identity.launchedFromTerminal = c.fromTerminal;
        permissions->screen = c.grant;
        core::log::CaptureSink log;
        start();
        // One start-up line either way, in the terms of what this host checks.
        EXPECT_EQ(log.count("[QuorrelHost] launch identity OK"), c.issueStart.empty() ? 1u : 0u);
        EXPECT_EQ(log.count("[QuorrelHost] \u26a0\ufe0f launch problem: "),
                  c.issueStart.empty() ? 0u : 1u);
        for (const auto& line : log.lines())
            for (const char* foreign : {"macOS", "TCC", "System Settings", "grant"})
                EXPECT_EQ(line.find(foreign), std::string::npos) << line;
        if (c.issueStart.empty())
            EXPECT_FALSE(state->identityIssue());
        else {
            ASSERT_TRUE(state->identityIssue());
            // rfind with position 0 can match only at the beginning, so this tests for a prefix.
            EXPECT_EQ(state->identityIssue()->rfind(c.issueStart, 0), 0u)
                << *state->identityIssue();
            for (const char* foreign : {"macOS", "TCC", "System Settings"})
                EXPECT_EQ(state->identityIssue()->find(foreign), std::string::npos)
                    << *state->identityIssue();
        }
        // Stored even when a problem was reported, so the next start compares against this copy
        // and no longer against the one before it.
        EXPECT_EQ(settings->string(HostState::kLastDesignatedRequirementKey), c.current)
            << "the requirement is always stored";
        state->shutdown();
    }
}

TEST_F(HostModel, SettingsAreReadAtStartAndStoredOnChange) {
    settings->setBoolean(HostState::kCaptureSystemAudioKey, true);
    start();
    EXPECT_TRUE(state->captureSystemAudio());
    EXPECT_EQ(state->fileTransferDestination(), fs::path("/home/u/Downloads"));
    state->setCaptureSystemAudio(false);
    EXPECT_EQ(settings->boolean(HostState::kCaptureSystemAudioKey), false);
    state->setFileTransferDestination("/srv/in box");
    EXPECT_EQ(settings->string(HostState::kFileTransferDestinationKey), "/srv/in box");
    state->shutdown();
    // A new model on the same settings: the folder and the audio choice can have reached it only
    // through what the first one stored.
    start();
    EXPECT_EQ(state->fileTransferDestination(), fs::path("/srv/in box"));
    EXPECT_FALSE(state->captureSystemAudio());
}

TEST_F(HostModel, LaunchAgentOutcomesAndThePollSeeingTheEntry) {
    start();
    loginAgent->failWith = "Cannot install at login: ad hoc";
    state->installLaunchAgent();
    // A failed installation must leave the state at not installed and keep the message for
    // display; the next success clears it.
    EXPECT_FALSE(state->launchAgentInstalled());
    EXPECT_EQ(state->launchAgentError(), "Cannot install at login: ad hoc");
    loginAgent->failWith.reset();
    state->installLaunchAgent();
    EXPECT_TRUE(state->launchAgentInstalled());
    EXPECT_FALSE(state->launchAgentError());
    // Changed behind the model's back, so only the poll can notice it.
    loginAgent->installed = false;  // removed by hand
    advance(3s);
    EXPECT_FALSE(state->launchAgentInstalled());
}

TEST_F(HostModel, GrantAccessProbesAgainAndShowsTheHelpForAMissingGrant) {
    permissions->access = false;
    start();
    permissions->helpText = "The X server does not offer the XTEST extension";
    state->requestAccess(Permission::accessibility);
    auto setup = buildSetup(*state);
    EXPECT_EQ(setup.accessibility.help, permissions->helpText);
    // Help belongs to the permission that was asked for; the other one's entry stays without any.
    EXPECT_FALSE(setup.screenRecording.help);
    permissions->access = true;
    // Takes effect without a settle() or a poll, so the request itself has to probe again and drop
    // the help.
    state->requestAccess(Permission::accessibility);
    EXPECT_TRUE(state->accessibilityGranted());
    EXPECT_FALSE(buildSetup(*state).accessibility.help);
}

TEST_F(HostModel, ShutdownStopsTheServerAndThePoll) {
    start();
    auto server = servers->last();
    state->shutdown();
    EXPECT_TRUE(server->stopped);
    EXPECT_TRUE(servers->shutDown);
    EXPECT_FALSE(state->hasServer());
    const auto made = servers->made.size();
    // Three poll periods. A poll still running would find no server and make a new one, which the
    // count would show.
    advance(9s);
    EXPECT_EQ(servers->made.size(), made);
}

TEST_F(HostModel, ObserversSeeTheStoredValue) {
    start();
    bool seen = false;
    state->observe([&](HostProperty p) {
        // Reads the model from inside the notification. The flag becomes true only if the new
        // value was stored before the observers were told.
        if (p == HostProperty::isAccepting) seen = !state->isAccepting();
    });
    state->terminateAllSessions();
    EXPECT_TRUE(seen);
}

TEST_F(HostModel, DiagnosticsText) {
    permissions->screen = false;
    start();
    // Compared as a whole, so the order of the lines, their indentation and the empty line before
    // the last one all count.
    const std::string expected =
        "Quorrel Host launch identity\n  " + identity->identity.summary() +
        "\n  designated requirement: identifier com.nimbrel.host and team TEAM"
        "\n  NSScreenCaptureUsageDescription: true\n  NSAccessibilityUsageDescription: true"
        "\n  screen readable (X server preflight): false\n  input injection (XTEST): true\n"
        "\nFix: run the copy at /opt/NimbrelHost.app";
    EXPECT_EQ(state->diagnostics(), expected);
}

TEST_F(HostModel, MenuEntriesFollowTheModel) {
    identity->identity.kind = hostapp::HostIdentity::Kind::adHocApp;
    permissions->screen = false;
    const auto now = std::chrono::system_clock::now();
    // "Old" was stored with a right-to-left override in it, before labels were cleaned.
    devices->devices = {{std::string(64, 'a'), "O\xe2\x80\xaeld", now - 1h},
                        {std::string(64, 'b'), "New", now},
                        {std::string(64, 'c'), "Same", now}};
    start();
    auto menu = buildMenu(*state);
    ASSERT_GE(menu.size(), 3u);
    EXPECT_EQ(menu[0].text, "Permission prompts will repeat\u2026");
    EXPECT_EQ(menu[2].text, "Permission setup can't persist");
    EXPECT_EQ(menu[2].style, MenuItem::Style::warning);
    for (const auto& m : menu) EXPECT_NE(m.text, "Setup Required\u2026");
    auto paired = std::find_if(menu.begin(), menu.end(),
                               [](const MenuItem& m) { return m.text == "Paired Clients (3)"; });
    ASSERT_NE(paired, menu.end());
    // Three devices, one entry after them, and the one that revokes all at index 4.
    ASSERT_EQ(paired->children.size(), 5u);
    // Newest first: the second and third devices share a time and keep their stored order, and the
    // first, an hour older, comes last.
    EXPECT_EQ(paired->children[0].text.rfind("New \u2014 ", 0), 0u);
    EXPECT_EQ(paired->children[1].text.rfind("Same \u2014 ", 0), 0u)
        << "equal times keep their order";
    // The three bytes of the override character become a single question mark, so a stored label
    // cannot reverse the text of the menu.
    EXPECT_EQ(paired->children[2].text.rfind("O?ld \u2014 ", 0), 0u);
    EXPECT_EQ(paired->children[0].children[0].text, std::string(16, 'b') + "\u2026");
    EXPECT_EQ(paired->children[4].text, "Revoke All (3)");
    auto displays = std::find_if(menu.begin(), menu.end(),
                                 [](const MenuItem& m) { return m.text == "Displays"; });
    ASSERT_NE(displays, menu.end());
    EXPECT_EQ(displays->children[0].text, "Main  1280\u00d7720");
    // A choice addressed to a display that is gone changes nothing.
    EXPECT_EQ(perform(*state, {MenuAction::Kind::setDisplayFPS, 99, 30, {}}), MenuAction{});
    EXPECT_EQ(state->displays()[0].targetFPS, 60);
    // Quitting is handed back to the caller to carry out, whereas the display choice above is
    // dealt with here and returns an empty action.
    EXPECT_EQ(perform(*state, {MenuAction::Kind::quit, 0, 0, {}}).kind, MenuAction::Kind::quit);
}

}  // namespace
