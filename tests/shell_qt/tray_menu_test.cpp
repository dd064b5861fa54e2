// The tray menu as Qt draws it from the model: entries, their states and what choosing them does.
#include <signal.h>

#include <QSignalSpy>
#include <QStyle>
#include <QTimer>

#include "qt_fixture.hpp"
#include "shell/qt/quit_signals.hpp"
#include "shell/qt/tray_app.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::shellqttest;
using nimbrel::shell::qt::TrayApp;

// Runs the tray on top of the faked model. A test sets up its fakes, calls start() to build the
// model, then makeTray(), which hands the tray that same model and settings. The fakes come first
// because start() already loads the key and starts the server.
class TrayMenu : public ViewFixture {
  protected:
    void SetUp() override {
        ViewFixture::SetUp();
        // The first-launch flag is stored beforehand, so a tray that is started does not open the
        // setup window by itself. The first-launch test removes the flag again for its own cases.
        settings->setBoolean(TrayApp::kOnboardingAutoShownKey, true);
    }
    void TearDown() override {
        // The tray goes before the model it was built on; the base class then shuts the model down
        // and drains what is still queued.
        tray.reset();
        ViewFixture::TearDown();
    }
    void makeTray() {
        TrayApp::Options options;
        // Stands in for the folder dialog: it notes the folder the dialog would open at and
        // returns chosenFolder, where an empty value means the user cancelled. The lambda refers
        // to the fixture, which outlives the tray because TearDown() resets the tray first.
        options.chooseFolder = [this](const std::filesystem::path& from) {
            folderDialogOpenedAt = from;
            return chosenFolder;
        };
        // Quitting is only counted, so the process that runs the tests goes on.
        options.quit = [this] { ++quits; };
        tray = std::make_unique<TrayApp>(state, settings, options);
    }
    // Picks an entry the way a user would: it must exist and be enabled, as trigger() does nothing
    // on a disabled action. Settling afterwards runs the queued work, so the caller can check the
    // outcome at once. A failed ASSERT leaves only this helper; the calling test continues.
    void choose(QMenu& menu, const QString& text) {
        QAction* a = find(menu, text);
        ASSERT_TRUE(a) << text.toStdString();
        ASSERT_TRUE(a->isEnabled()) << text.toStdString();
        a->trigger();
        settle();
    }
    // Needs makeTray() first, since it goes through the tray pointer.
    QMenu& menu() { return tray->menu(); }

    std::unique_ptr<TrayApp> tray;
    std::optional<std::filesystem::path> chosenFolder;
    std::filesystem::path folderDialogOpenedAt;
    int quits = 0;
};

// The mean colour of an entry's icon, over its opaque pixels: how its tone shows in a menu that
// cannot colour text.
QColor iconTone(const QAction* a) {
    const QImage img = a->icon().pixmap(24, 24).toImage().convertToFormat(QImage::Format_ARGB32);
    long r = 0, g = 0, b = 0, n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // Soft edge pixels would pull the mean away from the drawn colour, so an alpha of 199
            // is left out and 200 counts.
            if (c.alpha() < 200) continue;
            r += c.red(), g += c.green(), b += c.blue(), ++n;
        }
    // An icon without opaque pixels, or no icon, gives an invalid colour instead of a division by
    // zero; the tone checks test isValid() for that. The mean is cut to a whole number: reds of
    // 201 and 202 sum to 403 and give 201.
    return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
}

// Takes one model through three stages: idle, without the screen grant, and with a client. Only
// the fakes change between the stages, so each new text has to come through the model.
TEST_F(TrayMenu, TopOfTheMenuFollowsIdentityGrantAndSessions) {
    start();
    makeTray();
    // All well: status line first, no warning, no terminate or resume.
    auto t = texts(menu());
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], "Waiting for connections");
    EXPECT_FALSE(find(menu(), "Waiting for connections")->isEnabled())
        << "the status line is no command";
    EXPECT_EQ(t[1], "Share System Audio");
    EXPECT_EQ(t[3], "No clients connected");
    EXPECT_FALSE(find(menu(), "Terminate All Sessions"));
    EXPECT_FALSE(find(menu(), "Resume Accepting Connections"));
    EXPECT_EQ(t.back(), "Quit Quorrel Host");
    EXPECT_EQ(tray->shownSymbol(), "display");

    // The grant goes away (seen by the poll): warning row on top, the symbol changes.
    permissions->screen = false;
    state->checkPermissions();
    settle();
    // texts() returns copies, so the list must be read again after each change. The warning adds
    // itself and a separator, which moves the status line from index 0 to index 2.
    t = texts(menu());
    EXPECT_EQ(t[0], "Setup Required\u2026");
    EXPECT_EQ(t[1], "-");
    EXPECT_EQ(t[2], "Setup required");
    EXPECT_EQ(tray->shownSymbol(), "exclamationmark.triangle");
    EXPECT_EQ(tray->trayIcon().toolTip().toStdString(), "Quorrel Host \u2014 Setup required");

    // One session from the server: its row, and terminate.
    permissions->screen = true;
    state->checkPermissions();
    // The grant is back before the session is counted. With the warning row and its separator
    // gone, the status line is at index 0 again and can show the count.
    servers->last()->onCount(+1);
    settle();
    EXPECT_TRUE(find(menu(), QString::fromUtf8("Client  LAN \u00b7 0 ms")));
    EXPECT_TRUE(find(menu(), "Terminate All Sessions"));
    EXPECT_EQ(texts(menu())[0], "1 client connected");
}

