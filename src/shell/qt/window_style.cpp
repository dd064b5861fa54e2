#include "shell/qt/window_style.hpp"

#include <QApplication>
#include <QPalette>

namespace nimbrel::shell::qt {

QColor textColor(Tone tone) {
    switch (tone) {
        case Tone::normal:
            return QApplication::palette().color(QPalette::WindowText);
        case Tone::secondary:
            return QApplication::palette().color(QPalette::PlaceholderText);
        case Tone::warning:
            return QColor(0xE6, 0x7E, 0x00);
        case Tone::destructive:
            return QColor(0xD7, 0x26, 0x1E);
        case Tone::success:
            return QColor(0x2E, 0x9E, 0x44);
        case Tone::accent:
            return QColor(0x1F, 0x6F, 0xEB);
        case Tone::relay:
            return QColor(0x8E, 0x44, 0xAD);
    }
    return {};
}

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* plainLabel(std::string_view text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(qs(text));
    return label;
}

void setPlainText(QLabel& label, std::string_view text) {
    label.setTextFormat(Qt::PlainText);
    label.setText(qs(text));
}

int layoutHeightFor(QLayout& layout, int width) {
    layout.activate();
    return layout.hasHeightForWidth() ? layout.totalHeightForWidth(width)
                                      : layout.totalMinimumSize().height();
}

void setTone(QLabel& label, Tone tone) {
    QPalette p = label.palette();
    p.setColor(QPalette::WindowText, textColor(tone));
    label.setPalette(p);
}

}  // namespace nimbrel::shell::qt
