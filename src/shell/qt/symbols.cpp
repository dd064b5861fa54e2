/*
 * Draws a fixed set of named symbols in code, in any size and colour, and returns them as pixmaps
 * and icons. A table maps each name to a draw function; symbolPixmap() looks it up, scales the
 * painter to the grid and runs it. The draw functions set the pen and brush they need and leave
 * them changed, since the painter ends with that one symbol. The tray variants call symbolPixmap()
 * twice, for the ink and for a halo beneath it.
 */
#include "shell/qt/symbols.hpp"

#include <QPainter>
#include <QPainterPath>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <utility>

namespace nimbrel::shell::qt {

namespace {

// Every symbol is drawn on a 24 x 24 grid; the painter is scaled to the requested size.
using Draw = void (*)(QPainter&, const QColor&);

// The width is in grid units and scales with the symbol: 2 units are 4 pixels at a side of 48 and
// a pixel ratio of 1.
QPen outline(const QColor& c, qreal width = 2) {
    QPen pen(c, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Shared by the outlined and the filled warning sign, so both have the same shape. The corners
// keep clear of the grid's edge to leave room for the line's width.
QPainterPath trianglePath() {
    QPainterPath path;
    path.moveTo(12, 2.5);
    path.lineTo(22.5, 21);
    path.lineTo(1.5, 21);
    path.closeSubpath();
    return path;
}

// A mark cut out of a filled shape (so that it shows whatever lies beneath).
void cutOut(QPainter& p, const std::function<void(QPainter&)>& mark) {
    // Clear mode makes the covered pixels transparent whatever the pen's colour, which is why
    // callers simply pass black. The restore brings back normal drawing along with the earlier pen
    // and brush.
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    mark(p);
    p.restore();
}

// The round caps lengthen the line by half its width at both ends: from 9 to 14 it covers 7.8 to
// 15.2. A dot centred at 17.5 starts at 16.1, so a gap remains.
void exclamation(QPainter& p, const QColor& c, qreal top, qreal bottom, qreal dot) {
    p.setPen(outline(c, 2.4));
    p.drawLine(QPointF(12, top), QPointF(12, bottom));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(12, dot), 1.4, 1.4);
}

void checkMark(QPainter& p, const QColor& c, qreal width) {
    p.setPen(outline(c, width));
    p.setBrush(Qt::NoBrush);
    // The temporary array lives until the call returns, so the pointer from data() stays valid for
    // as long as it is needed.
    p.drawPolyline(std::array{QPointF(7, 12.5), QPointF(10.5, 16), QPointF(17, 8.5)}.data(), 3);
}

void drawDisplay(QPainter& p, const QColor& c) {
    p.setPen(outline(c));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2, 3.5, 20, 13), 2, 2);
    p.drawLine(QPointF(12, 16.5), QPointF(12, 20));
    p.drawLine(QPointF(7.5, 20.5), QPointF(16.5, 20.5));
}

void drawDisplay2(QPainter& p, const QColor& c) {
    p.setPen(outline(c, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(1.5, 3, 13, 9), 1.5, 1.5);
    p.drawRoundedRect(QRectF(9.5, 9, 13, 9), 1.5, 1.5);
    // The second screen ends at 9 + 9 = 18, where its stand begins, halfway between its sides at
    // 9.5 and 22.5.
    p.drawLine(QPointF(16, 18), QPointF(16, 21));
    p.drawLine(QPointF(13, 21.5), QPointF(19, 21.5));
}

void drawTriangle(QPainter& p, const QColor& c) {
    p.setPen(outline(c));
    p.setBrush(Qt::NoBrush);
    p.drawPath(trianglePath());
    exclamation(p, c, 9, 14, 17.5);
}

void drawTriangleFill(QPainter& p, const QColor& c) {
    p.setPen(outline(c, 1.5));
    p.setBrush(c);
    p.drawPath(trianglePath());
    cutOut(p, [&](QPainter& q) { exclamation(q, Qt::black, 9, 14, 17.5); });
}

void drawCircleFill(QPainter& p, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(12, 12), 6, 6);
}

void drawCircle(QPainter& p, const QColor& c) {
    p.setPen(outline(c, 1.6));
    p.setBrush(Qt::NoBrush);
    // With half the line's width the ring reaches 6.3, so it looks about as large as the filled
    // circle of radius 6.
    p.drawEllipse(QPointF(12, 12), 5.5, 5.5);
}

void drawCheckCircleFill(QPainter& p, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(12, 12), 10, 10);
    cutOut(p, [](QPainter& q) { checkMark(q, Qt::black, 2.4); });
}

