// The tray symbol on the panels it meets: a dark one and a light one, whatever the palette.
#include <QImage>
#include <QPainter>
#include <cmath>

#include "qt_fixture.hpp"
#include "shell/qt/symbols.hpp"
#include "shell/qt/tray_app.hpp"
#include "shell/qt/window_style.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::shellqttest;
using nimbrel::shell::qt::TrayApp;

double trayIconLuminance(const QColor& c) {
    auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double trayIconContrast(const QColor& a, const QColor& b) {
    double la = trayIconLuminance(a), lb = trayIconLuminance(b);
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

// How many pixels of the symbol, laid on `panel`, stand out from it at 3:1 or more (the usual
// minimum for a graphic a user must make out).
int trayIconLegiblePixels(const QPixmap& symbol, const QColor& panel) {
    QImage img(symbol.size(), QImage::Format_ARGB32);
    img.fill(panel);
    {
        QPainter p(&img);
        p.drawPixmap(0, 0, symbol);
    }
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (trayIconContrast(img.pixelColor(x, y), panel) >= 3.0) ++n;
    return n;
}

using TrayIconTest = ViewFixture;

TEST_F(TrayIconTest, LegibleOnDarkAndLightPanelsWithEitherPalette) {
    const QColor darkPanel(0x20, 0x21, 0x24), lightPanel(0xF2, 0xF2, 0xF2);
    // What the tray shows, in this application's palette.
    start();
    TrayApp tray(state, settings, TrayApp::Options{});
    const QPixmap shown = tray.trayIcon().icon().pixmap(22, 22);
    ASSERT_FALSE(shown.isNull());
    // A 22 px display outline has well over a hundred stroke pixels; a few dozen legible ones
    // are what the eye needs to make out the shape.
    EXPECT_GE(trayIconLegiblePixels(shown, darkPanel), 40) << "dark panel";
    EXPECT_GE(trayIconLegiblePixels(shown, lightPanel), 40) << "light panel";

    // A dark theme's text colour is light: the symbol stays legible on a light panel too.
    for (const QColor& ink : {QColor(Qt::black), QColor(0xE8, 0xEA, 0xED), QColor(Qt::white),
                              shell::qt::textColor(shell::qt::Tone::warning)}) {
        SCOPED_TRACE(ink.name().toStdString());
        for (const char* symbol : {"display", "exclamationmark.triangle"}) {
            SCOPED_TRACE(symbol);
            const QPixmap px = shell::qt::traySymbolPixmap(symbol, 22, ink);
            EXPECT_GE(trayIconLegiblePixels(px, darkPanel), 40) << "dark panel";
            EXPECT_GE(trayIconLegiblePixels(px, lightPanel), 40) << "light panel";
        }
    }
}

}  // namespace
