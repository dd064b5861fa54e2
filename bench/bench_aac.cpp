// 60 s of 48 kHz stereo system audio through the AAC encoder (10 ms buffers, as captured),
// against plain de-interleaving of the same samples into planes.
// Ratio = ours / baseline (above 1: how much the encode costs over the copy it must do anyway);
// the `rtf` counter is the encoder's real-time factor (seconds of audio per second of work).
#include <cmath>
#include <numbers>

#include "hostkit/audio_capture_engine.hpp"
#include "ratio_main.hpp"

using namespace nimbrel;
using namespace nimbrel::hostkit;

namespace {

constexpr int kRate = 48000, kChannels = 2, kSeconds = 60, kFramesPerBuffer = 480;

const std::vector<CapturedAudioBuffer>& buffers() {
    static const std::vector<CapturedAudioBuffer> all = [] {
        std::vector<CapturedAudioBuffer> out;
        for (int b = 0; b < kSeconds * kRate / kFramesPerBuffer; ++b) {
            auto buf = std::make_shared<AudioSampleBuffer>();
            buf->sampleRate = kRate;
            buf->channels = kChannels;
            buf->captureTime = core::TimePoint(std::chrono::milliseconds(1000 + b * 10));
            buf->samples.resize(kFramesPerBuffer * kChannels);
            for (int i = 0; i < kFramesPerBuffer; ++i) {
                const double t = double(b * kFramesPerBuffer + i) / kRate;
                buf->samples[std::size_t(2 * i)] =
                    float(0.4 * std::sin(2 * std::numbers::pi * 440 * t));
                buf->samples[std::size_t(2 * i + 1)] =
                    float(0.3 * std::sin(2 * std::numbers::pi * 660 * t));
            }
            out.push_back({buf});
        }
        return out;
    }();
    return all;
}

void BM_EncodeAac(benchmark::State& state) {
    const auto& in = buffers();
    std::size_t bytes = 0;
    for (auto _ : state) {
        AudioCaptureEngine engine;
        for (const auto& b : in)
            for (const auto& p : engine.encode(b, 1000)) bytes += p.size();
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["rtf"] = benchmark::Counter(double(kSeconds) * double(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

void BM_Deinterleave(benchmark::State& state) {
    const auto& in = buffers();
    std::vector<float> left(std::size_t(kSeconds) * kRate), right(left.size());
    for (auto _ : state) {
        std::size_t at = 0;
        for (const auto& b : in) {
            const float* s = b.sampleBuffer->samples.data();
            for (int i = 0; i < kFramesPerBuffer; ++i, ++at) {
                left[at] = s[2 * i];
                right[at] = s[2 * i + 1];
            }
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
}

}  // namespace

BENCHMARK(BM_EncodeAac)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deinterleave)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return nimbrel::bench::runWithRatios(
        argc, argv, {{"bench_aac/60s_48k_stereo", "BM_EncodeAac", "BM_Deinterleave"}});
}