// Bounds are used instead of one exact colour because iconTone() returns a mean. A tone of (230,
// 120, 20) passes; (200, 40, 40), a red, fails because its green is not above 80.
bool isWarningOrange(const QColor& tone) {
    return tone.isValid() && tone.red() > 180 && tone.green() > 80 && tone.green() < 160 &&
           tone.blue() < 60;
}

// Warnings are drawn in the warning colour and enabled-looking (a disabled row is greyed out,
// triangle and all), and the reason the host is not running fits a menu: the log has the rest.
TEST_F(TrayMenu, WarningRowsAreOrangeEnabledAndShort) {
    // Both faults are set before start(), because the key is loaded while start() settles. They
    // show up in different places: the missing grant in the top row, the key failure in the status
    // line.
    permissions->screen = false;
    keys->failLoad = true;
    start();
    makeTray();
    const auto t = texts(menu());
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], "Setup Required\u2026");
    EXPECT_EQ(t[2], "Not running: the host key cannot be loaded");
    // Row 1 is the separator between the warning and the status line, so only rows 0 and 2 carry a
    // tone.
    for (int row : {0, 2}) {
        SCOPED_TRACE(t[row]);
        const QAction* a = menu().actions()[row];
        EXPECT_TRUE(a->isEnabled());
        EXPECT_TRUE(isWarningOrange(iconTone(a))) << iconTone(a).name().toStdString();
    }
    // The menu is never shown here, so the style is applied by hand before the size hint is read.
    menu().ensurePolished();
    EXPECT_LT(menu().sizeHint().width(), 480) << "a reason of a few words";
    EXPECT_EQ(tray->trayIcon().toolTip().toStdString(),
              "Quorrel Host \u2014 Not running: the host key cannot be loaded");
}

TEST_F(TrayMenu, TerminateAndResumeGoThroughTheModelToTheServer) {
    start();
    makeTray();
    // Each call reports one more session, so two are open when Terminate is chosen and one choice
    // has to end both.
    servers->last()->onCount(+1);
    servers->last()->onCount(+1);
    settle();
    choose(menu(), "Terminate All Sessions");
    EXPECT_TRUE(state->sessions().empty());
    EXPECT_EQ(texts(menu())[0], "Stopped");
    EXPECT_TRUE(find(menu(), "No clients connected"));
    // `accepting` collects what the server was told, newest last. It must hold something before
    // back() is read. Terminate leaves false there: it ends the sessions and also turns new
    // clients away until Resume leaves true.
    ASSERT_FALSE(servers->last()->accepting.empty());
    EXPECT_FALSE(servers->last()->accepting.back());
    choose(menu(), "Resume Accepting Connections");
    EXPECT_EQ(texts(menu())[0], "Waiting for connections");
    EXPECT_FALSE(find(menu(), "Resume Accepting Connections"));
    EXPECT_TRUE(servers->last()->accepting.back());
}

