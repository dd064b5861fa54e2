#include "shell/qt/qr_code.hpp"

#include <qrencode.h>

#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <algorithm>
#include <cmath>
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
    // Whole device pixels per module keep every module the same size at every screen scale
    // (3.5 pixels per module would draw modules of 3 and 4); the remainder becomes margin. The
    // code is laid out in device pixels, from the device pixel the view's corner falls on.
    const QTransform toDevice = p.deviceTransform();
    const qreal dpr = std::max<qreal>(1.0, toDevice.m11());
    const QPointF corner = toDevice.map(QPointF(0, 0));
    const QPoint origin(qRound(corner.x()), qRound(corner.y()));
    const int side = static_cast<int>(std::floor(kSide * dpr));
    const int inset = static_cast<int>(std::ceil(kInset * dpr));
    const int modules = code_.width();
    const int scale = std::max(1, (side - 2 * inset) / modules);
    const int drawn = scale * modules;
    const int offset = (side - drawn) / 2;
    p.resetTransform();
    // Back to device pixels: undo the device scale, keep the corner on a whole pixel.
    p.setWorldTransform(QTransform(1 / toDevice.m11(), 0, 0, 1 / toDevice.m22(),
                                   (origin.x() - corner.x()) / toDevice.m11(),
                                   (origin.y() - corner.y()) / toDevice.m22()));
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(QRect(offset, offset, drawn, drawn),
                code_.scaled(drawn, drawn, Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

}  // namespace nimbrel::shell::qt
