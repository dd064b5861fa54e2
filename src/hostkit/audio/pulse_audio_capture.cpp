#include "hostkit/audio/pulse_audio_capture.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>

#include "core/log.hpp"

namespace nimbrel::hostkit::audio {

PulseAudioCapture::PulseAudioCapture(Sink sink, std::shared_ptr<core::Clock> clock,
                                     std::string source)
    : sink_(std::move(sink)),
      clock_(std::move(clock)),
      source_(source.empty() ? "@DEFAULT_MONITOR@" : std::move(source)) {
    thread_ = std::thread([this] { run(); });
}

PulseAudioCapture::~PulseAudioCapture() {
    stop();
}

void PulseAudioCapture::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    // A monitor source delivers continuously, so a pending read returns within one buffer.
    if (thread_.joinable()) thread_.join();
    if (pa_) {
        pa_simple_free(pa_);
        pa_ = nullptr;
    }
}

std::string PulseAudioCapture::connect() {
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32LE;
    format.rate = kSampleRate;
    format.channels = kChannels;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kFramesPerBuffer * kChannels * sizeof(float);
    int err = 0;
    pa_ = pa_simple_new(nullptr, "Nimbrel", PA_STREAM_RECORD, source_.c_str(), "system audio",
                        &format, nullptr, &attr, &err);
    return pa_ ? std::string() : std::string(pa_strerror(err));
}

bool PulseAudioCapture::pauseUnlessStopped(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, pause, [this] { return stopping_.load(); });
}

void PulseAudioCapture::run() {
    const std::size_t samples = kFramesPerBuffer * kChannels;
    const auto bufferDuration =
        std::chrono::microseconds(1'000'000LL * kFramesPerBuffer / kSampleRate);
    bool unavailable = false;  // said so, and not yet said that it is back
    auto pause = kFirstRetryPause;
    while (!stopping_.load()) {
        if (!pa_) {
            const std::string why = connect();
            if (!why.empty()) {
                if (!unavailable)
                    core::log::warn("[CapturePipeline] system audio unavailable (" + why +
                                    "); retrying until the audio server is back");
                unavailable = true;
                if (!pauseUnlessStopped(pause)) return;
                pause = std::min(pause * 2, kLongestRetryPause);
                continue;
            }
            if (unavailable) core::log::line("[CapturePipeline] system audio is back");
            unavailable = false;
            pause = kFirstRetryPause;
        }
        auto buf = std::make_shared<AudioSampleBuffer>();
        buf->sampleRate = kSampleRate;
        buf->channels = kChannels;
        buf->samples.resize(samples);
        int err = 0;
        if (pa_simple_read(pa_, buf->samples.data(), samples * sizeof(float), &err) < 0) {
            // The audio server went away (or dropped the stream): connect again.
            pa_simple_free(pa_);
            pa_ = nullptr;
            if (!stopping_.load() && !unavailable) {
                core::log::warn(std::string("[CapturePipeline] system audio unavailable (") +
                                pa_strerror(err) + "); retrying until the audio server is back");
                unavailable = true;
            }
            continue;
        }
        // The read ends when the buffer's last sample arrived; its first one is a buffer older.
        buf->captureTime = clock_->now() - bufferDuration;
        if (!stopping_.load()) sink_(std::move(buf));
    }
}

namespace {

// A recorder as a capture stream: stopped by stop() or on destruction.
class PulseAudioStream : public CaptureStream {
  public:
    PulseAudioStream(PulseAudioCapture::Sink sink, std::shared_ptr<core::Clock> clock,
                     const std::string& source)
        : capture_(std::move(sink), std::move(clock), source) {}
    void stop() override { capture_.stop(); }

  private:
    PulseAudioCapture capture_;
};

}  // namespace

SystemAudioFactory pulseAudioFactory(std::shared_ptr<core::Clock> clock, std::string source) {
    return [clock = std::move(clock), source = std::move(source)](
               PulseAudioCapture::Sink sink) -> std::unique_ptr<CaptureStream> {
        return std::make_unique<PulseAudioStream>(std::move(sink), clock, source);
    };
}

}  // namespace nimbrel::hostkit::audio
