#pragma once
// A screen-capture service joined with a system-audio recorder: a capture that asks for audio
// starts the recorder beside the screen stream, and stopping the stream stops both. The program
// composes its screen backend and its audio backend through this, so neither knows the other.
#include <functional>
#include <memory>

#include "hostkit/capture_service.hpp"

namespace nimbrel::hostkit {

// Starts recording system audio into the sink, on threads of its own; the returned stream stops
// (and joins them) when stopped or destroyed, never waiting on the audio server. Never throws for
// a missing or hung audio server.
using SystemAudioFactory = std::function<std::unique_ptr<CaptureStream>(
    std::function<void(std::shared_ptr<const AudioSampleBuffer>)>)>;

class CaptureWithSystemAudio : public CaptureService {
  public:
    CaptureWithSystemAudio(std::shared_ptr<CaptureService> screen, SystemAudioFactory audio)
        : screen_(std::move(screen)), audio_(std::move(audio)) {}

    std::vector<std::uint32_t> shareableDisplays() override { return screen_->shareableDisplays(); }
    // The screen stream first (what cannot start throws before any audio is recorded), then the
    // audio when the configuration asks for it.
    std::unique_ptr<CaptureStream> startCapture(const StreamConfiguration& config,
                                                StreamOutput output) override;

  private:
    std::shared_ptr<CaptureService> screen_;
    SystemAudioFactory audio_;
};

}  // namespace nimbrel::hostkit
