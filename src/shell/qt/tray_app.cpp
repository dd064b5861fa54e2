#include "shell/qt/tray_app.hpp"

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QTimer>
#include <cstdlib>

#include "core/console.hpp"
#include "core/log.hpp"
#include "hostapp/host_identity.hpp"
#include "shell/instance_lock.hpp"
#include "shell/qt/qt_services.hpp"
#include "shell/qt/quit_signals.hpp"
#include "shell/qt/single_instance.hpp"
#include "shell/qt/symbols.hpp"
#include "shell/qt/tray_menu.hpp"
#include "shell/qt/window_style.hpp"
#include "shell/shell_runtime.hpp"

namespace nimbrel::shell::qt {

namespace {

Tone symbolTone(const std::string& symbol) {
    return symbol == "display" ? Tone::normal : Tone::warning;
}

std::optional<std::filesystem::path> chooseFolderWithDialog(const std::filesystem::path& current) {
    QFileDialog dialog;
    dialog.setDirectory(QString::fromStdString(current.string()));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose Destination"));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.front().toStdString());
}

}  // namespace

std::string trayToolTip(const std::string& status) {
    return "Quorrel Host \u2014 " + status;
}

StatusWindow::StatusWindow(QMenu* menu, QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Quorrel Host"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);
    symbol_ = new QLabel(this);
    row->addWidget(symbol_);
    status_ = plainLabel("", this);
    status_->setWordWrap(false);
    row->addWidget(status_, 1);
    // A push button makes room for its menu arrow beside the text; a tool button in instant
    // popup mode draws the arrow over it.
    button_ = new QPushButton(QStringLiteral("Menu"), this);
    button_->setMenu(menu);
    row->addWidget(button_);
}

void StatusWindow::show(const std::string& symbol, const std::string& status) {
    symbol_->setPixmap(
        symbolPixmap(symbol, 22, textColor(symbolTone(symbol)), devicePixelRatioF()));
    setPlainText(*status_, status);
    if (!isVisible()) QWidget::show();
}

void StatusWindow::closeEvent(QCloseEvent* e) {
    e->ignore();
    showMinimized();
}

TrayApp::TrayApp(std::shared_ptr<HostState> state, std::shared_ptr<platform::UserDefaults> settings,
                 Options options)
    : state_(std::move(state)), settings_(std::move(settings)), options_(std::move(options)) {
    if (!options_.chooseFolder) options_.chooseFolder = chooseFolderWithDialog;
    tray_.setContextMenu(&menu_);
    // A left click opens the same menu where the tray does not do it by itself.
    QObject::connect(&tray_, &QSystemTrayIcon::activated, &menu_,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger && !menu_.isVisible())
                             menu_.popup(QCursor::pos());
                     });
    observer_ = state_->observe([this](HostProperty) { refresh(); });
    refresh();
}

TrayApp::~TrayApp() {
    state_->unobserve(observer_);
    tray_.setContextMenu(nullptr);
    tray_.hide();
}

void TrayApp::start() {
    tray_.show();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        QTimer::singleShot(options_.trayGraceMilliseconds, &menu_,
                           [this] { showStatusWindowIfNoTray(); });

    // First launch: mark it at once, then open setup only when something is missing.
    if (!settings_->boolean(kOnboardingAutoShownKey).value_or(false)) {
        settings_->setBoolean(kOnboardingAutoShownKey, true);
        if (state_->identityIssue() || !state_->screenRecordingGranted()) openSetup();
    }
    // The model arms pairing only while its window is open; opened last, it is the one in front.
    if (options_.openPairingAtStart) openPairing();
}

void TrayApp::showStatusWindowIfNoTray() {
    if (QSystemTrayIcon::isSystemTrayAvailable() || statusWindow_) return;
    core::log::line("[NimbrelHost] no system tray; showing the status window");
    statusWindow_ = std::make_unique<StatusWindow>(&menu_);
    statusWindow_->show(symbol_, state_->statusText());
}

void TrayApp::refresh() {
    auto items = buildMenu(*state_);
    if (!menuBuilt_ || items != shownItems_) {
        fillMenu(menu_, items, [this](const MenuAction& a) { choose(a); });
        shownItems_ = std::move(items);
        menuBuilt_ = true;
    }
    const std::string symbol = state_->menuBarSystemImage();
    if (symbol != symbol_) {
        symbol_ = symbol;
        tray_.setIcon(traySymbolIcon(symbol_, textColor(symbolTone(symbol_))));
    }
    // The tooltip is all a panel shows of the host before its menu opens: name it.
    const QString tip = qs(trayToolTip(state_->statusText()));
    if (tray_.toolTip() != tip) tray_.setToolTip(tip);
    if (statusWindow_) statusWindow_->show(symbol_, state_->statusText());
}

