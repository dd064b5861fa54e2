#pragma once
// The interface's symbols, painted with QPainter so that they look the same on every desktop and
// need no icon theme. Names are the model's symbol names ("display", "exclamationmark.triangle",
// "circle.fill", ...); an unknown name paints nothing.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <string_view>

namespace nimbrel::shell::qt {

// Whether `name` is one of the symbols painted here.
bool knownSymbol(std::string_view name);

// The symbol in a transparent square pixmap of `side` device-independent pixels.
QPixmap symbolPixmap(std::string_view name, int side, const QColor& color,
                     qreal devicePixelRatio = 1);

// The same at the sizes a tray, a menu and a window ask for.
QIcon symbolIcon(std::string_view name, const QColor& color);

// The symbol for a system tray, whose panel may be dark or light whatever the application's
// palette says: drawn in `color` inside a halo of the opposite lightness, so that it stays legible
// on both.
QPixmap traySymbolPixmap(std::string_view name, int side, const QColor& color,
                         qreal devicePixelRatio = 1);
QIcon traySymbolIcon(std::string_view name, const QColor& color);

}  // namespace nimbrel::shell::qt
