#include "shell/qt/tray_menu.hpp"

#include <QAction>
#include <QFontDatabase>
#include <string_view>

#include "shell/qt/symbols.hpp"
#include "shell/qt/window_style.hpp"

namespace nimbrel::shell::qt {

QString menuText(std::string_view text) {
    QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    s.replace(QLatin1Char('&'), QLatin1String("&&"));
    return s;
}

namespace {

// Menus cannot colour one entry's text on every platform (a tray exported over D-Bus draws its
// own), so the style travels in the symbol's colour and the font.
void applyStyle(QAction& action, const MenuItem& item) {
    QColor color = textColor(Tone::normal);
    switch (item.style) {
        case MenuItem::Style::warning:
            color = textColor(Tone::warning);
            break;
        case MenuItem::Style::destructive:
            color = textColor(Tone::destructive);
            break;
        case MenuItem::Style::secondary:
        case MenuItem::Style::tertiary:
            color = textColor(Tone::secondary);
            break;
        case MenuItem::Style::monospacedCaption: {
            QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            action.setFont(f);
            color = textColor(Tone::secondary);
            break;
        }
        case MenuItem::Style::normal:
            break;
    }
    if (item.style == MenuItem::Style::warning) {
        QFont f = action.font();
        f.setBold(true);
        action.setFont(f);
    }
    // A warning or destructive entry without a symbol of its own gets one, or its colour would
    // show nowhere.
    std::string_view symbol = item.symbol;
    if (symbol.empty() && item.style == MenuItem::Style::warning)
        symbol = "exclamationmark.triangle.fill";
    if (symbol.empty() && item.style == MenuItem::Style::destructive) symbol = "xmark.circle.fill";
    if (!symbol.empty()) action.setIcon(symbolIcon(symbol, color));
}

void addItems(QMenu& menu, const std::vector<MenuItem>& items,
              const std::function<void(const MenuAction&)>& onAction) {
    for (const MenuItem& item : items) {
        switch (item.kind) {
            case MenuItem::Kind::divider:
                menu.addSeparator();
                break;
            case MenuItem::Kind::submenu: {
                QMenu* sub = menu.addMenu(menuText(item.text));
                if (!item.symbol.empty())
                    sub->setIcon(symbolIcon(item.symbol, textColor(Tone::normal)));
                addItems(*sub, item.children, onAction);
                break;
            }
            case MenuItem::Kind::text: {
                // A row without a command: choosing it does nothing. Plain rows are drawn
                // inactive; a warning stays drawn as enabled, or the style would grey it out.
                QAction* a = menu.addAction(menuText(item.text));
                applyStyle(*a, item);
                a->setEnabled(item.style == MenuItem::Style::warning ||
                              item.style == MenuItem::Style::destructive);
                break;
            }
            case MenuItem::Kind::button:
            case MenuItem::Kind::toggle: {
                QAction* a = menu.addAction(menuText(item.text));
                applyStyle(*a, item);
                if (item.kind == MenuItem::Kind::toggle) {
                    a->setCheckable(true);
                    a->setChecked(item.checked);
                }
                const MenuAction action = item.action;
                // Queued: the action may rebuild this very menu, which must not happen while Qt
                // is still inside the triggering entry's signal.
                QObject::connect(a, &QAction::triggered, &menu, [action, onAction, &menu] {
                    QMetaObject::invokeMethod(
                        &menu, [action, onAction] { onAction(action); }, Qt::QueuedConnection);
                });
                break;
            }
        }
    }
}

}  // namespace

void fillMenu(QMenu& menu, const std::vector<MenuItem>& items,
              const std::function<void(const MenuAction&)>& onAction) {
    // clear() deletes the actions the menu owns, submenus included.
    for (QAction* a : menu.actions()) {
        if (QMenu* sub = a->menu()) sub->deleteLater();
    }
    menu.clear();
    addItems(menu, items, onAction);
}

}  // namespace nimbrel::shell::qt
