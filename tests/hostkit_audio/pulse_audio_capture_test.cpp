// System audio against a private PulseAudio with one null sink.
#include "hostkit/audio/pulse_audio_capture.hpp"

#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "support/process_resources.hpp"
#include "support/service_process.hpp"
#include "support/tone_player.hpp"
#include "support/tone_power.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
using namespace std::chrono_literals;

namespace {

using nimbrel::testsupport::powerAt;
using nimbrel::testsupport::TonePlayer;

}  // namespace

TEST(PulseAudioCapture, RecordsTheToneFromTheDefaultSinkMonitor) {
    PulseAudioServer server;
    setenv("PULSE_SERVER", server.server().c_str(), 1);
    TonePlayer tone(1000);

    std::mutex m;
    std::vector<std::shared_ptr<const AudioSampleBuffer>> buffers;
    {
        audio::PulseAudioCapture capture(
            [&](std::shared_ptr<const AudioSampleBuffer> b) {
                std::lock_guard lock(m);
                buffers.push_back(std::move(b));
            },
            nimbrel::core::Clock::system());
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
    const double tonePower = powerAt(mono, 48000, 1000);
    EXPECT_GT(tonePower, 1.0);
    for (double other : {500.0, 900.0, 1100.0, 2000.0})
        EXPECT_GT(tonePower, 100 * powerAt(mono, 48000, other)) << other;
}

namespace {

// Counts what a capture delivers.
struct PulseCaptureCounter {
    std::atomic<int> buffers{0};
    audio::PulseAudioCapture::Sink sink() {
        return [this](std::shared_ptr<const AudioSampleBuffer>) { ++buffers; };
    }
    // True when `n` more buffers arrive within `limit`.
    bool more(int n, std::chrono::milliseconds limit) {
        const int start = buffers.load();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (buffers.load() - start >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

}  // namespace

// The audio server goes away under a running capture, crashed (SIGKILL, then a new one on the
// same socket) or hung (SIGSTOP: it accepts connections and answers nothing, until SIGCONT). Either
// is said once, and audio flows again once the server is back.
TEST(PulseAudioCapture, AudioComesBackAfterTheServerCrashesOrHangs) {
    struct Case {
        const char* what;
        void (PulseAudioServer::*away)();
        void (PulseAudioServer::*back)();
    };
    for (const Case k :
         {Case{"crashed and started again", &PulseAudioServer::kill, &PulseAudioServer::start},
          Case{"hung and resumed", &PulseAudioServer::freeze, &PulseAudioServer::thaw}}) {
        SCOPED_TRACE(k.what);
        PulseAudioServer server;
        setenv("PULSE_SERVER", server.server().c_str(), 1);
        nimbrel::core::log::CaptureSink log;
        PulseCaptureCounter counter;
        audio::PulseAudioCapture capture(counter.sink(), nimbrel::core::Clock::system());
        ASSERT_TRUE(counter.more(20, 3000ms));
        (server.*k.away)();
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (log.count("[CapturePipeline] system audio unavailable") == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(log.count("[CapturePipeline] system audio unavailable"), 1u);
        std::this_thread::sleep_for(1500ms);  // further failed attempts meanwhile
        (server.*k.back)();
        ASSERT_TRUE(counter.more(50, 8000ms)) << "audio flows again";
        EXPECT_EQ(log.count("[CapturePipeline] system audio unavailable"), 1u);
        EXPECT_EQ(log.count("[CapturePipeline] system audio is back"), 1u);
        const auto t0 = std::chrono::steady_clock::now();
        capture.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
}

TEST(PulseAudioCapture, NoServerAtTheStartIsSaidOnceAndAudioFlowsWhenItComes) {
    PulseAudioServer server(/*startNow=*/false);
    setenv("PULSE_SERVER", server.server().c_str(), 1);
    nimbrel::core::log::CaptureSink log;
    PulseCaptureCounter counter;
    audio::PulseAudioCapture capture(counter.sink(), nimbrel::core::Clock::system());
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(counter.buffers.load(), 0);
    EXPECT_EQ(log.count("[CapturePipeline] system audio unavailable"), 1u);
    server.start();
    EXPECT_TRUE(counter.more(20, 5000ms));
    EXPECT_EQ(log.count("[CapturePipeline] system audio is back"), 1u);
    // Stopping never waits for an audio server.
    const auto t0 = std::chrono::steady_clock::now();
    capture.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(PulseAudioCapture, StopsPromptlyWhileWaitingForAServer) {
    setenv("PULSE_SERVER", "unix:/nonexistent/nimbrel/native", 1);
    PulseCaptureCounter counter;
    audio::PulseAudioCapture capture(counter.sink(), nimbrel::core::Clock::system());
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    capture.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(counter.buffers.load(), 0);
}

// A hung audio server (SIGSTOP) accepts connections and answers nothing. Stopping a capture never
// waits for it, whether the capture was streaming or still connecting, and gives back every
// thread and descriptor it took.
TEST(PulseAudioCapture, AFrozenServerNeitherHoldsTheStopNorKeepsThreadsOrDescriptors) {
    using nimbrel::testsupport::resourcesOf;
    using nimbrel::testsupport::waitForIdle;
    struct Case {
        const char* what;
        bool streamingFirst;
    };
    for (const Case k : {Case{"frozen while streaming", true},
                         Case{"frozen before the capture connects", false}}) {
        SCOPED_TRACE(k.what);
        PulseAudioServer server;
        setenv("PULSE_SERVER", server.server().c_str(), 1);
        const auto idle = resourcesOf();
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            PulseCaptureCounter counter;
            auto capture = std::make_unique<audio::PulseAudioCapture>(
                counter.sink(), nimbrel::core::Clock::system());
            if (k.streamingFirst) {
                ASSERT_TRUE(counter.more(10, 3000ms));
            }
            server.freeze();
            std::this_thread::sleep_for(300ms);  // the capture now waits on the server
            const auto t0 = std::chrono::steady_clock::now();
            capture->stop();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
            capture.reset();
            EXPECT_EQ(waitForIdle(idle, 2000ms), idle);
            // Connections abandoned while it hung cost nothing once it answers again.
            if (k.streamingFirst) server.thaw();
        }
        server.thaw();
        EXPECT_EQ(waitForIdle(idle, 2000ms), idle);
    }
}

// A source may go quiet on a server that still answers (a suspended sink): that is no reason to
// drop the connection, and audio goes on over it once the source runs again.
TEST(PulseAudioCapture, AQuietSourceOnAnAnsweringServerKeepsItsConnection) {
    PulseAudioServer server;
    setenv("PULSE_SERVER", server.server().c_str(), 1);
    nimbrel::core::log::CaptureSink log;
    PulseCaptureCounter counter;
    audio::PulseAudioCapture capture(counter.sink(), nimbrel::core::Clock::system());
    ASSERT_TRUE(counter.more(20, 3000ms));
    ASSERT_EQ(std::system("timeout 5 pactl suspend-sink nimbrel_null 1"), 0);
    std::this_thread::sleep_for(200ms);
    const int quietFrom = counter.buffers.load();
    // Longer than a check of the server's answer takes to fail.
    std::this_thread::sleep_for(audio::PulseAudioCapture::kQuietBeforeCheck +
                                audio::PulseAudioCapture::kServerDeadline + 500ms);
    EXPECT_LE(counter.buffers.load(), quietFrom + 2) << "the source was quiet";
    ASSERT_EQ(std::system("timeout 5 pactl suspend-sink nimbrel_null 0"), 0);
    EXPECT_TRUE(counter.more(20, 3000ms));
    EXPECT_EQ(log.count("[CapturePipeline] system audio unavailable"), 0u);
}
