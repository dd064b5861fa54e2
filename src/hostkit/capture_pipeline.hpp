#pragma once
// Ties capture to the encoder for one display: every captured frame goes through the skip
// filter on the capture thread as it is grabbed, the frames it lets through go to the encoder's
// thread, and the encoder yields its results straight into the pipeline's output stream, which
// its reader (a session's strand) takes them from. The pipeline's operations run on its owner's
// strand (a session's), or on a strand of its own when given a plain executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/async_stream.hpp"
#include "core/clock.hpp"
#include "core/task.hpp"
#include "hostkit/capture_engine.hpp"
#include "hostkit/dirty_rect_filter.hpp"
#include "hostkit/encode_session.hpp"

namespace nimbrel::hostkit {

struct PipelineConfiguration {
    double targetFPS = 60;
    VideoCodec codec = VideoCodec::hevc;
    std::int64_t targetBitrate = 8'000'000;
    core::Duration maxSkipDuration = std::chrono::seconds(5);
    bool captureSystemAudio = false;
};

class PipelineError : public std::runtime_error {
  public:
    enum class Case { captureError, encodeError, alreadyRunning, noDisplay };
    PipelineError(Case c, std::exception_ptr payload = nullptr);
    Case kind;
    std::exception_ptr payload;
};

// The real services behind a pipeline; tests put fakes here.
struct PipelineBackends {
    std::shared_ptr<CaptureService> capture;
    CompressionSessionFactory encoderFactory;
    std::shared_ptr<core::Clock> clock;
    // Optional: readies the encoder for these settings ahead of encoderFactory (an encoder's
    // timing run). It may block for a moment, so the pipeline calls it on a thread of its own,
    // never on the strand it shares with its session.
    std::function<void(const CompressionSettings&)> prepareEncoder;
    // Optional: held from start() until the encoder's first picture is out, so that work the
    // host can put off (its background encoder timing) leaves that picture the cores.
    std::function<std::shared_ptr<void>()> holdBackgroundWork;
};

// Counters of one pump run (also written to the log when the pump ends).
struct PumpCounters {
    int total = 0, idle = 0, emptyDirty = 0, skipped = 0, encoded = 0;
};

class CapturePipeline : public std::enable_shared_from_this<CapturePipeline> {
  public:
    // Encoded frames that may wait for the output's reader (about 130 ms at 60 frames a second);
    // beyond it the encoder drops frames until the keyframe the pipeline then forces.
    static constexpr std::size_t kEncodedFramesWaiting = 8;

    static std::shared_ptr<CapturePipeline> make(boost::asio::any_io_executor ex,
                                                 PipelineConfiguration configuration,
                                                 PipelineBackends backends);
    // Stops capture and encoder and joins their threads.
    ~CapturePipeline();

    // Throws PipelineError(alreadyRunning), the capture start error unchanged, or the H.264
    // start error when neither encoder starts.
    boost::asio::awaitable<core::AsyncStream<EncodeResult>> start(DisplayDescriptor display);
    boost::asio::awaitable<void> stop();
    boost::asio::awaitable<std::optional<core::AsyncStream<CapturedAudioBuffer>>>
    captureAudioStream();
    boost::asio::awaitable<void> requestKeyframe();

    // What start() on `display` readies the encoder for (prepareEncoder): HEVC at the display's
    // size and the configured rate. A host may ready the same ahead of any session.
    static CompressionSettings preparedEncoderSettings(const PipelineConfiguration& configuration,
                                                       const DisplayDescriptor& display);

    const PipelineConfiguration& configuration() const { return config_; }
    // The codec of the running encoder (for logs and tests).
    std::optional<VideoCodec> activeCodec() const { return activeCodec_; }
    PumpCounters lastCounters() const;
    bool isRunning() const { return running_; }

    // The threads of a running pipeline, taken out of it to be stopped and joined.
    struct Workers {
        std::unique_ptr<CaptureEngine> captureEngine;
        std::unique_ptr<EncodeSession> encodeSession;
        // Blocks until both threads are joined: call off the io threads.
        void stop();
    };

    // The bodies of the operations above; call only on the pipeline's executor.
    core::AsyncStream<EncodeResult> startOnStrand(const DisplayDescriptor& display,
                                                  std::shared_ptr<void> firstPictureHold);
    // Stops and joins here (blocking); stop() joins off the io threads instead.
    void stopOnStrand();
    // Ends the output and hands over the threads; the pipeline is stopped once they are.
    Workers releaseWorkers();
    void requestKeyframeOnStrand();
    std::optional<core::AsyncStream<CapturedAudioBuffer>> audioStreamOnStrand();

  private:
    struct FrameGate;
    CapturePipeline(boost::asio::any_io_executor ex, PipelineConfiguration c, PipelineBackends b);
    // startOnStrand past its checks: capture, then an encoder, then the gate between them.
    core::AsyncStream<EncodeResult> startStages(const DisplayDescriptor& display,
                                                std::shared_ptr<void> firstPictureHold);
    boost::asio::awaitable<void> pump(core::AsyncStream<CapturedFrame> captureStream,
                                      core::AsyncStream<EncodeResult> encodeStream);
    static boost::asio::awaitable<void> runPump(std::weak_ptr<CapturePipeline> weak,
                                                core::AsyncStream<CapturedFrame> frames,
                                                core::AsyncStream<EncodeResult> encoded);
    static boost::asio::awaitable<void> keyframeDeadlines(std::weak_ptr<CapturePipeline> weak,
                                                          std::shared_ptr<core::Clock> clock);

    boost::asio::any_io_executor executor_;  // serial: the owner's strand or one of its own
    const PipelineConfiguration config_;
    PipelineBackends backends_;
    std::unique_ptr<CaptureEngine> captureEngine_;
    std::unique_ptr<EncodeSession> encodeSession_;
    core::Task pumpTask_;
    core::Task keyframeTask_;
    bool running_ = false;
    // The encoder's own result stream, handed out by start(): the encoder yields into it.
    std::optional<core::AsyncStream<EncodeResult>> outputContinuation_;
    // The filter and what it feeds, shared with the capture thread.
    const std::shared_ptr<FrameGate> gate_;
    std::optional<VideoCodec> activeCodec_;
};

}  // namespace nimbrel::hostkit
