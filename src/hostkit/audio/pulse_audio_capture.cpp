#include "hostkit/audio/pulse_audio_capture.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <stdexcept>

namespace nimbrel::hostkit::audio {

PulseAudioCapture::PulseAudioCapture(Sink sink, std::string source) : sink_(std::move(sink)) {
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32LE;
    format.rate = kSampleRate;
    format.channels = kChannels;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kFramesPerBuffer * kChannels * sizeof(float);
    int err = 0;
    if (source.empty()) source = "@DEFAULT_MONITOR@";
    pa_ = pa_simple_new(nullptr, "Nimbrel", PA_STREAM_RECORD, source.c_str(), "system audio",
                        &format, nullptr, &attr, &err);
    if (!pa_) throw std::runtime_error(std::string("PulseAudio: ") + pa_strerror(err));
    thread_ = std::thread([this] { run(); });
}

PulseAudioCapture::~PulseAudioCapture() { stop(); }

void PulseAudioCapture::stop() {
    stopping_.store(true);
    // A monitor source delivers continuously, so the pending read returns within one buffer.
    if (thread_.joinable()) thread_.join();
    if (pa_) {
        pa_simple_free(pa_);
        pa_ = nullptr;
    }
}

void PulseAudioCapture::run() {
    const std::size_t samples = kFramesPerBuffer * kChannels;
    const auto bufferDuration = std::chrono::microseconds(1'000'000LL * kFramesPerBuffer / kSampleRate);
    while (!stopping_.load()) {
        auto buf = std::make_shared<AudioSampleBuffer>();
        buf->sampleRate = kSampleRate;
        buf->channels = kChannels;
        buf->samples.resize(samples);
        int err = 0;
        if (pa_simple_read(pa_, buf->samples.data(), samples * sizeof(float), &err) < 0) return;
        // The read ends when the buffer's last sample arrived; its first one is a buffer older.
        buf->captureTime = core::SteadyClock::now() - bufferDuration;
        if (!stopping_.load()) sink_(std::move(buf));
    }
}

}  // namespace nimbrel::hostkit::audio
