#include "shell/qt/pairing_window.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QProgressBar>
#include <QResizeEvent>
#include <QShortcut>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>

#include "core/log.hpp"
#include "shell/qt/symbols.hpp"
#include "shell/qt/window_style.hpp"

namespace nimbrel::shell::qt {

namespace {

constexpr int kSymbolSide = 16;

QLabel* symbolLabel(QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setFixedSize(kSymbolSide, kSymbolSide);
    return l;
}

void setSymbol(QLabel& label, std::string_view name, Tone tone) {
    label.setPixmap(symbolPixmap(name, kSymbolSide, textColor(tone), label.devicePixelRatioF()));
}

// A placeholder while there is no code: a tinted square with a busy indicator.
QWidget* placeholder(QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setFixedSize(220, 220);
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    QColor tint = textColor(Tone::secondary);
    tint.setAlphaF(0.2);
    p.setColor(QPalette::Window, tint);
    w->setPalette(p);
    auto* layout = new QVBoxLayout(w);
    auto* busy = new QProgressBar(w);
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedWidth(120);
    layout->addWidget(busy, 0, Qt::AlignCenter);
    return w;
}

// In place of the code when there is nothing to scan: a warning and why.
QWidget* warningPage(const char* text, QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setFixedSize(220, 220);
    auto* layout = new QVBoxLayout(w);
    auto* icon = symbolLabel(w);
    setSymbol(*icon, "exclamationmark.triangle", Tone::warning);
    layout->addStretch();
    layout->addWidget(icon, 0, Qt::AlignCenter);
    auto* label = plainLabel(text, w);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    setTone(*label, Tone::secondary);
    layout->addWidget(label);
    layout->addStretch();
    return w;
}

// No server runs: nothing is coming.
QWidget* notRunningPage(QWidget* parent) {
    return warningPage("No pairing code while the host is not running", parent);
}

// The arming lapsed: a code that is declined must not be scanned.
QWidget* expiredPage(QWidget* parent) {
    return warningPage("This pairing code has expired", parent);
}

// A device paired: the code has been used and admits nobody else until it is opened again.
QWidget* pairedPage(QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setFixedSize(220, 220);
    auto* layout = new QVBoxLayout(w);
    auto* icon = new QLabel(w);
    icon->setPixmap(symbolPixmap("checkmark.circle.fill", 64, textColor(Tone::success),
                                 icon->devicePixelRatioF()));
    layout->addStretch();
    layout->addWidget(icon, 0, Qt::AlignCenter);
    auto* label = plainLabel("Paired", w);
    QFont f = label->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.2);
    label->setFont(f);
    label->setAlignment(Qt::AlignCenter);
    setTone(*label, Tone::success);
    layout->addWidget(label);
    layout->addStretch();
    return w;
}

constexpr const char* kScanInstruction =
    "On the client app, tap <b>Add Host</b> and scan the QR code, or type the phrase below.";
constexpr const char* kNotRunningInstruction =
    "There is no code to scan while the host is not running. Its log says why (below); the code "
    "appears here by itself once the host runs.";
constexpr const char* kExpiredInstruction =
    "This code has expired and pairs no device. Choose New Code, then scan it or type its phrase "
    "on the client.";

// A symbol beside a text that wraps to the width there is, the pair centred.
QHBoxLayout* centredRow(QLabel* icon, QLabel* text) {
    auto* row = new QHBoxLayout;
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    // The margins take the room a short text leaves, so the symbol stays beside its text; a
    // long text takes all the width there is and wraps.
    row->addStretch(1);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    row->addWidget(text, 0);
    row->addStretch(1);
    return row;
}

// A short text of a centred row stays on one line: its label is at least as wide as the text,
// up to the width a row can spare; only a longer text wraps.
void keepShortTextOnOneLine(QLabel& label) {
    constexpr int kWidestLine = 300;
    const int width = label.fontMetrics().horizontalAdvance(label.text()) + 2;
    label.setMinimumWidth(std::min(width, kWidestLine));
}

}  // namespace

