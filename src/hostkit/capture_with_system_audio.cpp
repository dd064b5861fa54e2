/*
 * Joins a screen stream and an audio recorder into one stream object when audio is requested;
 * otherwise the plain screen stream is returned. consumerReady() reaches only the screen part,
 * since pacing concerns frames.
 */
#include "hostkit/capture_with_system_audio.hpp"

#include <stdexcept>

namespace nimbrel::hostkit {

namespace {

// Stops the screen first, then the audio, as one stream.
class ScreenAndAudioStream : public CaptureStream {
  public:
    ScreenAndAudioStream(std::unique_ptr<CaptureStream> screen,
                         std::unique_ptr<CaptureStream> audio)
        : screen_(std::move(screen)), audio_(std::move(audio)) {}
    ~ScreenAndAudioStream() override { stop(); }

    void stop() override {
        screen_->stop();
        audio_->stop();
    }
    void consumerReady() override { screen_->consumerReady(); }

  private:
    std::unique_ptr<CaptureStream> screen_;
    std::unique_ptr<CaptureStream> audio_;
};

}  // namespace

std::unique_ptr<CaptureStream> CaptureWithSystemAudio::startCapture(
    const StreamConfiguration& config, StreamOutput output) {
    if (!config.capturesAudio) return screen_->startCapture(config, std::move(output));
    // Copied first, because the next line moves output into the screen service.
    auto onAudio = output.onAudio;
    auto screen = screen_->startCapture(config, std::move(output));
    // Throwing here destroys the local screen stream, which stops the capture just started.
    if (!onAudio) throw std::runtime_error("audio requested without an audio output");
    return std::make_unique<ScreenAndAudioStream>(std::move(screen), audio_(std::move(onAudio)));
}

}  // namespace nimbrel::hostkit
