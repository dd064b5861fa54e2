// The pairing and setup windows as drawn from the model, driven through its fakes.
#include <stdio.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <array>

#include "hostapp/lan_handshake.hpp"
#include "protocol/fingerprint.hpp"
#include "qt_fixture.hpp"
#include "shell/qt/pairing_window.hpp"
#include "shell/qt/setup_window.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::shellqttest;
using nimbrel::shell::qt::PairingWindow;
using nimbrel::shell::qt::SetupWindow;

// zbarimg's reading of a widget's pixels.
std::string decode(QWidget& w) {
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's picture.
    const std::string file = "/tmp/nimbrel-pairing-" + std::to_string(::getpid()) + ".png";
    w.grab().toImage().save(QString::fromStdString(file), "PNG");
    // Other symbol kinds are turned off and only QR codes are read; --raw prints the content
    // without a type prefix. Errors are discarded, so a missing tool or an unreadable code gives
    // an empty string, which then fails the caller's comparison with the link.
    FILE* pipe = ::popen(("zbarimg --quiet --raw -Sdisable -Sqrcode.enable -Sqrcode.binary '" +
                          file + "' 2>/dev/null")
                             .c_str(),
                         "r");
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while (pipe && (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    if (pipe) ::pclose(pipe);
    std::remove(file.c_str());
    // Only one newline at the end is dropped; the rest of the output is kept byte for byte.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

using PairingWindowTest = ViewFixture;

TEST_F(PairingWindowTest, PlaceholderUntilTheServerRunsThenTheCodeOfTheLinkAndThePhrase) {
    // The key load stays queued, so the window is built while there is no server yet. Settling
    // later must turn the placeholder into the code without the window being made again.
    start(/*settleKeyLoad=*/false);
    PairingWindow w(state);
    EXPECT_FALSE(w.showsCode()) << "no server yet: the placeholder";
    settle();  // the key loads, the server starts
    ASSERT_TRUE(state->pairingLink());
    EXPECT_TRUE(w.showsCode());
    // Reads the drawn pixels back, so what a phone would scan is compared with the model's link,
    // not just the text the window was given.
    EXPECT_EQ(decode(*w.codeView()), *state->pairingLink());
    EXPECT_NE(state->pairingLink()->find("&phrase="), std::string::npos);
    w.show();
    EXPECT_EQ(w.phraseText().toStdString(), *state->pairingPhrase());
    EXPECT_EQ(w.relayNote().toStdString(),
              "No relay configured \u2014 this code works on this network only");
    EXPECT_EQ(w.statusText().toStdString(), "Waiting for client\u2026");
    EXPECT_EQ(w.button()->text(), "Cancel");
}

TEST_F(PairingWindowTest, WithoutAServerItSaysWhyInsteadOfWaitingAndRecoversWhenOneStarts) {
    struct Case {
        const char* name;
        bool keyFails;
        const char* status;
    };
    // The two ways to end up without a server: the key cannot be loaded, or the key is fine and
    // the server's start fails. The window differs only in the reason it names.
    for (const Case& c : {Case{"key store", true,
                               "The host is not running: the host key cannot be loaded. Its log: "
                               "journalctl -t nimbrel"},
                          Case{"start", false,
                               "The host is not running: the server could not start. Its log: "
                               "journalctl -t nimbrel"}}) {
        SCOPED_TRACE(c.name);
        keys->failLoad = c.keyFails;
        // Just one start fails, so in the second case the next attempt succeeds without any
        // further change to the fake.
        servers->failuresLeft = c.keyFails ? 0 : 1;
        start();
        PairingWindow w(state);
        w.show();
        EXPECT_TRUE(w.showsNotRunning()) << "no busy placeholder: nothing is on its way";
        EXPECT_FALSE(w.showsCode());
        EXPECT_EQ(w.phraseText(), "") << "a phrase pairs nothing without a server";
        EXPECT_EQ(w.statusText().toStdString(), c.status);
        EXPECT_EQ(w.instructionText().toStdString(),
                  "There is no code to scan while the host is not running. Its log says why "
                  "(below); the code appears here by itself once the host runs.");

        keys->failLoad = false;
        // The next poll, once a failed key load's pause is over.
        clock->advance(HostState::kPollInterval);
        // The poll step, called by hand. The clock has to move first, or a model still pausing
        // after the failed key load would not try again. The window stays open throughout and must
        // recover by itself.
        state->startServerIfReady();
        settle();
        ASSERT_TRUE(state->hasServer());
        EXPECT_FALSE(w.showsNotRunning());
        EXPECT_TRUE(w.showsCode());
        EXPECT_EQ(w.phraseText().toStdString(), *state->pairingPhrase());
        EXPECT_EQ(w.statusText().toStdString(), "Waiting for client\u2026");
        // The next round builds a new model, so this one is shut down and its queues are emptied
        // first.
        w.close();
        state->shutdown();
        settle();
    }
}

TEST_F(PairingWindowTest, RelayHostIsNamedInTheNoteAndTheLink) {
    // Set before start(), so the first link made already contains the relay.
    relay->host = "relay.example.net";
    start();
    PairingWindow w(state);
    EXPECT_EQ(w.relayNote().toStdString(), "Relay relay.example.net included in this code");
    // The picture must hold the same link as the model, so the relay found in the link below is in
    // the scanned code as well.
    EXPECT_EQ(decode(*w.codeView()), *state->pairingLink());
    EXPECT_NE(state->pairingLink()->find("&relay=relay.example.net"), std::string::npos);
}

TEST_F(PairingWindowTest, OpenArmsPairingSuccessSwapsToDoneAndDoneResetsAndWithdraws) {
    start();
    auto server = servers->last();
    PairingWindow w(state);
    // Showing the window is enough to arm pairing; the checks follow without settling.
    w.show();
    EXPECT_TRUE(state->pairingWindowOpen());
    EXPECT_EQ(server->arms, 1) << "an open pairing window is the user's go-ahead";

    // A label is shown as typed, never as markup.
    server->onPairing(protocol::PublicKey{1}, "<b>Eve</b>'s phone");
    settle();
    EXPECT_EQ(w.statusText().toStdString(), "<b>Eve</b>'s phone paired successfully");
    EXPECT_EQ(w.button()->text(), "Done");

    // Done must do three things: hide the window, put the status back to waiting and withdraw the
    // code from the server.
    QTest::mouseClick(w.button(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(state->pairingStatus().isWaiting());
    EXPECT_FALSE(state->pairingWindowOpen());
    // At least one is asked for; how often the server is disarmed on the way is left open.
    EXPECT_GE(server->disarms, 1);
}

TEST_F(PairingWindowTest, AnExpiredCodeIsWithdrawnAndNewCodeShowsItAgain) {
    start();
    auto server = servers->last();
    PairingWindow w(state);
    w.show();
    settle();
    ASSERT_TRUE(w.showsCode());
    EXPECT_FALSE(w.renewButton()->isVisible());

    // The time moves by exactly the ten minutes a code is valid for, so the limit itself already
    // counts as expired. The clock is virtual and nothing waits.
    clock->advance(std::chrono::minutes(10));
    // Moving the clock changes nothing by itself; this poll step notices the expiry, disarms the
    // server and lets the window show it.
    state->checkPairingExpiry();
    settle();
    EXPECT_TRUE(w.showsExpired());
    EXPECT_FALSE(w.showsCode());
    EXPECT_TRUE(w.phraseText().isEmpty()) << "a disarmed service's phrase is not offered";
    EXPECT_EQ(w.statusText().toStdString(),
              "Pairing codes are valid for 10 minutes. Choose New Code to pair a client.");
    EXPECT_TRUE(w.renewButton()->isVisible());
    EXPECT_EQ(server->disarms, 1);

    // New Code arms the server a second time, so the count goes from 1 to 2, and code and phrase
    // are offered again.
    QTest::mouseClick(w.renewButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(server->arms, 2);
    EXPECT_TRUE(w.showsCode());
    EXPECT_EQ(w.phraseText().toStdString(), *state->pairingPhrase());
    EXPECT_EQ(w.statusText().toStdString(), "Waiting for client\u2026");
    EXPECT_FALSE(w.renewButton()->isVisible());
}

// A device that asks to pair is shown by its label (as plain text), the way it came and the
// start of its key; Allow and Deny answer the server, and only they are offered meanwhile.
TEST_F(PairingWindowTest, ADeviceAskingToPairIsShownWithAllowAndDeny) {
    start();
    auto server = servers->last();
    PairingWindow w(state);
    w.show();
    settle();
    EXPECT_TRUE(w.questionText().isEmpty());
    EXPECT_FALSE(w.allowButton()->isVisible());

    const protocol::PublicKey key{5};
    // Denied first and then allowed in the same window, which shows that a denial does not keep
    // the same device from asking again. Each question has its own number, 1 and then 2.
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow);
        const std::uint64_t id = allow ? 2 : 1;
        server->askToPair(id, key, "<b>Eve</b>'s phone", core::PathType::relay);
        settle();
        EXPECT_EQ(w.questionText().toStdString(),
                  "<b>Eve</b>'s phone wants to pair over the relay");
        // Only the first 16 characters of the key's fingerprint are shown, followed by an
        // ellipsis.
        EXPECT_EQ(w.questionKey().toStdString(),
                  "Device key " + nimbrel::protocol::makeFingerprint(key).substr(0, 16) + "\u2026");
        EXPECT_TRUE(w.allowButton()->isVisible());
        EXPECT_TRUE(w.denyButton()->isVisible());
        EXPECT_FALSE(w.button()->isVisible()) << "Allow or Deny, nothing else";
        QTest::mouseClick(allow ? w.allowButton() : w.denyButton(), Qt::LeftButton);
        settle();
        ASSERT_FALSE(server->answers.empty());
        // The answer must carry the number of its question as well as the choice, so that the
        // server can match the two.
        EXPECT_EQ(server->answers.back(), std::make_pair(id, allow));
        EXPECT_TRUE(w.questionText().isEmpty());
        EXPECT_FALSE(w.allowButton()->isVisible());
        EXPECT_TRUE(w.button()->isVisible());
    }
    // Allowing is only the answer; the pairing itself is reported by the server afterwards. No
    // path is passed here, so "over the relay" in the status has to come from the question that
    // was allowed.
    server->onPairing(key, "<b>Eve</b>'s phone");
    settle();
    EXPECT_EQ(w.statusText().toStdString(),
              "<b>Eve</b>'s phone paired successfully over the relay");
}

// After a pairing the window says so and stops offering the used code (the server admits nobody
// else with it) until the user opens it for another device; after a denial, or a device that
// gave up waiting, it says so and the code, which still admits the next device, stays.
TEST_F(PairingWindowTest, AfterAPairingOrADenialTheWindowSaysWhatHappened) {
    start();
    auto server = servers->last();
    PairingWindow w(state);
    w.show();
    settle();
    ASSERT_TRUE(w.showsCode());
    // A picture of the plain waiting state. Later pictures must differ from it, so a change that
    // exists only in the model and is not drawn would fail.
    const QImage waiting = w.grab().toImage();
    const std::string scan =
        "On the client app, tap Add Host and scan the QR code, or type the phrase below.";

    const protocol::PublicKey key{7};
    // The window goes through a denial, a device that gives up, a pairing and a renewal in turn.
    // Each step starts from what the one before left on screen, so the order matters.
    server->askToPair(1, key, "<b>Eve</b>'s phone");
    settle();
    QTest::mouseClick(w.denyButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(w.statusText().toStdString(),
              "You denied <b>Eve</b>'s phone. Another device can pair with this code.");
    EXPECT_TRUE(w.showsCode()) << "the code still admits the next device";
    EXPECT_EQ(w.phraseText().toStdString(), *state->pairingPhrase());
    EXPECT_EQ(w.instructionText().toStdString(), scan);
    EXPECT_NE(w.grab().toImage(), waiting) << "a denial leaves a trace";

    // The next device's question replaces the word about the last one; it gives up waiting.
    server->askToPair(2, key, "Tablet");
    settle();
    // The number names the question that is withdrawn, here the one still open. Nobody has
    // answered, so the status must speak of a device that stopped waiting and not of a denial.
    state->withdrawPairingQuestion(2);
    settle();
    EXPECT_EQ(w.statusText().toStdString(),
              "Tablet stopped waiting for an answer and was not paired. Another device can pair "
              "with this code.");
    EXPECT_TRUE(w.button()->isVisible());
    EXPECT_EQ(w.button()->text(), "Cancel");

    server->askToPair(3, key, "Kitchen tablet");
    settle();
    QTest::mouseClick(w.allowButton(), Qt::LeftButton);
    // Reported before the click has been settled, so the answer and the finished pairing are
    // worked off together; the window must end up on the paired state.
    server->onPairing(key, "Kitchen tablet");
    settle();
    EXPECT_TRUE(w.showsPaired());
    EXPECT_FALSE(w.showsCode()) << "the used code admits nobody: it is not offered";
    EXPECT_TRUE(w.phraseText().isEmpty());
    EXPECT_EQ(w.statusText().toStdString(), "Kitchen tablet paired successfully");
    EXPECT_EQ(w.instructionText().toStdString(),
              "This code has paired Kitchen tablet and pairs no other device. To pair another, "
              "choose Pair Another Device.");
    EXPECT_EQ(w.button()->text(), "Done");
    ASSERT_TRUE(w.renewButton()->isVisible());
    EXPECT_EQ(w.renewButton()->text(), "Pair Another Device");
    EXPECT_NE(w.grab().toImage(), waiting);

    // Another device, once the user asks for it: the same code, armed again.
    const int armsBefore = server->arms;
    QTest::mouseClick(w.renewButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(server->arms, armsBefore + 1);
    EXPECT_TRUE(w.showsCode());
    EXPECT_EQ(w.phraseText().toStdString(), *state->pairingPhrase());
    EXPECT_EQ(w.statusText().toStdString(), "Waiting for client\u2026");
    EXPECT_EQ(w.instructionText().toStdString(), scan);
    EXPECT_FALSE(w.renewButton()->isVisible());
    EXPECT_EQ(w.button()->text(), "Cancel");
}

// Every text of the window is shown whole, with its emphasis as formatting rather than
// characters, whatever the text size: each label's wrapped height (or its width when it does not
// wrap) fits its place, and its place lies inside the window.
TEST_F(PairingWindowTest, EveryTextIsWholeAtEachScale) {
    // The font belongs to the whole application and is put back at the end. Each scale is applied
    // to this original: with 10 points, a scale of 2.0 gives 20, not twice the size of the round
    // before.
    const QFont original = QApplication::font();
    relay->host = "relay-eu-west-3.nimbrel-customer.example.net";
    start();
    auto server = servers->last();
    enum class Shown { waiting, question, success, expired, denied };
    for (double scale : {1.0, 1.25, 1.5, 2.0}) {
        QFont f = original;
        f.setPointSizeF(original.pointSizeF() * scale);
        QApplication::setFont(f);
        for (Shown shown :
             {Shown::waiting, Shown::question, Shown::success, Shown::expired, Shown::denied}) {
            SCOPED_TRACE(::testing::Message() << "scale " << scale << ", state " << int(shown));
            // The waiting state runs without a relay, the others with a long host name, so both
            // forms of the note are measured. It is set before the window is built.
            relay->host =
                shown == Shown::waiting ? "" : "relay-eu-west-3.nimbrel-customer.example.net";
            // One model serves all 20 rounds, four scales with five states each, so the outcome of
            // the last round is cleared before a new window draws it.
            state->resetPairingStatus();
            PairingWindow w(state);
            w.show();
            settle();
            if (shown == Shown::question || shown == Shown::denied) {
                // The number is different in each round: a question at scale 1.25 gets 100 + 125 +
                // 1 = 226 and the denied state 100 + 125 + 4 = 229. The scales lie at least 25
                // apart and the states at most 4, so none is used twice.
                server->askToPair(100 + int(scale * 100) + int(shown), protocol::PublicKey{3},
                                  "Eve's very long device name that goes on",
                                  core::PathType::relay);
                settle();
            }
            // A denial needs a question to deny, so this state takes the step above first and then
            // answers it.
            if (shown == Shown::denied) {
                state->answerPairing(false);
                settle();
            }
            if (shown == Shown::success) {
                server->onPairing(protocol::PublicKey{4}, "Kitchen tablet");
                settle();
            }
            if (shown == Shown::expired) {
                clock->advance(std::chrono::minutes(10));
                state->checkPairingExpiry();
                settle();
            }
            // Sizes are measured below, so the texts are brought up to date and the pending layout
            // events handled first; otherwise the labels could still have their old places.
            w.refresh();
            QApplication::processEvents();
            const char* instruction =
                shown == Shown::success
                    ? "This code has paired Kitchen tablet and pairs no other device. To pair "
                      "another, choose Pair Another Device."
                : shown == Shown::expired
                    ? "This code has expired and pairs no device. Choose New Code, then scan it "
                      "or type its phrase on the client."
                    : "On the client app, tap Add Host and scan the QR code, or type the phrase "
                      "below.";
            // A question and a denial keep the scanning instruction, as the code is still valid in
            // both; only a used or expired code changes it.
            EXPECT_EQ(w.instructionText().toStdString(), instruction);
            int checked = 0;
            for (QLabel* l : w.findChildren<QLabel*>()) {
                // Asks whether the label would show within its window. Hidden labels have no place
                // to check, and empty ones have no text that could be cut off.
                if (!l->isVisibleTo(&w) || l->text().isEmpty()) continue;
                ++checked;
                SCOPED_TRACE(l->text().toStdString());
                EXPECT_FALSE(l->text().contains("**")) << "markup shows as characters";
                // A wrapping label may be narrower than its text but must be high enough at the
                // width it got: three lines of 20 pixels need 60, so a place 40 high fails. A
                // label that does not wrap must fit in both directions.
                if (l->wordWrap()) {
                    EXPECT_LE(l->heightForWidth(l->width()), l->height())
                        << "cut off at the bottom";
                } else {
                    EXPECT_LE(l->sizeHint().width(), l->width()) << "cut off at the side";
                    EXPECT_LE(l->sizeHint().height(), l->height());
                }
                // The label's position is relative to its parent, so it is mapped to the window
                // before being compared with the window's area.
                const QRect place(l->mapTo(&w, QPoint(0, 0)), l->size());
                EXPECT_TRUE(w.rect().contains(place)) << "outside the window";
            }
            // Without a lower bound the loop would also pass if it found no labels at all.
            EXPECT_GE(checked, 4);
            for (QPushButton* b : w.findChildren<QPushButton*>()) {
                if (!b->isVisibleTo(&w)) continue;
                EXPECT_LE(b->sizeHint().width(), b->width()) << b->text().toStdString();
            }
            // An open question would carry over into the next round's window, as both use the same
            // model.
            if (shown == Shown::question) state->answerPairing(false);
            w.close();
            settle();
        }
    }
    // The checks above are EXPECTs, which do not leave the test, so a failed one still lets the
    // font be put back for the tests that follow.
    QApplication::setFont(original);
}

TEST_F(PairingWindowTest, EscapeAloneDoesNotCloseControlEscapeCancels) {
    start();
    PairingWindow w(state);
    w.show();
    QApplication::setActiveWindow(&w);
    // The window has to be active before keys are sent, because shortcuts only work in an active
    // window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    // Plain Escape comes first, while the window is still open; with Control it must cancel and
    // also end the pairing in the model.
    QTest::keyClick(&w, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(w.isVisible());
    QTest::keyClick(&w, Qt::Key_Escape, Qt::ControlModifier);
    settle();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(state->pairingWindowOpen());
}

using SetupWindowTest = ViewFixture;

TEST_F(SetupWindowTest, AllDoneShowsGrantedInstalledAndNoHints) {
    // Set before the model is built. The grants are left as the fake gives them, so everything is
    // in place and each row must show its finished form and hide its button.
    loginAgent->installed = true;
    start();
    SetupWindow w(state);
    w.show();
    EXPECT_FALSE(w.banner()->isVisible());
    EXPECT_TRUE(w.screenRecordingRow().granted->isVisible());
    EXPECT_FALSE(w.screenRecordingRow().grant->isVisible());
    EXPECT_TRUE(w.accessibilityRow().granted->isVisible());
    EXPECT_TRUE(w.agentInstalled()->isVisible());
    EXPECT_TRUE(w.agentInstalledIcon()->isVisible()) << "Installed has its check mark, as Granted";
    EXPECT_TRUE(w.screenRecordingRow().grantedIcon->isVisible());
    EXPECT_FALSE(w.installButton()->isVisible());
    EXPECT_TRUE(w.uninstallButton()->isVisible());
    EXPECT_FALSE(w.finishHint()->isVisible());
    EXPECT_FALSE(w.agentError()->isVisible());
}

TEST_F(SetupWindowTest, RowsFollowTheModelAsGrantsAndTheLoginEntryChange) {
    permissions->screen = false;
    permissions->access = false;
    start();
    SetupWindow w(state);
    // isVisible() is true only for a child of a shown window, so show() must come before the
    // checks.
    w.show();
    EXPECT_TRUE(w.finishHint()->isVisible());
    EXPECT_TRUE(w.screenRecordingRow().grant->isVisible());

    // "Grant Access" while the grant is still missing shows why, as plain text.
    permissions->helpText = "The X server has no <i>XTEST</i> extension.";
    QTest::mouseClick(w.accessibilityRow().grant, Qt::LeftButton);
    EXPECT_TRUE(w.accessibilityRow().help->isVisible());
    EXPECT_EQ(w.accessibilityRow().help->text().toStdString(), permissions->helpText);
    EXPECT_EQ(w.accessibilityRow().help->textFormat(), Qt::PlainText);

    // The poll finds the screen grant: the row turns to Granted and the hint goes.
    permissions->screen = true;
    state->checkPermissions();
    EXPECT_TRUE(w.screenRecordingRow().granted->isVisible());
    EXPECT_FALSE(w.finishHint()->isVisible());

    // Install fails: the error line, as plain text; then it works: Installed and Uninstall.
    loginAgent->failWith = "cannot write ~/.config/autostart/<x>.desktop";
    // The failure has to show as soon as the click returns, with the reason unchanged after
    // "Error: ".
    QTest::mouseClick(w.installButton(), Qt::LeftButton);
    EXPECT_TRUE(w.agentError()->isVisible());
    EXPECT_EQ(w.agentError()->text().toStdString(), "Error: " + *loginAgent->failWith);
    // Clearing the failure lets the next click succeed, and that success must also remove the old
    // error line.
    loginAgent->failWith.reset();
    QTest::mouseClick(w.installButton(), Qt::LeftButton);
    EXPECT_FALSE(w.agentError()->isVisible());
    EXPECT_TRUE(w.agentInstalled()->isVisible());
    QTest::mouseClick(w.uninstallButton(), Qt::LeftButton);
    EXPECT_FALSE(loginAgent->installed);
    EXPECT_TRUE(w.installButton()->isVisible());
    EXPECT_FALSE(w.agentInstalledIcon()->isVisible());

    // The audio toggle writes the model's setting.
    w.audioToggle()->click();
    EXPECT_TRUE(state->captureSystemAudio());
}

TEST_F(SetupWindowTest, IdentityBannerWithBuildAdviceCopiesDiagnosticsAndReportsAFailedRelaunch) {
    identity->identity.kind = hostapp::HostIdentity::Kind::adHocApp;
    start();
    SetupWindow w(state);
    w.show();
    ASSERT_TRUE(state->identityIssue());
    EXPECT_TRUE(w.banner()->isVisible());
    EXPECT_EQ(w.bannerIssue()->text().toStdString(), *state->identityIssue());
    EXPECT_EQ(w.bannerIssue()->textFormat(), Qt::PlainText);
    // The fake has a signed copy: the relaunch line. Relaunching finds none to start.
    EXPECT_TRUE(w.relaunchButton()->isVisible());
    EXPECT_FALSE(w.buildAdvice()->isVisible());
    EXPECT_FALSE(w.relaunchFailed()->isVisible());
    QTest::mouseClick(w.relaunchButton(), Qt::LeftButton);
    EXPECT_TRUE(w.relaunchFailed()->isVisible());

    // The clipboard must hold the model's full diagnostics. The button's text is the only sign of
    // the copy, and it returns to its first wording after a while.
    QTest::mouseClick(w.copyButton(), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), state->diagnostics());
    EXPECT_EQ(w.copyButton()->text(), "Copied");
    // Runs the event loop until the button's timer has fired, for at most five seconds.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return w.copyButton()->text() == "Copy Diagnostics"; }, 5000));
}

TEST_F(SetupWindowTest, WithoutASignedCopyTheBuildAdviceShowsItsBackquotes) {
    // Like the usual fake, except that no signed copy is ever found, which makes the banner offer
    // build advice in place of the relaunch button.
    struct NoCopy : FakeIdentity {
        std::optional<std::filesystem::path> signedCopyURL(const hostapp::HostIdentity&) override {
            return std::nullopt;
        }
    };
    auto none = std::make_shared<NoCopy>();
    none->identity.kind = hostapp::HostIdentity::Kind::bareExecutable;
    // Swapped before start(), which builds the model from the fakes' services.
    identity = none;
    start();
    SetupWindow w(state);
    w.show();
    EXPECT_TRUE(w.banner()->isVisible());
    EXPECT_FALSE(w.relaunchButton()->isVisible());
    EXPECT_TRUE(w.buildAdvice()->isVisible());
    // The command must keep its backquotes as visible characters.
    EXPECT_NE(w.buildAdvice()->text().indexOf("`./scripts/build-app.sh release`"), -1);
}

// At the size it opens with, the setup window shows every row whole, down to "Launch at Login"
// and Done, whatever the text size and with every optional line shown (banner, help, error): no
// text is cut off and nothing lies below the visible part of the window.
TEST_F(SetupWindowTest, EveryRowIsWholeAtItsDefaultSizeAtEachScale) {
    const QFont original = QApplication::font();
    // Each of these settings brings out one optional line: the kind shows the banner, the help
    // text the line under accessibility, and the failure the error at the login entry.
    identity->identity.kind = hostapp::HostIdentity::Kind::adHocApp;
    permissions->screen = false;
    permissions->access = false;
    permissions->helpText =
        "The X server does not offer the XTEST extension, which Quorrel Host "
        "needs to inject keyboard and mouse events.";
    loginAgent->failWith = "cannot write ~/.config/autostart/com.nimbrel.host.desktop";
    start();
    // Both calls go to the model, once. Their results stay there, so each window built in the loop
    // shows the help and the error without a click.
    state->requestAccess(Permission::accessibility);
    state->installLaunchAgent();
    for (double scale : {1.0, 1.25, 1.5, 2.0}) {
        SCOPED_TRACE(::testing::Message() << "scale " << scale);
        QFont f = original;
        // Scaled from the original size and not from the last round's. The window is built
        // afterwards, so it picks its opening size with this font.
        f.setPointSizeF(original.pointSizeF() * scale);
        QApplication::setFont(f);
        SetupWindow w(state);
        w.show();
        settle();
        QApplication::processEvents();
        EXPECT_GE(w.width(), SetupWindow::kMinimumWidth);
        EXPECT_GE(w.height(), SetupWindow::kMinimumHeight);
        // The three optional lines must really be there, or the rest would measure an easier
        // layout than intended.
        ASSERT_TRUE(w.agentError()->isVisible());
        ASSERT_TRUE(w.accessibilityRow().help->isVisible());
        ASSERT_TRUE(w.banner()->isVisible());
        bool sawLaunchAtLogin = false;
        int checked = 0;
        for (QWidget* c : w.findChildren<QWidget*>()) {
            auto* label = qobject_cast<QLabel*>(c);
            auto* button = qobject_cast<QAbstractButton*>(c);
            // Only labels and buttons carry text; the casts give null for other widgets, which are
            // skipped, as are hidden ones.
            if ((!label && !button) || !c->isVisibleTo(&w)) continue;
            if (label && label->text().isEmpty()) continue;  // an icon
            ++checked;
            const std::string text = (label ? label->text() : button->text()).toStdString();
            SCOPED_TRACE(text);
            if (text == "Launch at Login") sawLaunchAtLogin = true;
            // For wrapped text the height at the given width decides; for other labels and for
            // buttons, the width does.
            if (label && label->wordWrap())
                EXPECT_LE(label->heightForWidth(label->width()), label->height())
                    << "cut off at the bottom";
            else
                EXPECT_LE(c->sizeHint().width(), c->width()) << "cut off at the side";
            const QRect place(c->mapTo(&w, QPoint(0, 0)), c->size());
            EXPECT_TRUE(w.rect().contains(place)) << "outside the visible window";
        }
        // Proves that the loop reached this row, so its place was checked too. The lower bound on
        // the count guards against a search that finds too little.
        EXPECT_TRUE(sawLaunchAtLogin);
        EXPECT_GE(checked, 20);
        const QRect done(w.doneButton()->mapTo(&w, QPoint(0, 0)), w.doneButton()->size());
        EXPECT_TRUE(w.rect().contains(done));
    }
    QApplication::setFont(original);
}

TEST_F(SetupWindowTest, ReturnIsDoneAndEscapeDoesNotClose) {
    start();
    SetupWindow w(state);
    w.show();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    // Escape is tried first because Return closes the window. The results are read without
    // settling, since the key events are delivered within the calls.
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_TRUE(w.isVisible());
    QTest::keyClick(&w, Qt::Key_Return);
    EXPECT_FALSE(w.isVisible());
}

}  // namespace
