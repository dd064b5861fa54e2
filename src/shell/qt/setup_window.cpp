/*
 * Builds the setup window's widgets once and then keeps them in step with the host state. The
 * constructor creates all rows, registers an observer on the state and calls refresh(), which
 * builds a new model and sets texts and visibility from it. The grant, audio, install and
 * uninstall controls call into the state and leave the widgets to the next refresh(). Refreshing,
 * resizing and showing all end in fitToContent(), which adapts the window's limits and size to
 * what the content needs.
 */
#include "shell/qt/setup_window.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "shell/qt/symbols.hpp"
#include "shell/qt/window_style.hpp"

namespace nimbrel::shell::qt {

namespace {

// One fixed width for the icons of all rows, wider than the 22 unit symbols, so that the texts
// beside them start on the same vertical line.
constexpr int kIconColumn = 28;

QLabel* rowIcon(std::string_view symbol, Tone tone, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setFixedWidth(kIconColumn);
    l->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    // Drawn for the screen's pixel ratio to stay sharp: at a ratio of 2 the 22 unit symbol has 44
    // pixels a side.
    l->setPixmap(symbolPixmap(symbol, 22, textColor(tone), l->devicePixelRatioF()));
    return l;
}

QLabel* headline(std::string_view text, QWidget* parent) {
    auto* l = plainLabel(text, parent);
    // Without wrapping, the whole line counts towards the minimum width that fitToContent() reads.
    // A caller whose text may be too long turns wrapping on again, as buildBanner() does.
    l->setWordWrap(false);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

QLabel* secondary(std::string_view text, QWidget* parent) {
    auto* l = plainLabel(text, parent);
    setTone(*l, Tone::secondary);
    return l;
}

// A row: icon column, then a column of content.
QWidget* iconRow(QLabel* icon, QLayout* content, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(icon, 0, Qt::AlignTop);
    // The content arrives as a layout without a parent, while its widgets were created on the
    // window. Adding it here hands both to `w`, so the row owns them and they move and hide with
    // it. The stretch of 1 gives the content all the width that the icon leaves.
    row->addLayout(content, 1);
    return w;
}

// Only creates the label; whether it shows is decided by refresh(), together with its check mark
// icon.
QLabel* badge(std::string_view text, QWidget* parent) {
    auto* l = plainLabel(text, parent);
    l->setWordWrap(false);
    setTone(*l, Tone::success);
    return l;
}

// The check mark drawn before a "Granted" or "Installed" badge.
QLabel* checkBadgeIcon(QWidget* parent) {
    auto* icon = new QLabel(parent);
    icon->setPixmap(symbolPixmap("checkmark.circle.fill", 14, textColor(Tone::success),
                                 icon->devicePixelRatioF()));
    return icon;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

SetupWindow::SetupWindow(std::shared_ptr<HostState> state, QWidget* parent)
    : QWidget(parent), state_(std::move(state)) {
    setWindowTitle(QStringLiteral("Quorrel Host Setup"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    setMaximumSize(kMaximumWidth, kMaximumHeight);
    // The window is still hidden, so Qt holds back the resize event until just before it is shown.
    // By then content_, which the event's fitToContent() needs, has been set.
    resize(kMinimumWidth, 560);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    // Kept because fitToContent() measures this widget's layout, not that of the window, whose
    // only item is the scroll area.
    content_ = content;
    content->setMaximumWidth(kContentWidth);
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    // Header.
    {
        auto* header = new QHBoxLayout;
        header->setSpacing(14);
        auto* icon = new QLabel(content);
        icon->setPixmap(
            symbolPixmap("display.2", 40, textColor(Tone::accent), icon->devicePixelRatioF()));
        header->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        auto* title = headline("Quorrel Host Setup", content);
        QFont f = title->font();
        // Relative to the font in use, so the title follows the user's text size: 10 points become
        // 13.
        f.setPointSizeF(f.pointSizeF() * 1.3);
        title->setFont(f);
        texts->addWidget(title);
        texts->addWidget(secondary("Complete these steps so remote clients can connect.", content));
        header->addLayout(texts, 1);
        column->addLayout(header);
        column->addSpacing(20);
        column->addWidget(divider(content));
        column->addSpacing(20);
    }

    banner_ = buildBanner();
    column->addWidget(banner_);
    column->addSpacing(16);

    // The rows take only their fixed parts from this snapshot: title, description, icon and
    // permission. Whatever can change later is set by refresh(), from a model of its own.
    const SetupModel model = buildSetup(*state_);
    auto addDivider = [&] {
        column->addSpacing(16);
        column->addWidget(divider(content));
        column->addSpacing(16);
    };
    column->addWidget(permissionRow(model.screenRecording, screen_));
    addDivider();
    column->addWidget(permissionRow(model.accessibility, access_));
    addDivider();
    column->addWidget(audioRow());
    addDivider();
    column->addWidget(headlessRow());
    addDivider();
    column->addWidget(agentRow());
    // The relay row's place stays empty (this host is reachable on the local network only), and
    // so does its divider: two dividers with nothing between them read as a missing row.
    column->addStretch(1);
    // The stretch before this takes up spare height, which keeps the divider and the footer at the
    // bottom of a tall window.
    column->addSpacing(20);
    column->addWidget(divider(content));
    column->addSpacing(14);

    // Footer.
    auto* footer = new QHBoxLayout;
    // Icon and text share one widget so that refresh() can hide both with a single call.
    finishHintRow_ = new QWidget(content);
    {
        auto* hintLayout = new QHBoxLayout(finishHintRow_);
        hintLayout->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel(finishHintRow_);
        icon->setPixmap(
            symbolPixmap("info.circle", 14, textColor(Tone::secondary), icon->devicePixelRatioF()));
        hintLayout->addWidget(icon);
        finishHint_ = secondary("Finish setup to accept connections.", finishHintRow_);
        hintLayout->addWidget(finishHint_, 1);
    }
    footer->addWidget(finishHintRow_, 1);
    // Takes the free width when the hint row is hidden, so that the Done button stays at the right
    // edge.
    footer->addStretch();
    done_ = new QPushButton(QStringLiteral("Done"), content);
    done_->setDefault(true);
    footer->addWidget(done_);
    column->addLayout(footer);

    QObject::connect(done_, &QPushButton::clicked, this, &QWidget::close);
    // Return is the window's default action, as in a dialog (but Escape does not close it).
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // A default button reacts to these keys by itself only inside a QDialog, and this window
        // is a plain QWidget. Return and the keypad's Enter are different keys to Qt, so each gets
        // its own shortcut.
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        QObject::connect(shortcut, &QShortcut::activated, done_, &QPushButton::click);
    }

    // Which property changed does not matter, as refresh() reads the whole state again. Both lines
    // must come after the last widget is built, because refresh() uses the widgets of every row
    // and the footer without checking for null.
    observer_ = state_->observe([this](HostProperty) { refresh(); });
    refresh();
}

SetupWindow::~SetupWindow() {
    // The state is shared and may outlive the window, while the observer holds a bare `this`. Left
    // registered, it would call refresh() on a destroyed window at the next change.
    state_->unobserve(observer_);
}

// Follows the way the column is laid out: it grows with the window but stops at its own maximum
// width. With the default limits, a window 600 wide is measured at 560.
int SetupWindow::contentHeight(int width) const {
    return layoutHeightFor(*content_->layout(), std::min(width, content_->maximumWidth()));
}

void SetupWindow::fitToContent() {
    // Changing the size or the limits of a visible window sends a resize event at once, and
    // resizeEvent() calls this method again. The flag ends that inner call.
    if (fitting_) return;
    fitting_ = true;
    // Every row and the footer at the window's size: the window is as wide as its widest line
    // and as tall as its content (larger text, a banner or a help line make it taller), and only
    // a screen too small for it leaves the rest to the scroll bar.
    const int neededWidth = std::max(kMinimumWidth, content_->layout()->totalMinimumSize().width());
    // Qt clamps every resize to the limits, so these are raised first. If the widest line needs
    // 640, the content's maximum goes from 560 to 640, the window's minimum from 520 to 640 and
    // its maximum from 600 to 640. If it needs only 480, all three keep their defaults.
    content_->setMaximumWidth(std::max(kContentWidth, neededWidth));
    setMinimumWidth(neededWidth);
    setMaximumWidth(std::max(kMaximumWidth, neededWidth));
    if (width() < neededWidth) resize(neededWidth, height());
    // Measured only after the width is settled, because the width decides how many lines the
    // wrapped texts take.
    const int needed = contentHeight(width());
    // Worked out anew each time: a needed height of 900 lifts the limit to 900, and once the
    // content needs only 700 it is back at 820. Below the limit, the next line only ever grows the
    // window, so a taller size chosen by the user stays.
    setMaximumHeight(std::max(kMaximumHeight, needed));
    if (height() < needed) resize(width(), needed);
    fitting_ = false;
}

void SetupWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // Another width wraps the texts onto another number of lines.
    fitToContent();
}

void SetupWindow::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    fitToContent();
}

// Creates the badge and the button next to each other on one line; refresh() shows one or the
// other. The pointers placed in `out` do not own the widgets, which belong to their Qt parent.
QWidget* SetupWindow::permissionRow(const PermissionRowModel& row, PermissionRowWidgets& out) {
    auto* col = new QVBoxLayout;
    col->setSpacing(6);
    auto* line = new QHBoxLayout;
    line->addWidget(headline(row.title, this));
    line->addStretch();
    out.granted = badge("Granted", this);
    out.grantedIcon = checkBadgeIcon(this);
    line->addWidget(out.grantedIcon);
    line->addWidget(out.granted);
    out.grant = new QPushButton(QStringLiteral("Grant Access"), this);
    out.grant->setAutoDefault(false);
    line->addWidget(out.grant);
    col->addLayout(line);
    col->addWidget(secondary(row.description, this));
    out.help = plainLabel("", this);
    setTone(*out.help, Tone::warning);
    out.help->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(out.help);
    // Copied out of the row because the click handler runs long after the constructor's model,
    // which `row` refers to, is gone.
    const Permission p = row.permission;
    QObject::connect(out.grant, &QPushButton::clicked, this,
                     [this, p] { state_->requestAccess(p); });
    return iconRow(rowIcon(row.icon, Tone::secondary, this), col, this);
}

// Builds the whole banner whether or not there is an identity issue; refresh() fills it in and
// decides whether it shows.
QWidget* SetupWindow::buildBanner() {
    auto* frame = new QFrame(this);
    // The style sheet below selects by this name. Without the selector, the labels and buttons
    // inside the frame would take on its background and border as well.
    frame->setObjectName(QStringLiteral("identityBanner"));
    QColor fill = textColor(Tone::warning);
    fill.setAlphaF(0.12);
    QColor border = textColor(Tone::warning);
    border.setAlphaF(0.35);
    // HexArgb keeps the alpha set above. The default format of name() leaves it out, which would
    // paint the banner in the solid warning colour.
    frame->setStyleSheet(QStringLiteral("#identityBanner { background: %1; border: 1px solid %2; "
                                        "border-radius: 10px; }")
                             .arg(fill.name(QColor::HexArgb), border.name(QColor::HexArgb)));
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(9);

    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    auto* icon = new QLabel(frame);
    icon->setPixmap(symbolPixmap("exclamationmark.triangle.fill", 16, textColor(Tone::warning),
                                 icon->devicePixelRatioF()));
    top->addWidget(icon);
    // Wraps at large text sizes rather than widening the window past the screen.
    auto* title = headline("This copy can't remember permissions", frame);
    title->setWordWrap(true);
    top->addWidget(title, 1);
    col->addLayout(top);

    bannerIssue_ = secondary("", frame);
    bannerIssue_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(bannerIssue_);

    // This line and buildAdvice_ are alternatives: refresh() shows the line when the model has the
    // path of a signed copy, and the advice when it has none.
    relaunchLine_ = new QWidget(frame);
    {
        auto* line = new QHBoxLayout(relaunchLine_);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        relaunch_ = new QPushButton(QStringLiteral("Relaunch Signed Copy"), relaunchLine_);
        relaunch_->setAutoDefault(false);
        line->addWidget(relaunch_);
        signedCopyPath_ = secondary("", relaunchLine_);
        signedCopyPath_->setWordWrap(false);
        signedCopyPath_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        line->addWidget(signedCopyPath_, 1);
    }
    col->addWidget(relaunchLine_);
    buildAdvice_ = secondary(
        "No signed app bundle was found. Build one with `./scripts/build-app.sh release`, then "
        "open "
        "NimbrelHost.app.",
        frame);
    buildAdvice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(buildAdvice_);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    copy_ = new QPushButton(QStringLiteral("Copy Diagnostics"), frame);
    copy_->setAutoDefault(false);
    actions->addWidget(copy_);
    relaunchFailed_ = plainLabel("Could not launch the signed copy.", frame);
    relaunchFailed_->setWordWrap(false);
    setTone(*relaunchFailed_, Tone::destructive);
    // refresh() never touches this label. It starts hidden, and each press of the relaunch button
    // then shows or hides it according to the result.
    relaunchFailed_->hide();
    actions->addWidget(relaunchFailed_);
    actions->addStretch();
    col->addLayout(actions);

    QObject::connect(relaunch_, &QPushButton::clicked, this,
                     [this] { relaunchFailed_->setVisible(!state_->relaunchSignedCopy()); });
    QObject::connect(copy_, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->setText(qs(state_->diagnostics()));
        copy_->setText(QStringLiteral("Copied"));
        // Every press schedules its own reset; none is cancelled.
        QTimer::singleShot(1500, copy_, [b = QPointer<QPushButton>(copy_)] {
            if (b) b->setText(QStringLiteral("Copy Diagnostics"));
        });
    });
    return frame;
}

QWidget* SetupWindow::audioRow() {
    auto* col = new QVBoxLayout;
    col->setSpacing(6);
    audio_ = new QCheckBox(QStringLiteral("Share this computer's system audio"), this);
    QFont f = audio_->font();
    f.setBold(true);
    audio_->setFont(f);
    col->addWidget(audio_);
    col->addWidget(secondary(
        "Off by default. When off, a client sees the display but hears nothing. When on, the host "
        "also captures what this computer plays through its sound server. The setting applies to "
        "the next connection.",
        this));
    QObject::connect(audio_, &QCheckBox::toggled, this, [this](bool on) {
        // The signal reports any change of the box, whoever made it. Passing on only a value that
        // differs from the state keeps a change from being sent back to where it came from.
        if (on != state_->captureSystemAudio()) state_->setCaptureSystemAudio(on);
    });
    return iconRow(rowIcon("speaker.wave.2", Tone::secondary, this), col, this);
}

// Fixed text only: nothing here is kept in a member, and refresh() has nothing to update in this
// row.
QWidget* SetupWindow::headlessRow() {
    auto* col = new QVBoxLayout;
    col->setSpacing(6);
    col->addWidget(headline("Login session required", this));
    col->addWidget(secondary(
        "Quorrel Host must run inside a logged-in graphical session \u2014 the session whose "
        "display it shares and whose input it drives. On a machine without a monitor, a virtual "
        "display (Xvfb) serves instead; scripts/run starts one when there is no display. Log in "
        "first (for example over SSH to start a session), then the login entry below starts "
        "Quorrel Host automatically.",
        this));
    return iconRow(rowIcon("info.circle", Tone::accent, this), col, this);
}

// Creates the widgets for both cases, installed and not installed, and leaves the choice, the
// description and the error text to refresh().
QWidget* SetupWindow::agentRow() {
    auto* col = new QVBoxLayout;
    col->setSpacing(6);
    auto* line = new QHBoxLayout;
    line->addWidget(headline("Launch at Login", this));
    line->addStretch();
    agentInstalledIcon_ = checkBadgeIcon(this);
    line->addWidget(agentInstalledIcon_);
    agentInstalled_ = badge("Installed", this);
    line->addWidget(agentInstalled_);
    install_ = new QPushButton(QStringLiteral("Install"), this);
    install_->setAutoDefault(false);
    line->addWidget(install_);
    col->addLayout(line);
    agentDescription_ = secondary("", this);
    col->addWidget(agentDescription_);
    agentError_ = plainLabel("", this);
    setTone(*agentError_, Tone::destructive);
    col->addWidget(agentError_);
    uninstall_ = new QPushButton(QStringLiteral("Uninstall"), this);
    // Flat, so that it stands back behind the Install button, whose place on the line above is
    // taken by the badge while it is visible.
    uninstall_->setFlat(true);
    uninstall_->setAutoDefault(false);
    col->addWidget(uninstall_, 0, Qt::AlignLeft);
    QObject::connect(install_, &QPushButton::clicked, this,
                     [this] { state_->installLaunchAgent(); });
    QObject::connect(uninstall_, &QPushButton::clicked, this,
                     [this] { state_->uninstallLaunchAgent(); });
    return iconRow(rowIcon("bolt.circle", Tone::warning, this), col, this);
}

// Sets every changing widget from one new model instead of tracking differences, so it can run at
// any time and any number of times with the same result.
void SetupWindow::refresh() {
    const SetupModel m = buildSetup(*state_);
    auto permission = [](const PermissionRowModel& row, PermissionRowWidgets& w) {
        w.granted->setVisible(row.granted);
        w.grantedIcon->setVisible(row.granted);
        w.grant->setVisible(!row.granted);
        w.help->setVisible(row.help.has_value());
        // An absent text also clears the label, so the hidden widget keeps no outdated message.
        // The other optional texts below work the same way.
        setPlainText(*w.help, row.help.value_or(""));
    };
    permission(m.screenRecording, screen_);
    permission(m.accessibility, access_);

    banner_->setVisible(m.identityIssue.has_value());
    setPlainText(*bannerIssue_, m.identityIssue.value_or(""));
    // Both widgets sit inside the banner, so whichever is chosen appears on screen only while the
    // banner itself is visible.
    relaunchLine_->setVisible(m.signedCopyPath.has_value());
    buildAdvice_->setVisible(!m.signedCopyPath.has_value());
    setPlainText(*signedCopyPath_, m.signedCopyPath.value_or(""));

    {
        // Without the blocker, setChecked() would emit toggled and run the handler meant for the
        // user's own clicks, from inside a refresh.
        const QSignalBlocker block(audio_);
        audio_->setChecked(m.captureSystemAudio);
    }
    agentInstalled_->setVisible(m.launchAgentInstalled);
    agentInstalledIcon_->setVisible(m.launchAgentInstalled);
    install_->setVisible(!m.launchAgentInstalled);
    uninstall_->setVisible(m.launchAgentInstalled);
    setPlainText(*agentDescription_, m.launchAgentDescription);
    agentError_->setVisible(m.launchAgentErrorLine.has_value());
    setPlainText(*agentError_, m.launchAgentErrorLine.value_or(""));
    finishHintRow_->setVisible(m.showFinishSetupHint);
    // Comes last because the rows shown or hidden above change the height needed; a banner that
    // appears, for instance, makes the window grow.
    fitToContent();
}

}  // namespace nimbrel::shell::qt
