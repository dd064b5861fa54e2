#pragma once
// The few colours and label helpers the windows and the menu share.
#include <QColor>
#include <QLabel>
#include <QLayout>
#include <string_view>

namespace nimbrel::shell::qt {

enum class Tone { normal, secondary, warning, destructive, success, accent, relay };

QColor textColor(Tone tone);

// A label that shows `text` as it stands: no rich text, no markup, wrapping at word boundaries.
QLabel* plainLabel(std::string_view text, QWidget* parent = nullptr);
void setPlainText(QLabel& label, std::string_view text);
void setTone(QLabel& label, Tone tone);

QString qs(std::string_view text);

// The height a layout needs at a width, its wrapped texts included.
int layoutHeightFor(QLayout& layout, int width);

}  // namespace nimbrel::shell::qt