PairingWindow::PairingWindow(std::shared_ptr<HostState> state, QWidget* parent)
    : QWidget(parent), state_(std::move(state)) {
    setWindowTitle(QStringLiteral("Pair New Client"));
    setMinimumSize(380, 500);
    resize(420, 540);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(24);
    // Items are centred one by one: an aligned layout would take its preferred size and cut
    // the wrapped texts off.

    auto* title = plainLabel("Pair a New Client", this);
    QFont tf = title->font();
    tf.setBold(true);
    tf.setPointSizeF(tf.pointSizeF() * 1.4);
    title->setFont(tf);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    // "Add Host" is the name of the client's button: emphasised, as the user will look for it.
    instruction_ = new QLabel(this);
    instruction_->setTextFormat(Qt::RichText);
    instruction_->setText(QString::fromUtf8(kScanInstruction));
    instruction_->setWordWrap(true);
    instruction_->setAlignment(Qt::AlignCenter);
    instruction_->setMaximumWidth(340);
    instruction_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    setTone(*instruction_, Tone::secondary);
    // As wide as it may be (340 at most), centred: the label's own preferred width is narrow.
    auto* instructionRow = new QHBoxLayout;
    instructionRow->addStretch(0);
    instructionRow->addWidget(instruction_, 1);
    instructionRow->addStretch(0);
    column->addLayout(instructionRow);

    codeArea_ = new QStackedWidget(this);
    codeArea_->setFixedSize(220, 220);
    codeArea_->addWidget(placeholder(codeArea_));
    notRunning_ = notRunningPage(codeArea_);
    codeArea_->addWidget(notRunning_);
    expired_ = expiredPage(codeArea_);
    codeArea_->addWidget(expired_);
    paired_ = pairedPage(codeArea_);
    codeArea_->addWidget(paired_);
    code_ = new QrCodeView(codeArea_);
    codeArea_->addWidget(code_);
    column->addWidget(codeArea_, 0, Qt::AlignHCenter);

    phrase_ = plainLabel("", this);
    phrase_->setWordWrap(true);
    QFont pf = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    pf.setBold(true);
    pf.setPointSizeF(pf.pointSizeF() * 1.2);
    phrase_->setFont(pf);
    phrase_->setAlignment(Qt::AlignCenter);
    phrase_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    phrase_->setContentsMargins(16, 8, 16, 8);
    column->addWidget(phrase_);

    relayIcon_ = symbolLabel(this);
    relayNote_ = plainLabel("", this);
    QFont caption = relayNote_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    relayNote_->setFont(caption);
    column->addLayout(centredRow(relayIcon_, relayNote_));

    statusIcon_ = symbolLabel(this);
    status_ = plainLabel("", this);
    status_->setMaximumWidth(340);
    auto* statusBlock = new QVBoxLayout;
    statusBlock->setSpacing(4);
    statusBlock->addLayout(centredRow(statusIcon_, status_));
    // The device's key under its question, to compare with what the device shows.
    questionKey_ = plainLabel("", this);
    questionKey_->setAlignment(Qt::AlignCenter);
    questionKey_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    questionKey_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    setTone(*questionKey_, Tone::secondary);
    statusBlock->addWidget(questionKey_);
    column->addLayout(statusBlock);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch();
    renew_ = new QPushButton(QStringLiteral("New Code"), this);
    buttons->addWidget(renew_);
    deny_ = new QPushButton(QStringLiteral("Deny"), this);
    buttons->addWidget(deny_);
    allow_ = new QPushButton(QStringLiteral("Allow"), this);
    buttons->addWidget(allow_);
    button_ = new QPushButton(this);
    buttons->addWidget(button_);
    buttons->addStretch();
    column->addLayout(buttons);
    column->addStretch();

    QObject::connect(button_, &QPushButton::clicked, this, [this] {
        state_->resetPairingStatus();
        close();
    });
    QObject::connect(renew_, &QPushButton::clicked, this, [this] { state_->renewPairingCode(); });
    QObject::connect(allow_, &QPushButton::clicked, this, [this] { state_->answerPairing(true); });
    QObject::connect(deny_, &QPushButton::clicked, this, [this] { state_->answerPairing(false); });
    // Control-Escape cancels; Escape alone does nothing (this is a window, not a dialog).
    auto* cancel = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Escape), this);
    QObject::connect(cancel, &QShortcut::activated, this, [this] {
        if (!std::holds_alternative<PairingStatus::success>(state_->pairingStatus().value))
            button_->click();
    });

    observer_ = state_->observe([this](HostProperty p) {
        switch (p) {
            case HostProperty::pairingPhrase:
            case HostProperty::pairingStatus:
            case HostProperty::server:
            case HostProperty::relayStatus:
            case HostProperty::notRunningReason:
            case HostProperty::pairingExpired:
            case HostProperty::pairingQuestion:
                refresh();
                break;
            default:
                break;
        }
    });
    refresh();
}

