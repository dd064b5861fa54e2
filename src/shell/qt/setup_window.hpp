#pragma once
// "Quorrel Host Setup": the two grants, system audio, the login-session note and the login entry,
// with a banner when this copy cannot keep its grants. Rows follow the model as it changes.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "shell/host_state.hpp"
#include "shell/setup_model.hpp"

namespace nimbrel::shell::qt {

class SetupWindow : public QWidget {
  public:
    explicit SetupWindow(std::shared_ptr<HostState> state, QWidget* parent = nullptr);
    ~SetupWindow() override;

    void refresh();

    struct PermissionRowWidgets {
        QLabel* granted = nullptr;  // "Granted"
        QLabel* grantedIcon = nullptr;
        QPushButton* grant = nullptr;  // "Grant Access"
        QLabel* help = nullptr;        // why the grant is still missing
    };
    const PermissionRowWidgets& screenRecordingRow() const { return screen_; }
    const PermissionRowWidgets& accessibilityRow() const { return access_; }
    QWidget* banner() const { return banner_; }
    QLabel* bannerIssue() const { return bannerIssue_; }
    QPushButton* relaunchButton() const { return relaunch_; }
    QLabel* buildAdvice() const { return buildAdvice_; }
    QPushButton* copyButton() const { return copy_; }
    QLabel* relaunchFailed() const { return relaunchFailed_; }
    QCheckBox* audioToggle() const { return audio_; }
    QLabel* agentInstalled() const { return agentInstalled_; }
    QLabel* agentInstalledIcon() const { return agentInstalledIcon_; }
    QPushButton* installButton() const { return install_; }
    QPushButton* uninstallButton() const { return uninstall_; }
    QLabel* agentError() const { return agentError_; }
    QLabel* finishHint() const { return finishHint_; }
    QPushButton* doneButton() const { return done_; }

    static constexpr int kMinimumWidth = 520;
    static constexpr int kMinimumHeight = 520;
    static constexpr int kMaximumWidth = 600;
    static constexpr int kMaximumHeight = 820;
    static constexpr int kContentWidth = 560;  // the column's widest, where the text allows

  protected:
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;

  private:
    // The height the content needs at a window width.
    int contentHeight(int width) const;
    // Grows the window to the height its content needs at its width.
    void fitToContent();
    QWidget* permissionRow(const PermissionRowModel& row, PermissionRowWidgets& out);
    QWidget* buildBanner();
    QWidget* audioRow();
    QWidget* headlessRow();
    QWidget* agentRow();

    std::shared_ptr<HostState> state_;
    int observer_ = 0;
    PermissionRowWidgets screen_, access_;
    QWidget* banner_ = nullptr;
    QLabel* bannerIssue_ = nullptr;
    QWidget* relaunchLine_ = nullptr;
    QPushButton* relaunch_ = nullptr;
    QLabel* signedCopyPath_ = nullptr;
    QLabel* buildAdvice_ = nullptr;
    QPushButton* copy_ = nullptr;
    QLabel* relaunchFailed_ = nullptr;
    QCheckBox* audio_ = nullptr;
    QLabel* agentInstalled_ = nullptr;
    QLabel* agentInstalledIcon_ = nullptr;
    QPushButton* install_ = nullptr;
    QPushButton* uninstall_ = nullptr;
    QLabel* agentDescription_ = nullptr;
    QLabel* agentError_ = nullptr;
    QWidget* finishHintRow_ = nullptr;
    QLabel* finishHint_ = nullptr;
    QPushButton* done_ = nullptr;
    QWidget* content_ = nullptr;
    bool fitting_ = false;
};

}  // namespace nimbrel::shell::qt