void drawXCircleFill(QPainter& p, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(12, 12), 10, 10);
    cutOut(p, [](QPainter& q) {
        q.setPen(outline(Qt::black, 2.4));
        q.drawLine(QPointF(8, 8), QPointF(16, 16));
        q.drawLine(QPointF(16, 8), QPointF(8, 16));
    });
}

void drawEllipsisCircle(QPainter& p, const QColor& c) {
    p.setPen(outline(c, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(12, 12), 10, 10);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (qreal x : {7.0, 12.0, 17.0}) p.drawEllipse(QPointF(x, 12), 1.5, 1.5);
}

void drawInfoCircle(QPainter& p, const QColor& c) {
    p.setPen(outline(c, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(12, 12), 10, 10);
    p.setPen(outline(c, 2.2));
    p.drawLine(QPointF(12, 11), QPointF(12, 17));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(12, 7.5), 1.3, 1.3);
}

void drawWifiExclamation(QPainter& p, const QColor& c) {
    p.setPen(outline(c, 2));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so 45 to
    // 135 degrees is the top quarter. Both arcs are centred on (9, 13).
    p.drawArc(QRectF(1, 5, 16, 16), 45 * 16, 90 * 16);
    p.drawArc(QRectF(4.5, 8.5, 9, 9), 45 * 16, 90 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(9, 17), 1.5, 1.5);
    p.setPen(outline(c, 2.2));
    // Drawn by hand because exclamation() is fixed to the middle of the grid, x = 12.
    p.drawLine(QPointF(20, 6), QPointF(20, 15));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(20, 19), 1.3, 1.3);
}

