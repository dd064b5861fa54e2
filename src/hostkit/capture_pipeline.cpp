#include "hostkit/capture_pipeline.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/off_thread.hpp"
#include "core/run_on.hpp"
#include "core/serial_executor.hpp"

namespace asio = boost::asio;

namespace nimbrel::hostkit {

namespace {
const char* pipelineCaseName(PipelineError::Case c) {
    switch (c) {
        case PipelineError::Case::captureError:
            return "captureError";
        case PipelineError::Case::encodeError:
            return "encodeError";
        case PipelineError::Case::alreadyRunning:
            return "alreadyRunning";
        case PipelineError::Case::noDisplay:
            return "noDisplay";
    }
    return "?";
}

int pixelsToInt(double v) {
    if (!std::isfinite(v) || v <= 0) return 0;
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(v);
}

}  // namespace

PipelineError::PipelineError(Case c, std::exception_ptr p)
    : std::runtime_error(pipelineCaseName(c)), kind(c), payload(std::move(p)) {}

// What the capture thread and the pipeline's strand share. The capture thread runs each frame
// through the skip filter as it is grabbed and hands what passes to the encoder, so a frame
// reaches the encoder without a hop through the strand; keyframe requests and the longest-skip
// deadline come from the strand. One lock for both keeps a forced keyframe and a captured frame
// from crossing in the filter.
struct CapturePipeline::FrameGate {
    FrameGate(core::Duration maxSkip, core::TimePoint now) : dirtyFilter(maxSkip, now) {}

    std::mutex mutex;
    DirtyRectFilter dirtyFilter;
    // The newest picture the filter saw: a forced keyframe on a static screen encodes it again.
    std::shared_ptr<const VideoImage> lastPicture;
    PumpCounters counters;
    bool open = false;  // from start to stop: frames are wanted
    // Attached once the encoder runs; the pipeline owns it and detaches it here before it goes.
    EncodeSession* encoder = nullptr;
    std::optional<core::AsyncStream<EncodeResult>> output;
    // Lets the capture grab the next change.
    std::function<void()> captureReady;
    // What the capture grabbed while the encoder was still starting (the newest, with the
    // changes of any before it).
    std::optional<CapturedFrame> early;

    void reset(core::Duration maxSkip, core::TimePoint now) {
        std::lock_guard lock(mutex);
        dirtyFilter = DirtyRectFilter(maxSkip, now);
        lastPicture.reset();
        counters = {};
        early.reset();
        open = true;
    }
    // The capture thread's way in.
    void captured(CapturedFrame frame) {
        std::lock_guard lock(mutex);
        if (!open) return;  // after stop: dropped uncounted
        if (!encoder) {
            if (early)
                CaptureEngine::foldNewer(*early, std::move(frame));
            else
                early = std::move(frame);
            return;
        }
        process(frame, true);
    }
    void attach(EncodeSession* session, core::AsyncStream<EncodeResult> out,
                std::function<void()> ready) {
        std::lock_guard lock(mutex);
        encoder = session;
        output = std::move(out);
        captureReady = std::move(ready);
        if (early) {
            const CapturedFrame first = std::move(*early);
            early.reset();
            process(first, true);
        }
    }
    // From here on nothing reaches the encoder, which may then be stopped.
    void close() {
        std::lock_guard lock(mutex);
        open = false;
        encoder = nullptr;
        output.reset();
        captureReady = {};
        early.reset();
        lastPicture.reset();
    }
    // Takes effect now rather than at the next change, which a static screen never makes.
    void requestKeyframe(core::TimePoint now) {
        std::lock_guard lock(mutex);
        dirtyFilter.requestKeyframe();
        reencodeLastPicture(now);
    }
    PumpCounters countersNow() {
        std::lock_guard lock(mutex);
        return counters;
    }

