#pragma once
// System audio: the monitor source of PulseAudio's default sink, float32 48 kHz stereo, read on a
// thread of its own in 10 ms buffers. The audio server may be absent or restart at any time: the
// thread connects, and reconnects, with a bounded pause between attempts, and says once when
// audio is unavailable and once when it is back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "hostkit/capture_with_system_audio.hpp"
#include "hostkit/captured_frame.hpp"

struct pa_simple;

namespace nimbrel::hostkit::audio {

class PulseAudioCapture {
  public:
    using Sink = std::function<void(std::shared_ptr<const AudioSampleBuffer>)>;
    // Starts the capture thread; never throws for a missing audio server (buffers flow once it is
    // there). Buffers are stamped on `clock`. `source` empty: the default sink's monitor.
    PulseAudioCapture(Sink sink, std::shared_ptr<core::Clock> clock, std::string source = {});
    ~PulseAudioCapture();
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    void stop();

    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kFramesPerBuffer = 480;
    // Pauses between connection attempts: from the first to the longest, doubling.
    static constexpr auto kFirstRetryPause = std::chrono::milliseconds(100);
    static constexpr auto kLongestRetryPause = std::chrono::milliseconds(1000);

  private:
    void run();
    // Connects to the audio server; empty on success, else why not.
    std::string connect();
    // Waits `pause` unless stop is asked; false when it was.
    bool pauseUnlessStopped(std::chrono::milliseconds pause);

    pa_simple* pa_ = nullptr;
    Sink sink_;
    std::shared_ptr<core::Clock> clock_;
    std::string source_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// System audio of this machine for CaptureWithSystemAudio: a PulseAudioCapture of `source`
// (empty: the default sink's monitor) per capture.
SystemAudioFactory pulseAudioFactory(std::shared_ptr<core::Clock> clock, std::string source = {});

}  // namespace nimbrel::hostkit::audio