void drawCheckShield(QPainter& p, const QColor& c) {
    QPainterPath shield;
    shield.moveTo(12, 2);
    shield.lineTo(20.5, 5.5);
    // The two curves mirror each other about x = 12 and meet at the tip, (12, 22).
    shield.cubicTo(20.5, 14, 17, 19, 12, 22);
    shield.cubicTo(7, 19, 3.5, 14, 3.5, 5.5);
    shield.closeSubpath();
    p.setPen(outline(c, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shield);
    checkMark(p, c, 2);
}

void drawVideo(QPainter& p, const QColor& c) {
    p.setPen(outline(c, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2, 6.5, 14, 11), 2, 2);
    // The lens starts at x = 16, exactly where the camera's body ends (2 + 14).
    p.drawPolygon(
        std::array{QPointF(16, 10.5), QPointF(22, 7), QPointF(22, 17), QPointF(16, 13.5)}.data(),
        4);
}

void drawKeyboard(QPainter& p, const QColor& c) {
    p.setPen(outline(c, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(1.5, 5.5, 21, 13), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 6; ++col) p.drawRect(QRectF(4 + col * 3, 8.5 + row * 3, 1.6, 1.6));
    p.drawRect(QRectF(7, 14.5, 10, 1.6));
}

void drawSpeaker(QPainter& p, const QColor& c) {
    p.setPen(outline(c, 1.6));
    p.setBrush(c);
    p.drawPolygon(std::array{QPointF(2.5, 9), QPointF(6.5, 9), QPointF(11, 5), QPointF(11, 19),
                             QPointF(6.5, 15), QPointF(2.5, 15)}
                      .data(),
                  6);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(9, 8, 8, 8), -60 * 16, 120 * 16);
    p.drawArc(QRectF(8, 4, 14, 16), -60 * 16, 120 * 16);
}

void drawBoltCircle(QPainter& p, const QColor& c) {
    p.setPen(outline(c, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(12, 12), 10, 10);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(std::array{QPointF(13, 5), QPointF(7.5, 13), QPointF(11.5, 13), QPointF(10.5, 19),
                             QPointF(16.5, 10.5), QPointF(12.5, 10.5)}
                      .data(),
                  6);
}

void drawArrows(QPainter& p, const QColor& c) {
    p.setPen(outline(c, 2));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(13, 11), QPointF(21, 3));
    p.drawPolyline(std::array{QPointF(15, 3), QPointF(21, 3), QPointF(21, 9)}.data(), 3);
    // The second arrow is the first one turned half round the centre: each point (x, y) becomes
    // (24 - x, 24 - y), so (21, 3) becomes (3, 21).
    p.drawLine(QPointF(11, 13), QPointF(3, 21));
    p.drawPolyline(std::array{QPointF(3, 15), QPointF(3, 21), QPointF(9, 21)}.data(), 3);
}

struct Symbol {
    std::string_view name;
    Draw draw;
};

// A new symbol needs an entry here as well as its draw function; names must match exactly,
// including case.
constexpr std::array kSymbols{
    Symbol{"display", drawDisplay},
    Symbol{"display.2", drawDisplay2},
    Symbol{"exclamationmark.triangle", drawTriangle},
    Symbol{"exclamationmark.triangle.fill", drawTriangleFill},
    Symbol{"circle.fill", drawCircleFill},
    Symbol{"circle", drawCircle},
    Symbol{"checkmark.circle.fill", drawCheckCircleFill},
    Symbol{"xmark.circle.fill", drawXCircleFill},
    Symbol{"ellipsis.circle", drawEllipsisCircle},
    Symbol{"info.circle", drawInfoCircle},
    Symbol{"wifi.exclamationmark", drawWifiExclamation},
    Symbol{"checkmark.shield", drawCheckShield},
    Symbol{"video", drawVideo},
    Symbol{"keyboard", drawKeyboard},
    Symbol{"speaker.wave.2", drawSpeaker},
    Symbol{"bolt.circle", drawBoltCircle},
    Symbol{"arrow.up.right.and.arrow.down.left", drawArrows},
};

Draw find(std::string_view name) {
    for (const auto& s : kSymbols)
        if (s.name == name) return s.draw;
    return nullptr;
}

// Relative luminance, as contrast ratios are computed from it.
double symbolLuminance(const QColor& c) {
    // Undoes the sRGB curve, so that the weights below apply to linear light. A channel of 0.5
    // becomes about 0.21. The weights add up to 1, which gives black 0 and white 1.
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

}  // namespace

bool knownSymbol(std::string_view name) {
    return find(name) != nullptr;
}

QPixmap symbolPixmap(std::string_view name, int side, const QColor& color, qreal devicePixelRatio) {
    // Rounded to whole pixels, so side 22 at a ratio of 1.5 gives 33, and never below 1, since a
    // painter cannot work on an empty pixmap.
    const int px = std::max(1, static_cast<int>(std::lround(side * devicePixelRatio)));
    QPixmap pixmap(px, px);
    // A new pixmap has undefined contents. The transparent fill also gives it the alpha channel
    // that cutOut() relies on.
    pixmap.fill(Qt::transparent);
    // Set before the painter starts, which then counts in device-independent units. That is why
    // the scale below uses `side` alone, without the ratio.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // An unknown name draws nothing and leaves a fully transparent pixmap of the right size;
    // knownSymbol() tells the two cases apart.
    if (Draw draw = find(name)) {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.scale(side / 24.0, side / 24.0);
        draw(p, color);
    }
    return pixmap;
}

QIcon symbolIcon(std::string_view name, const QColor& color) {
    QIcon icon;
    // Each size is drawn on its own, so the icon has a sharp picture for the common sizes instead
    // of one scaled up or down.
    for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(symbolPixmap(name, side, color));
    return icon;
}

QPixmap traySymbolPixmap(std::string_view name, int side, const QColor& color,
                         qreal devicePixelRatio) {
    // The halo is the symbol drawn again in the opposite lightness, shifted a little in every
    // direction underneath it; the glyph itself shrinks a touch so that the halo fits the square.
    // Of white and black, the one further from the ink in luminance (contrast ratio with white
    // beats that with black exactly when the luminance is below about 0.18).
    const QColor halo =
        symbolLuminance(color) < 0.18 ? QColor(255, 255, 255, 235) : QColor(0, 0, 0, 235);
    // A side of 16 gives a spread of 1 and a glyph of 14; a side of 64 gives 4 and 56.
    const qreal spread = std::max<qreal>(1.0, side / 16.0);  // in device-independent pixels
    const int inner = std::max(1, static_cast<int>(std::lround(side - 2 * spread)));
    const QPixmap glyph = symbolPixmap(name, inner, color, devicePixelRatio);
    const QPixmap shadow = symbolPixmap(name, inner, halo, devicePixelRatio);

    const int px = std::max(1, static_cast<int>(std::lround(side * devicePixelRatio)));
    QPixmap pixmap(px, px);
    pixmap.fill(Qt::transparent);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    QPainter p(&pixmap);
    // Eight copies surround the glyph's place. At side 16 they start at 0, 1 or 2, and the
    // furthest ends at 2 + 14 = 16, just inside the square.
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if (dx || dy) p.drawPixmap(QPointF(spread + dx * spread, spread + dy * spread), shadow);
    // Drawn last, so that the ink covers the halo and only its rim stays visible.
    p.drawPixmap(QPointF(spread, spread), glyph);
    return pixmap;
}

QIcon traySymbolIcon(std::string_view name, const QColor& color) {
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(traySymbolPixmap(name, side, color));
    return icon;
}

}  // namespace nimbrel::shell::qt
