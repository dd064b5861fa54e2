// The X11 capture service with system audio: a private Xvfb and a private PulseAudio.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "hostkit/audio/pulse_audio_capture.hpp"
#include "hostkit/capture_engine.hpp"
#include "hostkit/capture_with_system_audio.hpp"
#include "hostkit/x11/x11_capture_service.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "support/service_process.hpp"
#include "support/x11_scene.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
using namespace std::chrono_literals;

namespace {

// The screen of the Xvfb with the audio of the default sink's monitor, as the host composes them.
std::shared_ptr<CaptureService> screenWithAudio(const std::string& display) {
    // One clock goes to both the frame service and the audio factory, so frames and audio buffers
    // take their times from the same source.
    const auto clock = nimbrel::core::Clock::system();
    return std::make_shared<CaptureWithSystemAudio>(
        std::make_shared<x11::X11CaptureService>(clock, display), audio::pulseAudioFactory(clock));
}

}  // namespace

TEST(CaptureWithAudio, AudioBuffersFlowBesideFrames) {
    XvfbServer xvfb;
    PulseAudioServer pulse;
    // PulseAudio clients find their server through this variable, so it must be set before the
    // engine starts a capture.
    setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    CaptureEngine engine(screenWithAudio(xvfb.display()), nimbrel::core::Clock::system());
    auto display = x11::X11DisplayEnumerator(xvfb.display()).currentDisplays().at(0);
    auto frames = engine.start(display, 30, true);
    // The stream is fetched after start(), which is told to capture audio by its last argument.
    auto audio = engine.audioStream();
    ASSERT_TRUE(audio);
    ASSERT_TRUE(nextWithin(frames, 3000ms));
    auto buffer = nextWithin(*audio, 3000ms);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->sampleBuffer->channels, 2);
    EXPECT_EQ(buffer->sampleBuffer->sampleRate, 48000);
    engine.stop();
    // Stopping has to finish both streams, so that no reader is left waiting on either.
    EXPECT_TRUE(audio->isFinished());
    EXPECT_TRUE(frames.isFinished());
}

TEST(CaptureWithAudio, NoAudioServerAtTheStartStillGivesFramesAndAudioOnceItComes) {
    XvfbServer xvfb;
    PulseAudioServer pulse(/*startNow=*/false);
    setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    CaptureEngine engine(screenWithAudio(xvfb.display()), nimbrel::core::Clock::system());
    auto display = x11::X11DisplayEnumerator(xvfb.display()).currentDisplays().at(0);
    auto frames = engine.start(display, 30, true);
    // The stream must exist while there is no server yet; the checks below show that it is open
    // but empty and that frames do not wait for it.
    auto audio = engine.audioStream();
    ASSERT_TRUE(audio) << "the audio stream waits for the audio server";
    EXPECT_TRUE(nextWithin(frames, 3000ms));
    EXPECT_FALSE(nextWithin(*audio, 300ms));
    pulse.start();
    // The limit is longer than for frames because the running capture must first find the server
    // that has just appeared.
    EXPECT_TRUE(nextWithin(*audio, 5000ms));
    engine.stop();
}
