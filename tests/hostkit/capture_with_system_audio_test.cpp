// The screen service and the system-audio recorder as one capture service: audio is recorded
// only for a capture that asks for it, only once the screen stream runs, and stops after it.
#include "hostkit/capture_with_system_audio.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hostkit_fakes.hpp"

using namespace nimbrel::hostkit;
using nimbrel::testing::FakeCaptureService;

namespace {

// Records the recorder's starts and stops, and the screen's stops, in one order.
struct SystemAudioJoinLog {
    std::vector<std::string> events;
    std::function<void(std::shared_ptr<const AudioSampleBuffer>)> sink;
};

class SystemAudioJoinRecorder : public CaptureStream {
  public:
    explicit SystemAudioJoinRecorder(SystemAudioJoinLog& log) : log_(log) {}
    ~SystemAudioJoinRecorder() override { log_.events.push_back("audio destroyed"); }
    void stop() override { log_.events.push_back("audio stopped"); }

  private:
    SystemAudioJoinLog& log_;
};

struct SystemAudioJoinFixture {
    std::shared_ptr<FakeCaptureService> screen = std::make_shared<FakeCaptureService>();
    SystemAudioJoinLog log;
    CaptureWithSystemAudio service{screen, [this](auto sink) -> std::unique_ptr<CaptureStream> {
                                       log.events.push_back("audio started after " +
                                                            std::to_string(screen->starts.size()) +
                                                            " screen start");
                                       log.sink = std::move(sink);
                                       return std::make_unique<SystemAudioJoinRecorder>(log);
                                   }};

    StreamOutput output(int* audioBuffers) {
        StreamOutput out;
        out.onScreen = [](ScreenSample) {};
        if (audioBuffers)
            out.onAudio = [audioBuffers](std::shared_ptr<const AudioSampleBuffer>) {
                ++*audioBuffers;
            };
        return out;
    }
};

}  // namespace

TEST(CaptureWithSystemAudio, RecordsAudioOnlyWhenAskedAndStopsItAfterTheScreen) {
    for (const bool withAudio : {false, true}) {
        SCOPED_TRACE(withAudio ? "with audio" : "screen only");
        SystemAudioJoinFixture f;
        f.screen->ids = {7, 9};
        EXPECT_EQ(f.service.shareableDisplays(), (std::vector<std::uint32_t>{7, 9}));
        StreamConfiguration config;
        config.capturesAudio = withAudio;
        int buffers = 0;
        auto stream = f.service.startCapture(config, f.output(&buffers));
        ASSERT_EQ(f.screen->starts.size(), 1u);
        EXPECT_EQ(f.screen->starts[0].capturesAudio, withAudio)
            << "the configuration passes as given";
        stream->consumerReady();
        EXPECT_EQ(f.screen->readies.load(), 1) << "readiness is the screen's";
        if (!withAudio) {
            EXPECT_TRUE(f.log.events.empty()) << "no recorder for a screen-only capture";
            stream.reset();
            EXPECT_EQ(f.screen->stops, 0) << "the screen's own stream, handed back as it is";
            continue;
        }
        ASSERT_EQ(f.log.events, std::vector<std::string>{"audio started after 1 screen start"});
        f.log.sink(std::make_shared<AudioSampleBuffer>());
        EXPECT_EQ(buffers, 1) << "the recorder feeds the capture's own audio output";
        stream.reset();
        EXPECT_EQ(f.screen->stops, 1);
        EXPECT_EQ(f.log.events, (std::vector<std::string>{"audio started after 1 screen start",
                                                          "audio stopped", "audio destroyed"}));
    }
}

TEST(CaptureWithSystemAudio, NothingIsRecordedWhenTheScreenCannotStartOrAudioHasNoOutput) {
    SystemAudioJoinFixture f;
    f.screen->failStarts = 1;
    StreamConfiguration config;
    config.capturesAudio = true;
    int buffers = 0;
    EXPECT_THROW(f.service.startCapture(config, f.output(&buffers)), std::runtime_error);
    EXPECT_TRUE(f.log.events.empty());

    try {
        f.service.startCapture(config, f.output(nullptr));
        ADD_FAILURE() << "audio without an audio output must not start";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "audio requested without an audio output");
    }
    EXPECT_TRUE(f.log.events.empty());
}
