#pragma once
// System audio: the monitor source of PulseAudio's default sink, float32 48 kHz stereo, read on a
// thread of its own in 10 ms buffers.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "hostkit/captured_frame.hpp"

struct pa_simple;

namespace nimbrel::hostkit::audio {

class PulseAudioCapture {
public:
    using Sink = std::function<void(std::shared_ptr<const AudioSampleBuffer>)>;
    // Connects at once; throws when the audio server cannot be reached or the source is missing.
    // `source` empty: the default sink's monitor.
    explicit PulseAudioCapture(Sink sink, std::string source = {});
    ~PulseAudioCapture();
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    void stop();

    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kFramesPerBuffer = 480;

private:
    void run();
    pa_simple* pa_ = nullptr;
    Sink sink_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace nimbrel::hostkit::audio
