// The tray icon on a real X server with a real system tray (trayer): it is embedded, and a left
// click on it, sent through XTEST like a user's, opens the host's menu.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <memory>

#include "shell/qt/tray_app.hpp"
#include "shell_qt/qt_fixture.hpp"
#include "support/service_process.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::shellqttest;
using nimbrel::shell::qt::TrayApp;

void click(int x, int y, std::uint8_t button) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), 0);
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

class TrayOnX11 : public ViewFixture {
  protected:
    void SetUp() override {
        ViewFixture::SetUp();
        settings->setBoolean(TrayApp::kOnboardingAutoShownKey, true);
    }
    void TearDown() override {
        tray.reset();
        ViewFixture::TearDown();
    }
    std::unique_ptr<TrayApp> tray;
};

TEST_F(TrayOnX11, IconIsEmbeddedAndALeftClickOpensTheMenu) {
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000))
        << "trayer did not take the system tray selection";
    start();
    TrayApp::Options options;
    options.trayGraceMilliseconds = 0;
    tray = std::make_unique<TrayApp>(state, settings, options);
    tray->start();
    QSystemTrayIcon& icon = tray->trayIcon();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return icon.isVisible() && icon.geometry().isValid() && icon.geometry().width() > 0;
        },
        10000));
    // Embedding moves the icon into the tray's window: wait until its place stops changing.
    QRect last;
    int steady = 0;
    for (int i = 0; i < 100 && steady < 5; ++i) {
        QTest::qWait(50);
        const QRect now = icon.geometry();
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    ASSERT_GE(steady, 5) << "the icon keeps moving";
    settle();
    EXPECT_FALSE(tray->statusWindow()) << "a tray exists: no status window";
    EXPECT_EQ(icon.toolTip().toStdString(), "Quorrel Host \u2014 Waiting for connections");

    const QPoint centre = icon.geometry().center();
    click(centre.x(), centre.y(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray->menu().isVisible(); }, 5000))
        << "the menu did not open on a left click at " << centre.x() << "," << centre.y();
    EXPECT_EQ(tray->menu().actions().front()->text(), "Waiting for connections");
    tray->menu().hide();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Test discovery only lists the tests: no X server for that.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // One X server and one tray host for the whole program: QApplication binds to one display.
    nimbrel::testing::XvfbServer xvfb;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_STYLE_OVERRIDE", "Fusion", 1);
    nimbrel::testing::ChildProcess trayer;
    trayer.start({"trayer", "--edge", "top", "--align", "right", "--width", "10", "--height", "24",
                  "--SetDockType", "true", "--expand", "true"},
                 -1, {{"DISPLAY", xvfb.display()}});
    int rc = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        rc = RUN_ALL_TESTS();
    }
    trayer.stop();
    return rc;
}