void TrayApp::bringForward(QWidget& w) {
    if (w.isMinimized()) w.showNormal();
    w.show();
    w.raise();
    w.activateWindow();
}

void TrayApp::openSetup() {
    if (!setup_) setup_ = std::make_unique<SetupWindow>(state_);
    bringForward(*setup_);
}

void TrayApp::openPairing() {
    if (!pairing_) pairing_ = std::make_unique<PairingWindow>(state_);
    bringForward(*pairing_);
}

void TrayApp::choose(const MenuAction& action) {
    const MenuAction rest = perform(*state_, action);
    switch (rest.kind) {
        case MenuAction::Kind::openSetup:
            openSetup();
            break;
        case MenuAction::Kind::openPairing:
            openPairing();
            break;
        case MenuAction::Kind::changeFolder:
            if (auto folder = options_.chooseFolder(state_->fileTransferDestination()))
                state_->setFileTransferDestination(*folder);
            break;
        case MenuAction::Kind::quit:
            state_->shutdown();
            if (options_.quit) options_.quit();
            break;
        default:
            break;
    }
}

void quitApplication() {
    // exit(), not quit(): Qt 6 lets an open window refuse quit(), and the status window does.
    QApplication::exit(0);
}

int runTrayApplication(int argc, char** argv, bool pairRequested,
                       const HostStateServicesFactory& makeServices,
                       const std::vector<std::filesystem::path>& instanceLocks) {
    // A copy started by "Relaunch Signed Copy" takes over from the one that started it, which
    // ends half a second after the start: wait for its lock instead of calling it a second start.
    // Read and cleared before any thread runs, so the copies this one starts do not inherit it.
    int lockWaitMilliseconds = 0;
    if (const char* from = std::getenv(hostapp::kRelaunchedFromVariable)) {
        if (std::atoi(from) > 0 && std::atoi(from) != static_cast<int>(::getpid()))
            lockWaitMilliseconds = kRelaunchLockWaitMilliseconds;
        ::unsetenv(hostapp::kRelaunchedFromVariable);
    }
    // One host per user, whatever the display: a host on another display or without one holds
    // the same lock.
    InstanceLock lock(instanceLocks, lockWaitMilliseconds);
    if (lock.heldElsewhere())
        return answerSecondStart(lock, instanceLocks, pairRequested, /*onADesktop=*/true);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("nimbrel-host"));
    QApplication::setDesktopFileName(QStringLiteral("com.nimbrel.host"));
    // Windows come and go; the tray keeps the host running until "Quit".
    QApplication::setQuitOnLastWindowClosed(false);

    TrayApp* tray = nullptr;
    SingleInstance instance(SingleInstance::defaultFolder(), SingleInstance::kDefaultName,
                            [&tray](SingleInstance::Request request) {
                                if (!tray) return;
                                if (request == SingleInstance::Request::showPairing)
                                    tray->openPairing();
                                else
                                    tray->openSetup();
                            });
    RunningHost self;
    self.pid = static_cast<long>(::getpid());
    self.kind = RunningHost::Kind::tray;
    if (const char* display = std::getenv("DISPLAY")) self.display = display;
    if (instance.listening()) self.socket = instance.socketPath();
    lock.describe(self);

    auto mainThread = std::make_shared<QtMainThreadExecutor>(&app);
    HostStateServices services = makeServices(mainThread);
    services.pollTimer = std::make_shared<QtPollTimer>();
    auto settings = services.settings;
    auto state = HostState::create(std::move(services));

    TrayApp::Options options;
    options.quit = quitApplication;
    options.openPairingAtStart = pairRequested;
    auto app_tray = std::make_unique<TrayApp>(state, settings, std::move(options));
    tray = app_tray.get();
    QuitSignals signals([](int) { quitApplication(); });
    tray->start();

    const int rc = QApplication::exec();
    // Sessions end and the server threads are joined while the event loop's objects still exist.
    state->shutdown();
    tray = nullptr;
    app_tray.reset();
    state.reset();
    return rc;
}

}  // namespace nimbrel::shell::qt
