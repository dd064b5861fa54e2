// System audio against a private PulseAudio with one null sink.
#include <gtest/gtest.h>

#include "support/tone_player.hpp"
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "hostkit/audio/pulse_audio_capture.hpp"
#include "support/service_process.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
using namespace std::chrono_literals;

namespace {

using nimbrel::testsupport::TonePlayer;

// Power of one frequency in a mono signal (Goertzel).
double powerAt(const std::vector<float>& x, double hz) {
    const double w = 2 * std::numbers::pi * hz / 48000.0, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

}  // namespace

TEST(PulseAudioCapture, RecordsTheToneFromTheDefaultSinkMonitor) {
    PulseAudioServer server;
    setenv("PULSE_SERVER", server.server().c_str(), 1);
    TonePlayer tone(1000);

    std::mutex m;
    std::vector<std::shared_ptr<const AudioSampleBuffer>> buffers;
    {
        audio::PulseAudioCapture capture([&](std::shared_ptr<const AudioSampleBuffer> b) {
            std::lock_guard lock(m);
            buffers.push_back(std::move(b));
        });
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard lock(m);
                if (buffers.size() >= 60) break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_GE(buffers.size(), 60u);
    const auto now = nimbrel::core::SteadyClock::now();
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const auto& b = *buffers[i];
        EXPECT_EQ(b.sampleRate, 48000);
        EXPECT_EQ(b.channels, 2);
        EXPECT_EQ(b.samples.size(), 960u);
        EXPECT_LT(b.captureTime, now);
        EXPECT_GT(b.captureTime, now - 10s);
        if (i > 0) {
            EXPECT_GE(b.captureTime, buffers[i - 1]->captureTime) << i;
        }
    }
    // The last 30 buffers (0.3 s) as mono: the tone dominates its neighbours.
    std::vector<float> mono;
    for (std::size_t i = buffers.size() - 30; i < buffers.size(); ++i)
        for (std::size_t k = 0; k < 480; ++k) mono.push_back(buffers[i]->samples[2 * k]);
    const double tonePower = powerAt(mono, 1000);
    EXPECT_GT(tonePower, 1.0);
    for (double other : {500.0, 900.0, 1100.0, 2000.0}) EXPECT_GT(tonePower, 100 * powerAt(mono, other)) << other;
}

TEST(PulseAudioCapture, NoServerIsAnErrorAtConstruction) {
    setenv("PULSE_SERVER", "unix:/nonexistent/nimbrel/native", 1);
    EXPECT_THROW(audio::PulseAudioCapture([](auto) {}), std::runtime_error);
}