TEST_F(TrayMenu, TogglesAndPickerShowAndWriteTheirValues) {
    // The size is in points with a scale of 2.0, and the menu shows pixels: 1280 x 2 = 2560 and
    // 720 x 2 = 1440, hence "2560×1440" in the entry's text.
    screens->list = {{3u, "Studio & Co", 1280, 720, 2.0}};
    start();
    makeTray();
    QAction* audio = find(menu(), "Share System Audio");
    ASSERT_TRUE(audio && audio->isCheckable());
    EXPECT_FALSE(audio->isChecked());
    choose(menu(), "Share System Audio");
    EXPECT_TRUE(state->captureSystemAudio());
    EXPECT_TRUE(find(menu(), "Share System Audio")->isChecked());

    QMenu* displays = submenu(menu(), "Displays");
    ASSERT_TRUE(displays);
    // "&" in a name is doubled so that Qt shows it instead of taking it for a mnemonic.
    QMenu* display = submenu(*displays, QString::fromUtf8("Studio && Co  2560\u00d71440"));
    ASSERT_TRUE(display) << displays->actions().front()->text().toStdString();
    EXPECT_TRUE(find(*display, "Capture this Display")->isChecked());
    EXPECT_TRUE(find(*display, "60 fps")->isChecked());
    EXPECT_FALSE(find(*display, "30 fps")->isChecked());
    choose(*display, "30 fps");
    EXPECT_EQ(state->displays()[0].targetFPS, 30);
    // The submenu is looked up from the top again, so the check reads the menu as it stands after
    // the choice and does not rely on the earlier pointer.
    display =
        submenu(*submenu(menu(), "Displays"), QString::fromUtf8("Studio && Co  2560\u00d71440"));
    EXPECT_TRUE(find(*display, "30 fps")->isChecked());
    // The entry was ticked, so choosing it turns the capture of this display off.
    choose(*display, "Capture this Display");
    EXPECT_FALSE(state->displays()[0].enabled);
}

TEST_F(TrayMenu, PairedClientsRevokeAndLabelsShownAsTyped) {
    // The times are one minute apart and not in list order: the second device is newest, the first
    // is in the middle and the third is oldest. A menu that kept the list's order would fail the
    // "newest first" check.
    const auto t0 = std::chrono::system_clock::now();
    devices->devices = {{std::string(64, 'a'), "Ann's <b>pad</b> & more", t0},
                        {std::string(64, 'b'), "Bob", t0 + std::chrono::minutes(1)},
                        {std::string(64, 'c'), "Cy", t0 - std::chrono::minutes(1)}};
    // The key store holds a peer for the device revoked first, so its removal can be seen there as
    // well as in the model's list.
    keys->peers[std::string(64, 'b')] = {};
    start();
    makeTray();
    QMenu* paired = submenu(menu(), "Paired Clients (3)");
    ASSERT_TRUE(paired);
    auto t = texts(*paired);
    ASSERT_EQ(t.size(), 5u);
    // rfind(prefix, 0) == 0 means "starts with"; what follows the dash is not compared.
    EXPECT_EQ(t[0].rfind("Bob \u2014 ", 0), 0u) << "newest first";
    EXPECT_EQ(t[1].rfind("Ann's <b>pad</b> && more \u2014 ", 0), 0u) << t[1];
    EXPECT_EQ(t[3], "-");
    EXPECT_EQ(t[4], "Revoke All (3)");
    QMenu* bob = paired->actions()[0]->menu();
    ASSERT_TRUE(bob);
    // The 64-character key is cut to its first 16 characters and an ellipsis.
    EXPECT_EQ(texts(*bob)[0], std::string(16, 'b') + "\u2026");
    for (QAction* revoke : {find(*bob, "Revoke Access"), find(*paired, "Revoke All (3)")}) {
        const QColor tone = iconTone(revoke);
        EXPECT_TRUE(tone.isValid() && tone.red() > 150 && tone.green() < 90 && tone.blue() < 90)
            << revoke->text().toStdString() << " shows red: " << tone.name().toStdString();
    }
    choose(*bob, "Revoke Access");
    EXPECT_FALSE(keys->peers.count(std::string(64, 'b')));
    EXPECT_EQ(state->pairedDevices().size(), 2u);
    // The count is part of the title, so after one of three is revoked the submenu has to be found
    // under its new name.
    EXPECT_TRUE(submenu(menu(), "Paired Clients (2)"));
    choose(*submenu(menu(), "Paired Clients (2)"), "Revoke All (2)");
    EXPECT_TRUE(state->pairedDevices().empty());
    // With no device left the entry is gone altogether; it does not stay with a count of zero.
    for (const auto& text : texts(menu()))
        EXPECT_EQ(text.find("Paired Clients"), std::string::npos);
}

