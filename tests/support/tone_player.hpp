/*
 * The constructor opens the stream and starts a thread that synthesises 10 ms blocks (480 frames
 * at 48 kHz) and writes them. The destructor raises a stop flag, joins the thread and only then
 * frees the stream, since the thread uses it until it ends.
 */
#pragma once
// Plays a sine into the default PulseAudio sink until destroyed.
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nimbrel::testsupport {

class TonePlayer {
  public:
    explicit TonePlayer(double hz) {
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
        int err = 0;
        pa_ = pa_simple_new(nullptr, "tone", PA_STREAM_PLAYBACK, nullptr, "tone", &format, nullptr,
                            nullptr, &err);
        if (!pa_) throw std::runtime_error("cannot play");
        thread_ = std::thread([this, hz] {
            std::vector<float> buf(480 * 2);
            // Counts frames across blocks, not within one, so the sine's phase runs on without a
            // click at block edges.
            std::int64_t n = 0;
            while (!stop_) {
                for (std::size_t i = 0; i < 480; ++i, ++n) {
                    const float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz *
                                                                       double(n) / 48000.0));
                    buf[2 * i] = buf[2 * i + 1] = v;
                }
                // The blocking write paces the loop; a failure ends the thread early, and the
                // destructor can still join it.
                if (pa_simple_write(pa_, buf.data(), buf.size() * sizeof(float), nullptr) < 0)
                    return;
            }
        });
    }
    ~TonePlayer() {
        stop_ = true;
        thread_.join();
        pa_simple_free(pa_);
    }
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

  private:
    pa_simple* pa_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace nimbrel::testsupport
