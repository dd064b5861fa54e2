// The pairing QR code is read back by an independent decoder (zbarimg) from the pixels the view
// paints, so a wrong mode, mask, quiet zone or scaling shows as a wrong or missing link.
#include "shell/qt/qr_code.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <QImage>
#include <QPixmap>
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace {

using nimbrel::shell::qt::QrCodeView;
using nimbrel::shell::qt::renderQrCode;

// zbarimg's reading of an image: the raw bytes of every symbol it found, one per line.
std::string decode(const QImage& image) {
    nimbrel::testsupport::TempDir dir{"nimbrel-qr"};
    const auto file = dir.path / "code.png";
    if (!image.save(QString::fromStdString(file.string()), "PNG")) return "<not saved>";
    const std::string cmd = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable -Sqrcode.binary '" +
                            file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return "<no zbarimg>";
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    ::pclose(pipe);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

const std::string kFingerprint(64, 'a');

// Links of the sizes the window shows: without and with a relay, with a phrase of six words,
// and one carrying non-ASCII UTF-8 bytes (a relay host typed by the user).
const std::array kLinks{
    std::string("nimbrel://pair?v=1&pub=") +
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef" +
        "&phrase=harbor%20velvet%20quartz%20ember%20nimble%20orchid",
    std::string("nimbrel://pair?v=1&pub=") + kFingerprint +
        "&phrase=alpha%20bravo%20charlie%20delta%20echo%20foxtrot&relay=relay.example.net",
    std::string("nimbrel://pair?v=1&pub=") + kFingerprint +
        "&phrase=a%20b&relay=r\xc3\xa9lais.example",
};

TEST(QrCode, ViewPaintsACodeThatDecodesToTheExactLink) {
    for (const auto& link : kLinks) {
        QrCodeView view;
        view.setText(link);
        ASSERT_TRUE(view.hasCode());
        const QImage shot = view.grab().toImage();
        EXPECT_EQ(shot.deviceIndependentSize().toSize(), QSize(220, 220));
        EXPECT_EQ(decode(shot), link);
    }
}

TEST(QrCode, QuietZoneIsFourWhiteModulesAndModulesAreSharp) {
    const QImage one = renderQrCode(kLinks[0], 1);
    const QImage three = renderQrCode(kLinks[0], 3);
    ASSERT_FALSE(one.isNull());
    ASSERT_EQ(three.width(), one.width() * 3);
    const int side = one.width();
    // Symbol sizes are 21 + 4k modules; with the quiet zone on both sides.
    EXPECT_EQ((side - 8 - 21) % 4, 0);
    for (int i = 0; i < side; ++i) {
        for (int q = 0; q < 4; ++q) {
            EXPECT_EQ(one.pixel(i, q), qRgb(255, 255, 255));
            EXPECT_EQ(one.pixel(q, i), qRgb(255, 255, 255));
            EXPECT_EQ(one.pixel(i, side - 1 - q), qRgb(255, 255, 255));
            EXPECT_EQ(one.pixel(side - 1 - q, i), qRgb(255, 255, 255));
        }
    }
    // The finder pattern's corner module sits right inside the quiet zone.
    EXPECT_EQ(one.pixel(4, 4), qRgb(0, 0, 0));
    // Only pure black and white, and each module a 3 x 3 block of one colour.
    for (int y = 0; y < three.height(); ++y)
        for (int x = 0; x < three.width(); ++x)
            ASSERT_EQ(three.pixel(x, y), one.pixel(x / 3, y / 3)) << x << "," << y;
    EXPECT_EQ(decode(three), kLinks[0]);
}

// At every screen scale each module is the same whole number of device pixels: along every row,
// each run of one colour inside the code spans a multiple of the module size. And it still reads.
TEST(QrCode, ModulesAreWholeDevicePixelsAtEveryScale) {
    for (double dpr : {1.0, 1.25, 1.5, 1.75, 2.0}) {
        SCOPED_TRACE(::testing::Message() << "scale " << dpr);
        QrCodeView view;
        view.setText(kLinks[1]);
        const int side = static_cast<int>(std::ceil(220 * dpr));
        QImage shot(side, side, QImage::Format_RGB32);
        shot.setDevicePixelRatio(dpr);
        shot.fill(Qt::white);
        view.render(&shot);
        shot.setDevicePixelRatio(1.0);
        EXPECT_EQ(decode(shot), kLinks[1]);

        // The code's box: from the first to the last black pixel.
        int left = side, right = -1, top = side, bottom = -1;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                if (shot.pixel(x, y) == qRgb(0, 0, 0)) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
        ASSERT_GE(right, left);
        const int modules = renderQrCode(kLinks[1], 1).width() - 2 * 4;
        const int extent = right - left + 1;
        ASSERT_EQ(extent % modules, 0) << extent << " pixels for " << modules << " modules";
        const int module = extent / modules;
        EXPECT_GE(module, 2);
        EXPECT_EQ(bottom - top + 1, extent);
        for (int y = top; y <= bottom; ++y) {
            int run = 1;
            for (int x = left + 1; x <= right + 1; ++x) {
                if (x <= right && shot.pixel(x, y) == shot.pixel(x - 1, y)) {
                    ++run;
                    continue;
                }
                ASSERT_EQ(run % module, 0) << "row " << y << ", run ending at " << x;
                run = 1;
            }
        }
    }
}

TEST(QrCode, TextBeyondTheLargestSymbolGivesNoCode) {
    QrCodeView view;
    view.setText(std::string(4000, 'x'));
    EXPECT_FALSE(view.hasCode());
    EXPECT_TRUE(renderQrCode("", 4).isNull());
}

}  // namespace