TEST_F(TrayMenu, ChangeFolderTakesTheChosenFolderAndCancelKeepsIt) {
    start();
    makeTray();
    QMenu* files = submenu(menu(), "File Transfer");
    ASSERT_TRUE(files);
    EXPECT_EQ(texts(*files)[0], "Saves to: Downloads");
    // No folder means the dialog was cancelled. The recorded start folder proves that it was
    // opened all the same, and the destination stays as it was.
    chosenFolder = std::nullopt;
    choose(*files, QString::fromUtf8("Change Folder\u2026"));
    EXPECT_EQ(folderDialogOpenedAt, "/home/u/Downloads") << "the dialog starts at the destination";
    EXPECT_EQ(state->fileTransferDestination(), "/home/u/Downloads");
    chosenFolder = folder / "Inbox";
    choose(*submenu(menu(), "File Transfer"), QString::fromUtf8("Change Folder\u2026"));
    EXPECT_EQ(state->fileTransferDestination(), folder / "Inbox");
    // Chosen once more only to see where the dialog starts: it must now be the new folder.
    // chosenFolder is unchanged, so the destination stays too.
    choose(*submenu(menu(), "File Transfer"), QString::fromUtf8("Change Folder\u2026"));
    EXPECT_EQ(folderDialogOpenedAt, folder / "Inbox");
    EXPECT_EQ(texts(*submenu(menu(), "File Transfer"))[0], "Saves to: Inbox");
    // The choice must also reach the settings, as the full path, while the menu shows just the
    // last part.
    EXPECT_EQ(settings->string(HostState::kFileTransferDestinationKey),
              (folder / "Inbox").string());
}

TEST_F(TrayMenu, WindowsOpenOnceAndComeForwardAgain) {
    start();
    makeTray();
    choose(menu(), QString::fromUtf8("Pair New Client\u2026"));
    auto* pairing = tray->pairingWindow();
    ASSERT_TRUE(pairing);
    EXPECT_TRUE(pairing->isVisible());
    EXPECT_EQ(pairing->windowTitle(), "Pair New Client");
    // Closing only hides the window. The tray keeps it, so the pointer stays good and the second
    // choice shows the same window again.
    pairing->close();
    choose(menu(), QString::fromUtf8("Pair New Client\u2026"));
    EXPECT_EQ(tray->pairingWindow(), pairing) << "one window per scene";
    EXPECT_TRUE(pairing->isVisible());

    choose(menu(), QString::fromUtf8("Open Setup\u2026"));
    auto* setup = tray->setupWindow();
    ASSERT_TRUE(setup);
    EXPECT_TRUE(setup->isVisible());
    EXPECT_EQ(setup->windowTitle(), "Quorrel Host Setup");
    tray->openSetup();
    EXPECT_EQ(tray->setupWindow(), setup);
}

TEST_F(TrayMenu, QuitShutsTheModelDownAndLeaves) {
    start();
    makeTray();
    // Taken before quitting, so that the check afterwards looks at the server that was running.
    auto server = servers->last();
    choose(menu(), "Quit Quorrel Host");
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(server->stopped);
}

TEST_F(TrayMenu, RelaunchWithoutACopyOpensSetup) {
    // This kind raises the identity issue. The fake is not given a copy to start, so choosing the
    // relaunch falls back to opening setup.
    identity->identity.kind = hostapp::HostIdentity::Kind::adHocApp;
    start();
    makeTray();
    ASSERT_TRUE(state->identityIssue());
    EXPECT_EQ(texts(menu())[0], "Permission prompts will repeat\u2026");
    // The status line under it is a warning: it shows in orange.
    for (int row : {0, 2}) {
        const QColor tone = iconTone(menu().actions()[row]);
        EXPECT_TRUE(isWarningOrange(tone))
            << texts(menu())[row] << ": " << tone.name().toStdString();
        EXPECT_TRUE(menu().actions()[row]->isEnabled()) << texts(menu())[row];
    }
    ASSERT_TRUE(find(menu(), "Relaunch Signed Copy"));
    choose(menu(), "Relaunch Signed Copy");
    ASSERT_TRUE(tray->setupWindow());
    EXPECT_TRUE(tray->setupWindow()->isVisible());
}

// The copy that takes over keeps a pairing the user opened and still waits for.
TEST_F(TrayMenu, RelaunchCarriesAnOpenPairingOver) {
    identity->identity.kind = hostapp::HostIdentity::Kind::adHocApp;
    identity->hasCopyToStart = true;
    start();
    makeTray();
    // The fake only records a relaunch and this process lives on, so two can be compared: the
    // first without a pairing window and without arguments, the second with the window open and
    // "--pair" passed along.
    choose(menu(), "Relaunch Signed Copy");
    choose(menu(), QString::fromUtf8("Pair New Client\u2026"));
    ASSERT_TRUE(state->pairingWindowOpen());
    choose(menu(), "Relaunch Signed Copy");
    ASSERT_EQ(identity->relaunches.size(), 2u);
    EXPECT_EQ(identity->relaunches[0], std::vector<std::string>{});
    EXPECT_EQ(identity->relaunches[1], std::vector<std::string>{"--pair"});
    EXPECT_FALSE(tray->setupWindow()) << "a copy was started: nothing to set up here";
}