    // The lock held: a forced keyframe encodes the last picture again.
    void reencodeLastPicture(core::TimePoint now) {
        if (!encoder || !lastPicture) return;
        CapturedFrame frame;
        frame.sampleBuffer = lastPicture;
        frame.captureTime = now;
        frame.idle = true;
        process(frame, false);
    }
    // The lock held: runs one frame through the filter and, when it passes, into the encoder.
    void process(const CapturedFrame& frame, bool fromCapture);
};

std::shared_ptr<CapturePipeline> CapturePipeline::make(asio::any_io_executor ex,
                                                       PipelineConfiguration configuration,
                                                       PipelineBackends backends) {
    if (!backends.clock) throw std::invalid_argument("a capture pipeline needs a clock");
    return std::shared_ptr<CapturePipeline>(
        new CapturePipeline(std::move(ex), std::move(configuration), std::move(backends)));
}

CapturePipeline::CapturePipeline(asio::any_io_executor ex, PipelineConfiguration c,
                                 PipelineBackends b)
    : executor_(core::serialExecutor(std::move(ex))),
      config_(c),
      backends_(std::move(b)),
      gate_(std::make_shared<FrameGate>(c.maxSkipDuration, backends_.clock->now())) {}

CapturePipeline::~CapturePipeline() {
    gate_->close();
    pumpTask_.cancel();
    keyframeTask_.cancel();
    // What the encoder still delivers while it winds down is not wanted.
    if (outputContinuation_) outputContinuation_->finish();
    // Capture and encoder threads hand data to streams only; stop them before the streams go.
    if (captureEngine_) captureEngine_->stop();
    if (encodeSession_) encodeSession_->stop();
    captureEngine_.reset();
    encodeSession_.reset();
}

// Each public operation runs on the pipeline's executor (at once when the caller is on it). The
// bodies are plain functions rather than capturing lambdas: GCC 12 mishandles coroutine lambdas
// with non-trivial captures.
namespace {
asio::awaitable<core::AsyncStream<EncodeResult>> startBody(std::shared_ptr<CapturePipeline> self,
                                                           DisplayDescriptor display,
                                                           std::shared_ptr<void> hold) {
    co_return self->startOnStrand(display, std::move(hold));
}
asio::awaitable<std::shared_ptr<CapturePipeline::Workers>> stopBody(
    std::shared_ptr<CapturePipeline> self) {
    co_return std::make_shared<CapturePipeline::Workers>(self->releaseWorkers());
}
asio::awaitable<void> keyframeBody(std::shared_ptr<CapturePipeline> self) {
    self->requestKeyframeOnStrand();
    co_return;
}
asio::awaitable<std::optional<core::AsyncStream<CapturedAudioBuffer>>> audioBody(
    std::shared_ptr<CapturePipeline> self) {
    co_return self->audioStreamOnStrand();
}
}  // namespace

CompressionSettings CapturePipeline::preparedEncoderSettings(const PipelineConfiguration& config,
                                                             const DisplayDescriptor& display) {
    CompressionSettings settings =
        EncodeSession::settingsFor(VideoCodec::hevc, pixelsToInt(display.pixelSize.width),
                                   pixelsToInt(display.pixelSize.height), config.targetBitrate);
    settings.expectedFrameRate = config.targetFPS;
    return settings;
}

asio::awaitable<core::AsyncStream<EncodeResult>> CapturePipeline::start(DisplayDescriptor display) {
    std::shared_ptr<void> hold =
        backends_.holdBackgroundWork ? backends_.holdBackgroundWork() : nullptr;
    if (backends_.prepareEncoder) {
        // Off every io thread: the session keeps answering while the encoder gets ready.
        const CompressionSettings settings = preparedEncoderSettings(config_, display);
        // Built apart from the co_await: GCC 12 destroys temporaries of a co_await expression
        // twice.
        std::function<void()> prepare = [prepare = backends_.prepareEncoder, settings] {
            prepare(settings);
        };
        auto readied = core::offThread(std::move(prepare));
        co_await std::move(readied);
    }
    co_return co_await core::runOn(executor_,
                                   startBody(shared_from_this(), std::move(display), hold));
}

asio::awaitable<void> CapturePipeline::stop() {
    auto workers = co_await core::runOn(executor_, stopBody(shared_from_this()));
    // Joining the capture and encoder threads blocks: never on an io thread.
    std::function<void()> join = [workers] { workers->stop(); };
    workers.reset();
    auto joined = core::offThread(std::move(join));
    co_await std::move(joined);
}

asio::awaitable<void> CapturePipeline::requestKeyframe() {
    co_await core::runOn(executor_, keyframeBody(shared_from_this()));
}

asio::awaitable<std::optional<core::AsyncStream<CapturedAudioBuffer>>>
CapturePipeline::captureAudioStream() {
    co_return co_await core::runOn(executor_, audioBody(shared_from_this()));
}

void CapturePipeline::requestKeyframeOnStrand() {
    gate_->requestKeyframe(backends_.clock->now());
}

PumpCounters CapturePipeline::lastCounters() const {
    return gate_->countersNow();
}

std::optional<core::AsyncStream<CapturedAudioBuffer>> CapturePipeline::audioStreamOnStrand() {
    if (!captureEngine_) return std::nullopt;
    return captureEngine_->audioStream();
}

core::AsyncStream<EncodeResult> CapturePipeline::startOnStrand(const DisplayDescriptor& display,
                                                               std::shared_ptr<void> hold) {
    if (running_) throw PipelineError(PipelineError::Case::alreadyRunning);
    gate_->reset(config_.maxSkipDuration, backends_.clock->now());
    try {
        return startStages(display, std::move(hold));
    } catch (...) {
        gate_->close();
        throw;
    }
}

core::AsyncStream<EncodeResult> CapturePipeline::startStages(const DisplayDescriptor& display,
                                                             std::shared_ptr<void> hold) {
    auto engine = std::make_unique<CaptureEngine>(backends_.capture, backends_.clock);
    // The capture grabs a change only when the encoder can take it (or the filter dropped the
    // previous frame), so no converted frame waits to be replaced.
    engine->setPacedByConsumer(true);
    engine->setFrameHandler([gate = gate_](CapturedFrame f) { gate->captured(std::move(f)); });
    core::AsyncStream<CapturedFrame> frames =
        engine->start(display, config_.targetFPS, config_.captureSystemAudio);
    captureEngine_ = std::move(engine);
    const std::function<void()> captureReady = captureEngine_->consumerReadySignal();
    // An encoder that fell behind its reader asks for the keyframe that lets the client go on;
    // on the strand, as the client's own requests are.
    const std::function<void()> backlog = [ex = executor_, gate = gate_, clock = backends_.clock] {
        asio::post(ex, [gate, clock] { gate->requestKeyframe(clock->now()); });
    };

    const int width = pixelsToInt(display.pixelSize.width);
    const int height = pixelsToInt(display.pixelSize.height);
    // The sequence always begins with HEVC: its only caller asks for it.
    auto session = std::make_unique<EncodeSession>(VideoCodec::hevc, width, height,
                                                   config_.targetBitrate, backends_.encoderFactory,
                                                   config_.targetFPS, backends_.clock);
    session->setReadyHandler(captureReady);
    session->setOutputBound(kEncodedFramesWaiting, backlog);
    session->holdUntilFirstFrame(hold);
    std::optional<core::AsyncStream<EncodeResult>> encoded;
    try {
        encoded = session->start();
    } catch (...) {
        core::log::warn("[NimbrelHost] HEVC encoder failed (" +
                        core::errorText(std::current_exception()) + "), falling back to H.264");
        session.reset();
        session = std::make_unique<EncodeSession>(VideoCodec::h264, width, height,
                                                  config_.targetBitrate, backends_.encoderFactory,
                                                  config_.targetFPS, backends_.clock);
        session->setReadyHandler(captureReady);
        session->setOutputBound(kEncodedFramesWaiting, backlog);
        session->holdUntilFirstFrame(hold);
        try {
            encoded = session->start();
        } catch (...) {
            session.reset();
            captureEngine_->stop();
            captureEngine_.reset();
            throw;
        }
    }
    encodeSession_ = std::move(session);
    activeCodec_ = encodeSession_->codec();
    // The encoder's stream is the output: its results reach the consumer without a hop.
    outputContinuation_ = *encoded;
    gate_->attach(encodeSession_.get(), *encoded, captureReady);
    running_ = true;
    pumpTask_ = core::Task::spawn(executor_, runPump(weak_from_this(), frames, *encoded));
    keyframeTask_ =
        core::Task::spawn(executor_, keyframeDeadlines(weak_from_this(), backends_.clock));
    return *encoded;
}

CapturePipeline::Workers CapturePipeline::releaseWorkers() {
    pumpTask_.cancel();
    keyframeTask_.cancel();
    running_ = false;
    gate_->close();
    // What the encoder still delivers while it winds down is not wanted: the output ends now.
    if (outputContinuation_) {
        outputContinuation_->finish();
        outputContinuation_.reset();
    }
    Workers w;
    w.captureEngine = std::move(captureEngine_);
    w.encodeSession = std::move(encodeSession_);
    return w;
}

void CapturePipeline::Workers::stop() {
    // Capture first: it stops handing frames on; then the encoder finishes what it holds.
    if (captureEngine) captureEngine->stop();
    if (encodeSession) encodeSession->stop();
    captureEngine.reset();
    encodeSession.reset();
}

void CapturePipeline::stopOnStrand() {
    releaseWorkers().stop();
}

asio::awaitable<void> CapturePipeline::runPump(std::weak_ptr<CapturePipeline> weak,
                                               core::AsyncStream<CapturedFrame> frames,
                                               core::AsyncStream<EncodeResult> encoded) {
    if (auto self = weak.lock()) co_await self->pump(std::move(frames), std::move(encoded));
}

asio::awaitable<void> CapturePipeline::pump(core::AsyncStream<CapturedFrame> captureStream,
                                            core::AsyncStream<EncodeResult> encodeStream) {
    // Holds the pipeline until the pump ends.
    auto self = shared_from_this();
    bool cancelled = false;
    // The frames themselves go to the gate on the capture thread: this stream only tells when the
    // capture has ended.
    for (;;) {
        std::optional<CapturedFrame> frame;
        try {
            frame = co_await captureStream.next();
        } catch (...) {
            cancelled = true;
            break;
        }
        if (!frame) break;
    }
    const PumpCounters c = gate_->countersNow();
    char line[160];
    std::snprintf(
        line, sizeof line,
        "[CapturePipeline] X11 frames total=%d idle=%d emptyDirty=%d skipped=%d encoded=%d",
        c.total, c.idle, c.emptyDirty, c.skipped, c.encoded);
    core::log::line(line);

    if (!cancelled && running_ && outputContinuation_ && !encodeStream.isFinished()) {
        // The capture ended by itself (the display server went away): the encoder's last results
        // still reach the output, then it ends, so the consumer is not left waiting. The flush
        // and the joins happen off the io threads.
        pumpTask_.detach();
        running_ = false;
        keyframeTask_.cancel();
        gate_->close();
        auto workers = std::make_shared<Workers>();
        workers->captureEngine = std::move(captureEngine_);
        workers->encodeSession = std::move(encodeSession_);
        outputContinuation_.reset();
        // EncodeSession::stop flushes into the stream and then finishes it.
        std::function<void()> join = [workers] { workers->stop(); };
        workers.reset();
        auto joined = core::offThread(std::move(join));
        co_await std::move(joined);
    }
}

void CapturePipeline::FrameGate::process(const CapturedFrame& frame, bool fromCapture) {
    // Counters describe what the capture delivered; re-encodes of the last picture are not frames.
    PumpCounters& c = counters;
    if (fromCapture) {
        ++c.total;
        if (frame.idle) ++c.idle;
        if (frame.dirtyRects.empty()) ++c.emptyDirty;
    }
    if (frame.sampleBuffer) lastPicture = frame.sampleBuffer;
    const SkipDecision d =
        dirtyFilter.evaluate(frame.dirtyRects, frame.cursorPos, frame.idle, frame.captureTime);
    if (d.kind == SkipDecision::Kind::skip) {
        if (fromCapture) {
            ++c.skipped;
            if (captureReady) captureReady();
        }
        return;
    }
    if (fromCapture) ++c.encoded;
    if (!encoder) return;
    try {
        encoder->encodeFrameWithHandler(frame, d.forceKeyframe, frame.dirtyRects);
    } catch (...) {
        if (captureReady) captureReady();
        if (output)
            output->yield(std::make_exception_ptr(
                PipelineError(PipelineError::Case::encodeError, std::current_exception())));
    }
}

asio::awaitable<void> CapturePipeline::keyframeDeadlines(std::weak_ptr<CapturePipeline> weak,
                                                         std::shared_ptr<core::Clock> clock) {
    for (;;) {
        core::TimePoint deadline;
        {
            auto self = weak.lock();
            if (!self || !self->running_) co_return;
            FrameGate& gate = *self->gate_;
            std::lock_guard lock(gate.mutex);
            // Never sooner than one frame interval, whatever the longest skip is set to.
            const core::Duration period = std::max<core::Duration>(
                gate.dirtyFilter.maxSkipDuration(),
                std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(
                    1.0 / static_cast<double>(
                              CaptureEngine::framesPerSecondFor(self->config_.targetFPS)))));
            const auto now = clock->now();
            deadline = gate.dirtyFilter.lastEmitInstant + period;
            if (deadline <= now) {
                gate.reencodeLastPicture(now);
                // Nothing emitted (no picture yet, or a longest skip below one frame interval):
                // look again one period on.
                deadline = std::max(gate.dirtyFilter.lastEmitInstant, now) + period;
            }
        }
        co_await core::sleepUntil(*clock, deadline);
    }
}

}  // namespace nimbrel::hostkit