PairingWindow::~PairingWindow() {
    state_->unobserve(observer_);
}

bool PairingWindow::showsCode() const {
    return codeArea_->currentWidget() == code_;
}

bool PairingWindow::showsNotRunning() const {
    return codeArea_->currentWidget() == notRunning_;
}

bool PairingWindow::showsExpired() const {
    return codeArea_->currentWidget() == expired_;
}

bool PairingWindow::showsPaired() const {
    return codeArea_->currentWidget() == paired_;
}

void PairingWindow::refresh() {
    const auto link = state_->pairingLink();
    if (link && *link != shownLink_) {
        code_->setText(*link);
        shownLink_ = *link;
    }
    if (!link) shownLink_.clear();
    const auto& notRunning = state_->hasServer() ? std::nullopt : state_->notRunningReason();
    const auto& status = state_->pairingStatus().value;
    const auto* paired = notRunning ? nullptr : std::get_if<PairingStatus::success>(&status);
    // A pairing that already succeeded keeps saying so; only a waiting window expires.
    const bool expired = !notRunning && !paired && state_->pairingExpired();
    if (notRunning)
        codeArea_->setCurrentWidget(notRunning_);
    else if (paired)
        codeArea_->setCurrentWidget(paired_);
    else if (expired)
        codeArea_->setCurrentWidget(expired_);
    else
        codeArea_->setCurrentWidget(link && code_->hasCode() ? static_cast<QWidget*>(code_)
                                                             : codeArea_->widget(0));

    // A phrase without a server, after the arming lapsed, or once a device has used the
    // arming, pairs nothing; it is not offered.
    const bool noCode = notRunning || expired || paired;
    const auto& phrase = noCode ? std::nullopt : state_->pairingPhrase();
    phrase_->setVisible(phrase.has_value());
    setPlainText(*phrase_, phrase.value_or(""));

    // What to do now: scan, or what stands in the way of scanning.
    if (notRunning)
        setPlainText(*instruction_, kNotRunningInstruction);
    else if (paired)
        setPlainText(*instruction_, "This code has paired " + paired->label +
                                        " and pairs no other device. To pair another, choose "
                                        "Pair Another Device.");
    else if (expired)
        setPlainText(*instruction_, kExpiredInstruction);
    else if (instruction_->textFormat() != Qt::RichText) {
        instruction_->setTextFormat(Qt::RichText);
        instruction_->setText(QString::fromUtf8(kScanInstruction));
    }

    // The relay note speaks of the code shown; without one it has nothing to say.
    relayIcon_->setVisible(!noCode);
    relayNote_->setVisible(!noCode);
    const std::string relay = state_->relayHost();
    if (relay.empty()) {
        setSymbol(*relayIcon_, "wifi.exclamationmark", Tone::warning);
        setPlainText(*relayNote_,
                     "No relay configured \u2014 this code works on this network only");
        setTone(*relayNote_, Tone::warning);
    } else {
        setSymbol(*relayIcon_, "checkmark.shield", Tone::secondary);
        setPlainText(*relayNote_, "Relay " + relay + " included in this code");
        setTone(*relayNote_, Tone::secondary);
    }

    const auto& question = notRunning ? std::nullopt : state_->pairingQuestion();
    bool success = false;
    questionKey_->setVisible(question.has_value());
    if (question && question->id != askedID_ && isVisible()) {
        // The device waits at most a few seconds for the answer: the window asks for attention.
        raise();
        activateWindow();
        QApplication::alert(this);
    }
    askedID_ = question ? question->id : 0;
    if (question) {
        // The label is the device's own text: shown as it stands, never as markup.
        setSymbol(*statusIcon_, "info.circle", Tone::accent);
        setPlainText(*status_, pairingQuestionText(*question));
        setTone(*status_, Tone::normal);
        setPlainText(*questionKey_, pairingKeyText(*question));
    } else if (notRunning) {
        setSymbol(*statusIcon_, "xmark.circle.fill", Tone::destructive);
        setPlainText(*status_, "The host is not running: " + *notRunning +
                                   ". Its log: " + core::log::destination());
        setTone(*status_, Tone::destructive);
    } else if (expired) {
        setSymbol(*statusIcon_, "exclamationmark.triangle", Tone::warning);
        setPlainText(*status_,
                     "Pairing codes are valid for 10 minutes. Choose New Code to pair a client.");
        setTone(*status_, Tone::warning);
    } else if (paired) {
        success = true;
        setSymbol(*statusIcon_, "checkmark.circle.fill", Tone::success);
        setPlainText(*status_, pairingSuccessText(*paired));
        setTone(*status_, Tone::success);
    } else if (const auto* d = std::get_if<PairingStatus::declined>(&status)) {
        setSymbol(*statusIcon_, "xmark.circle.fill", Tone::warning);
        setPlainText(*status_, pairingDeclinedText(*d));
        setTone(*status_, Tone::warning);
    } else if (const auto* f = std::get_if<PairingStatus::failed>(&status)) {
        setSymbol(*statusIcon_, "xmark.circle.fill", Tone::destructive);
        setPlainText(*status_, f->message);
        setTone(*status_, Tone::destructive);
    } else {
        setSymbol(*statusIcon_, "ellipsis.circle", Tone::secondary);
        setPlainText(*status_, "Waiting for client\u2026");
        setTone(*status_, Tone::secondary);
    }
    button_->setText(success ? QStringLiteral("Done") : QStringLiteral("Cancel"));
    button_->setDefault(success);
    // While a device waits for an answer, Allow and Deny are the only choices.
    button_->setVisible(!question);
    allow_->setVisible(question.has_value());
    deny_->setVisible(question.has_value());
    // A new code after a lapse; after a pairing, the same code opened for one more device.
    renew_->setText(success ? QStringLiteral("Pair Another Device") : QStringLiteral("New Code"));
    renew_->setVisible((expired || success) && !question);
    renew_->setDefault(expired && !question);
    keepShortTextOnOneLine(*status_);
    keepShortTextOnOneLine(*relayNote_);
    fitToContent();
}

QString PairingWindow::instructionText() const {
    if (instruction_->textFormat() == Qt::PlainText) return instruction_->text();
    QTextDocument doc;
    doc.setHtml(instruction_->text());
    return doc.toPlainText();
}

void PairingWindow::fitToContent() {
    if (fitting_ || !layout()) return;
    fitting_ = true;
    const int needed = layoutHeightFor(*layout(), width());
    setMinimumHeight(std::max(500, needed));
    if (height() < needed) resize(width(), needed);
    fitting_ = false;
}

void PairingWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // Another width wraps the texts onto another number of lines.
    fitToContent();
}

void PairingWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    state_->setPairingWindowOpen(true);
    refresh();
}

void PairingWindow::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    // A minimised window still offers pairing; only closing it withdraws the offer.
    if (!e->spontaneous()) state_->setPairingWindowOpen(false);
}

}  // namespace nimbrel::shell::qt
