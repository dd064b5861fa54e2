#pragma once
// System audio: the monitor source of PulseAudio's default sink, float32 48 kHz stereo, in 10 ms
// buffers, recorded through libpulse's asynchronous API on a thread of its own. The audio server
// may be absent, restart or hang at any time: everything asked of it has a deadline, a connection
// that misses one is abandoned (closed, never waited for), and the thread connects again with a
// bounded pause between attempts, saying once when audio is unavailable and once when it is back.
// Stopping never waits on the audio server.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "hostkit/capture_with_system_audio.hpp"
#include "hostkit/captured_frame.hpp"

struct pa_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

namespace nimbrel::hostkit::audio {

class PulseAudioCapture {
  public:
    using Sink = std::function<void(std::shared_ptr<const AudioSampleBuffer>)>;
    // Starts the capture thread; never throws for a missing or hung audio server (buffers flow
    // once it answers). Buffers are stamped on `clock`, whose instants also time the deadlines.
    // `source` empty: the default sink's monitor.
    PulseAudioCapture(Sink sink, std::shared_ptr<core::Clock> clock, std::string source = {});
    ~PulseAudioCapture();
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    // Ends the thread and closes the connection at once, whatever the audio server is doing; no
    // buffer reaches the sink after it returns.
    void stop();

    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kFramesPerBuffer = 480;
    // Pauses between connection attempts: from the first to the longest, doubling.
    static constexpr auto kFirstRetryPause = std::chrono::milliseconds(100);
    static constexpr auto kLongestRetryPause = std::chrono::milliseconds(1000);
    // How long the server may take to accept a connection and start the stream, and to answer
    // the check made when no audio has come for kQuietBeforeCheck. A monitor source delivers
    // every 10 ms, so a quiet half second is already unusual.
    static constexpr auto kServerDeadline = std::chrono::milliseconds(2000);
    static constexpr auto kQuietBeforeCheck = std::chrono::milliseconds(500);

  private:
    enum class Phase { waiting, connecting, streaming };

    void run();
    // One pass after the loop woke: what the server did, and what is due.
    void step();
    void startAttempt();
    void openStream();
    void readAvailable();
    void deliver(std::size_t bytesStillWaiting);
    // The connection is given up: closed without waiting for the server; the next attempt comes
    // after the pause (at once when a running stream broke).
    void fail(const std::string& why, bool retryAtOnce);
    void closeConnection();
    core::TimePoint nextWake() const;

    Sink sink_;
    std::shared_ptr<core::Clock> clock_;
    std::string source_;
    std::atomic<bool> stopping_{false};
    pa_mainloop* loop_ = nullptr;
    std::thread thread_;

    // Only the capture thread touches what follows.
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_operation* check_ = nullptr;
    Phase phase_ = Phase::waiting;
    core::TimePoint nextAttempt_{};
    core::TimePoint deadline_{};   // of the connection attempt, or of the check
    core::TimePoint lastHeard_{};  // audio or an answer
    std::chrono::milliseconds pause_ = kFirstRetryPause;
    bool unavailable_ = false;  // said so, and not yet said that it is back
    std::shared_ptr<AudioSampleBuffer> filling_;
    std::size_t filledBytes_ = 0;
    std::optional<core::TimePoint> lastCaptureTime_;
};

// System audio of this machine for CaptureWithSystemAudio: a PulseAudioCapture of `source`
// (empty: the default sink's monitor) per capture.
SystemAudioFactory pulseAudioFactory(std::shared_ptr<core::Clock> clock, std::string source = {});

}  // namespace nimbrel::hostkit::audio
