#pragma once
// "Pair New Client": the QR code of the pairing link, the phrase, the relay note and the pairing
// status. While it is shown the model holds pairing open for one client; hiding it withdraws that.
// A device that asks to pair is shown by label, path and key, with Allow and Deny.
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>
#include <memory>

#include "shell/host_state.hpp"
#include "shell/qt/qr_code.hpp"

namespace nimbrel::shell::qt {

class PairingWindow : public QWidget {
  public:
    explicit PairingWindow(std::shared_ptr<HostState> state, QWidget* parent = nullptr);
    ~PairingWindow() override;

    // Re-reads the model (the window observes it; tests may call this directly).
    void refresh();

    // For tests and the tray: what the window shows.
    QrCodeView* codeView() const { return code_; }
    bool showsCode() const;
    // True while the code area says the host is not running (in place of the busy placeholder).
    bool showsNotRunning() const;
    // True while the code area says the code expired (in place of the code).
    bool showsExpired() const;
    // True while the code area says a device has paired (in place of the used code).
    bool showsPaired() const;
    QString phraseText() const { return phrase_->isVisible() ? phrase_->text() : QString(); }
    QString relayNote() const { return relayNote_->text(); }
    // The instruction as it reads on screen (its emphasis is formatting, not characters).
    QString instructionText() const;
    // The question about a device that asks to pair, empty when there is none; and its key line.
    QString questionText() const { return allow_->isVisible() ? status_->text() : QString(); }
    QString questionKey() const {
        return questionKey_->isVisible() ? questionKey_->text() : QString();
    }
    QPushButton* allowButton() const { return allow_; }
    QPushButton* denyButton() const { return deny_; }
    QString statusText() const { return status_->text(); }
    QPushButton* button() const { return button_; }
    // "New Code" while the code has expired, "Pair Another Device" after a pairing.
    QPushButton* renewButton() const { return renew_; }

  protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void hideEvent(QHideEvent* e) override;

  private:
    std::shared_ptr<HostState> state_;
    int observer_ = 0;
    QStackedWidget* codeArea_ = nullptr;
    QWidget* notRunning_ = nullptr;
    QWidget* expired_ = nullptr;
    QWidget* paired_ = nullptr;
    QrCodeView* code_ = nullptr;
    QLabel* phrase_ = nullptr;
    QLabel* relayIcon_ = nullptr;
    QLabel* relayNote_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* button_ = nullptr;
    QPushButton* renew_ = nullptr;
    QPushButton* allow_ = nullptr;
    QPushButton* deny_ = nullptr;
    QLabel* instruction_ = nullptr;
    QLabel* questionKey_ = nullptr;
    std::string shownLink_;
    std::uint64_t askedID_ = 0;  // the question last shown, to call attention once per device
    // Grows the window to the height its content needs at its width: long texts and large
    // fonts wrap onto more lines rather than being cut off.
    void fitToContent();
    bool fitting_ = false;
};

}  // namespace nimbrel::shell::qt
