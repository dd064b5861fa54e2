#pragma once
// The pairing link as a QR code: libqrencode, 8-bit byte mode, error-correction level M, with a
// four-module quiet zone that we draw ourselves. Modules are sharp squares; nothing is smoothed.
#include <QImage>
#include <QWidget>
#include <string_view>

namespace nimbrel::shell::qt {

inline constexpr int kQrQuietZoneModules = 4;

// The code as a black-on-white image, `modulePixels` pixels per module, quiet zone included; a
// null image when the text cannot be encoded (too long for any symbol version).
QImage renderQrCode(std::string_view text, int modulePixels);

// A square view of one text's QR code: white, inset by 8 points, corners rounded with radius 8.
// The modules are scaled by whole pixels where the size allows and never interpolated.
class QrCodeView : public QWidget {
  public:
    explicit QrCodeView(QWidget* parent = nullptr);
    void setText(std::string_view text);
    // False when the last text could not be encoded (the view then paints nothing but white).
    bool hasCode() const { return !code_.isNull(); }
    const QImage& code() const { return code_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QImage code_;  // one pixel per module
};

}  // namespace nimbrel::shell::qt