// First launch: the flag is stored at once; setup opens only when incomplete.
TEST_F(TrayMenu, FirstLaunchOpensSetupOnceAndOnlyWhenIncomplete) {
    struct Case {
        bool flagStored, grant, issue, opens;
    };
    // Setup opens when the flag is not stored and something is missing, be it the screen grant or
    // a stable identity. The last row lacks the grant too, but its stored flag keeps setup closed.
    const Case cases[] = {
        {false, false, false, true},
        {false, true, false, false},
        {false, true, true, true},
        {true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flagStored << c.grant << c.issue);
        // SetUp() has stored the flag, and so has the round before, so each case starts by
        // removing it.
        settings->remove(TrayApp::kOnboardingAutoShownKey);
        if (c.flagStored) settings->setBoolean(TrayApp::kOnboardingAutoShownKey, true);
        permissions->screen = c.grant;
        identity->identity.kind = c.issue ? hostapp::HostIdentity::Kind::adHocApp
                                          : hostapp::HostIdentity::Kind::stableApp;
        start();
        makeTray();
        tray->start();
        // Checked straight after start(), without settling: the decision and the stored flag are
        // both due within the call.
        EXPECT_EQ(tray->setupWindow() != nullptr, c.opens);
        EXPECT_EQ(settings->boolean(TrayApp::kOnboardingAutoShownKey), true);
        // Each case needs a model built under its own fakes, so the round ends with the same steps
        // in the same order as TearDown().
        tray.reset();
        state->shutdown();
        state.reset();
        settle();
    }
}

// Started to pair, the tray opens the pairing window, and the open window is what arms pairing;
// started without the flag, nothing opens and nothing is armed.
TEST_F(TrayMenu, StartedToPairOpensThePairingWindowWhichArmsPairing) {
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        start();
        // The server exists only once start() has settled, so it is fetched after that and before
        // the tray can arm it.
        auto server = servers->last();
        ASSERT_TRUE(server);
        TrayApp::Options options;
        options.openPairingAtStart = flag;
        tray = std::make_unique<TrayApp>(state, settings, options);
        tray->start();
        settle();
        EXPECT_EQ(tray->pairingWindow() != nullptr, flag);
        if (flag) {
            EXPECT_TRUE(tray->pairingWindow()->isVisible());
        }
        EXPECT_EQ(server->arms, flag ? 1 : 0);
        tray.reset();
        state->shutdown();
        state.reset();
        settle();
    }
}

// The offscreen platform has no system tray: the status window appears with the same menu.
TEST_F(TrayMenu, WithoutASystemTrayAStatusWindowCarriesTheMenu) {
    // A precondition: with a real system tray there would be no reason for the status window to
    // appear.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    start();
    TrayApp::Options options;
    options.trayGraceMilliseconds = 0;
    tray = std::make_unique<TrayApp>(state, settings, options);
    tray->start();
    // The window comes after a wait, even one of zero, and settle() returns as soon as the queues
    // are empty. A few more rounds give it time, and the limit of 20 keeps a window that never
    // comes from hanging the test.
    for (int i = 0; i < 20 && !tray->statusWindow(); ++i) settle();
    ASSERT_TRUE(tray->statusWindow());
    EXPECT_TRUE(tray->statusWindow()->isVisible());
    EXPECT_EQ(tray->statusWindow()->statusText(), "Waiting for connections");
    // The addresses are compared: the button must carry the tray's own menu, not a second one that
    // could differ.
    EXPECT_EQ(tray->statusWindow()->menuButton()->menu(), &tray->menu());
    {
        // The button's width holds its text and its menu arrow side by side.
        auto* button = tray->statusWindow()->menuButton();
        const int needed =
            button->fontMetrics().horizontalAdvance(button->text()) +
            button->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, button);
        EXPECT_GE(button->width(), needed);
    }
    // Closing it keeps it on screen (minimised): the host must stay visible and quittable.
    tray->statusWindow()->close();
    EXPECT_TRUE(tray->statusWindow()->isVisible());
    servers->last()->onCount(+1);
    settle();
    EXPECT_EQ(tray->statusWindow()->statusText(), "1 client connected");

    // SIGTERM ends the event loop although the status window refuses to close.
    nimbrel::shell::qt::QuitSignals signals([](int) { nimbrel::shell::qt::quitApplication(); });
    // A zero timer fires only once exec() is running, so the signal meets a live event loop.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    bool watchdog = false;
    // If the quit does not get through, this ends the loop after five seconds with code 1, so a
    // hang turns into a failed check.
    QTimer::singleShot(5000, [&] {
        watchdog = true;
        QApplication::exit(1);
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(watchdog);
}

}  // namespace
