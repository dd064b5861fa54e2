#include "shell/qt/qr_code.hpp"

#include <qrencode.h>

#include <QPainter>
#include <QPainterPath>
#include <memory>

namespace nimbrel::shell::qt {

namespace {

constexpr int kSide = 220;
constexpr int kInset = 8;
constexpr qreal kCornerRadius = 8;

struct QrFree {
    void operator()(QRcode* c) const { QRcode_free(c); }
};

}  // namespace

QImage renderQrCode(std::string_view text, int modulePixels) {
    if (modulePixels < 1 || text.empty()) return {};
    // Byte mode for the link's UTF-8 bytes as they stand; version 0 lets the encoder pick the
    // smallest symbol that holds them.
    std::unique_ptr<QRcode, QrFree> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code) return {};
    const int width = code->width;
    const int side = (width + 2 * kQrQuietZoneModules) * modulePixels;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QRgb black = qRgb(0, 0, 0);
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // Bit 0 of each byte is the module's colour; the other bits describe its role.
            if (!(code->data[y * width + x] & 1)) continue;
            const int px = (x + kQrQuietZoneModules) * modulePixels;
            const int py = (y + kQrQuietZoneModules) * modulePixels;
            for (int dy = 0; dy < modulePixels; ++dy) {
                auto* row = reinterpret_cast<QRgb*>(image.scanLine(py + dy));
                for (int dx = 0; dx < modulePixels; ++dx) row[px + dx] = black;
            }
        }
    }
    return image;
}

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent) {
    setFixedSize(kSide, kSide);
}

void QrCodeView::setText(std::string_view text) {
    code_ = renderQrCode(text, 1);
    update();
}

void QrCodeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    p.fillPath(clip, Qt::white);
    if (code_.isNull()) return;
    // Whole pixels per module keep every module the same size; the remainder becomes margin.
    const QRect area = rect().adjusted(kInset, kInset, -kInset, -kInset);
    const int modules = code_.width();
    const int scale = std::max(1, std::min(area.width(), area.height()) / modules);
    const int drawn = scale * modules;
    const QRect target(area.x() + (area.width() - drawn) / 2,
                       area.y() + (area.height() - drawn) / 2, drawn, drawn);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(target, code_);
}

}  // namespace nimbrel::shell::qt
