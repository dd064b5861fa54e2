#pragma once
// The tray application: the status symbol in the system tray with the model's menu (also on a
// left click), the setup and pairing windows (built once, raised when opened again), the
// first-launch setup window, and a small status window where no system tray exists.
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/settings/user_defaults.hpp"
#include "shell/host_state.hpp"
#include "shell/menu_model.hpp"
#include "shell/qt/pairing_window.hpp"
#include "shell/qt/setup_window.hpp"
#include "shell/shell_runtime.hpp"

namespace nimbrel::shell::qt {

// "Quorrel Host — <status line>".
std::string trayToolTip(const std::string& status);

// Shown when there is no system tray: the symbol, the status line and the same menu. Closing it
// only minimises it, so the host stays visible and can be quit.
class StatusWindow : public QWidget {
  public:
    StatusWindow(QMenu* menu, QWidget* parent = nullptr);
    void show(const std::string& symbol, const std::string& status);
    QPushButton* menuButton() const { return button_; }
    QString statusText() const { return status_->text(); }

  protected:
    void closeEvent(QCloseEvent* e) override;

  private:
    QLabel* symbol_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* button_ = nullptr;
};

class TrayApp {
  public:
    static constexpr const char* kOnboardingAutoShownKey = "nimbrel.onboardingAutoShown";

    struct Options {
        // How long a missing system tray may take to appear before the status window shows.
        int trayGraceMilliseconds = 5000;
        // "Change Folder…", opened at the current destination: the folder the user chose, or
        // nothing when cancelled.
        std::function<std::optional<std::filesystem::path>(const std::filesystem::path& current)>
            chooseFolder;
        // "Quit Quorrel Host", after the model has shut down.
        std::function<void()> quit;
        // Started to pair: the pairing window opens at start, and while it is open one device
        // may pair.
        bool openPairingAtStart = false;
    };

    TrayApp(std::shared_ptr<HostState> state, std::shared_ptr<platform::UserDefaults> settings,
            Options options);
    ~TrayApp();
    TrayApp(const TrayApp&) = delete;
    TrayApp& operator=(const TrayApp&) = delete;

    // Puts the symbol in the tray, or the status window on screen when no tray appears in time,
    // opens the setup window on a first launch with setup incomplete, and the pairing window when
    // started to pair.
    void start();

    void openSetup();
    void openPairing();
    // Runs a chosen menu action (what the model cannot do itself is done here).
    void choose(const MenuAction& action);

    QMenu& menu() { return menu_; }
    QSystemTrayIcon& trayIcon() { return tray_; }
    const std::string& shownSymbol() const { return symbol_; }
    StatusWindow* statusWindow() const { return statusWindow_.get(); }
    SetupWindow* setupWindow() const { return setup_.get(); }
    PairingWindow* pairingWindow() const { return pairing_.get(); }

  private:
    void refresh();
    void showStatusWindowIfNoTray();
    void bringForward(QWidget& w);

    std::shared_ptr<HostState> state_;
    std::shared_ptr<platform::UserDefaults> settings_;
    Options options_;
    int observer_ = 0;
    QMenu menu_;
    QSystemTrayIcon tray_;
    std::vector<MenuItem> shownItems_;
    bool menuBuilt_ = false;
    std::string symbol_;
    std::unique_ptr<StatusWindow> statusWindow_;
    std::unique_ptr<SetupWindow> setup_;
    std::unique_ptr<PairingWindow> pairing_;
};

// How long a relaunched copy waits for the copy that started it to end and free the instance
// lock (that one ends 0.5 s after the start, then shuts its sessions down).
inline constexpr int kRelaunchLockWaitMilliseconds = 10000;

// Leaves the event loop, whatever windows are open.
void quitApplication();

// The desktop host: one host per user (the lock files of userInstanceLockFiles, shared with the
// headless host; a later start is answered by shell's answerSecondStart), QApplication, the model
// on the services that `makeServices` builds around the Qt main thread (with the Qt timer), the
// tray, and a clean quit on SIGINT and SIGTERM.
int runTrayApplication(int argc, char** argv, bool pairRequested,
                       const HostStateServicesFactory& makeServices,
                       const std::vector<std::filesystem::path>& instanceLocks);

}  // namespace nimbrel::shell::qt
