#include "hostkit/capture_pipeline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/run_on.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"

namespace asio = boost::asio;

namespace nimbrel::hostkit {

namespace {
const char* pipelineCaseName(PipelineError::Case c) {
    switch (c) {
        case PipelineError::Case::captureError: return "captureError";
        case PipelineError::Case::encodeError: return "encodeError";
        case PipelineError::Case::alreadyRunning: return "alreadyRunning";
        case PipelineError::Case::noDisplay: return "noDisplay";
    }
    return "?";
}

// The executor under any strands wrapped around it.
asio::any_io_executor withoutStrands(asio::any_io_executor ex) {
    for (;;) {
        if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) ex = s->get_inner_executor();
        else if (auto* t = ex.target<asio::strand<asio::io_context::executor_type>>()) ex = t->get_inner_executor();
        else return ex;
    }
}

// Parameters, unlike a lambda's captures, live in the coroutine's own frame.
asio::awaitable<void> prepareOn(asio::any_io_executor plain,
                                std::function<void(const CompressionSettings&)> prepare,
                                CompressionSettings settings) {
    co_await asio::post(plain, asio::use_awaitable);
    prepare(settings);
}

int pixelsToInt(double v) {
    if (!std::isfinite(v) || v <= 0) return 0;
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(v);
}

}  // namespace

PipelineError::PipelineError(Case c, std::exception_ptr p)
    : std::runtime_error(pipelineCaseName(c)), kind(c), payload(std::move(p)) {}

std::shared_ptr<CapturePipeline> CapturePipeline::make(asio::any_io_executor ex,
                                                       PipelineConfiguration configuration,
                                                       PipelineBackends backends) {
    return std::shared_ptr<CapturePipeline>(
        new CapturePipeline(std::move(ex), std::move(configuration), std::move(backends)));
}

CapturePipeline::CapturePipeline(asio::any_io_executor ex, PipelineConfiguration c,
                                 PipelineBackends b)
    : strand_(asio::make_strand(ex)),
      config_(c),
      backends_(std::move(b)),
      dirtyFilter_(c.maxSkipDuration, backends_.clock->now()) {}

CapturePipeline::~CapturePipeline() {
    pumpTask_.cancel();
    keyframeTask_.cancel();
    // Capture and encoder threads hand data to streams only; stop them before the streams go.
    if (captureEngine_) captureEngine_->stop();
    if (encodeSession_) encodeSession_->stop();
    captureEngine_.reset();
    encodeSession_.reset();
    if (outputContinuation_) outputContinuation_->finish();
}

// Each public operation runs on the pipeline's strand. The bodies are plain functions rather than
// capturing lambdas: GCC 12 mishandles coroutine lambdas with non-trivial captures.
namespace {
asio::awaitable<core::AsyncStream<EncodeResult>> startBody(std::shared_ptr<CapturePipeline> self,
                                                           DisplayDescriptor display) {
    co_return self->startOnStrand(display);
}
asio::awaitable<void> stopBody(std::shared_ptr<CapturePipeline> self) {
    self->stopOnStrand();
    co_return;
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

asio::awaitable<core::AsyncStream<EncodeResult>> CapturePipeline::start(DisplayDescriptor display) {
    if (backends_.prepareEncoder) {
        // Off every strand: the session keeps answering while the encoder gets ready.
        CompressionSettings settings =
            EncodeSession::settingsFor(VideoCodec::hevc, pixelsToInt(display.pixelSize.width),
                                       pixelsToInt(display.pixelSize.height), config_.targetBitrate);
        settings.expectedFrameRate = config_.targetFPS;
        // A post, not a dispatch: dispatched from a thread of the same context it would run
        // inline, still inside the strand.
        const auto plain = withoutStrands(strand_.get_inner_executor());
        co_await core::runOn(plain, prepareOn(plain, backends_.prepareEncoder, settings));
    }
    co_return co_await core::runOn(strand_, startBody(shared_from_this(), std::move(display)));
}

asio::awaitable<void> CapturePipeline::stop() {
    co_await core::runOn(strand_, stopBody(shared_from_this()));
}

asio::awaitable<void> CapturePipeline::requestKeyframe() {
    co_await core::runOn(strand_, keyframeBody(shared_from_this()));
}

asio::awaitable<std::optional<core::AsyncStream<CapturedAudioBuffer>>>
CapturePipeline::captureAudioStream() {
    co_return co_await core::runOn(strand_, audioBody(shared_from_this()));
}

void CapturePipeline::requestKeyframeOnStrand() {
    dirtyFilter_.requestKeyframe();
    // Takes effect now rather than at the next change, which a static screen never makes.
    if (running_) reencodeLastPicture();
}

void CapturePipeline::reencodeLastPicture() {
    if (!running_ || !lastPicture_) return;
    CapturedFrame frame;
    frame.sampleBuffer = lastPicture_;
    frame.captureTime = backends_.clock->now();
    frame.idle = true;
    process(frame, false);
}

std::optional<core::AsyncStream<CapturedAudioBuffer>> CapturePipeline::audioStreamOnStrand() {
    if (!captureEngine_) return std::nullopt;
    return captureEngine_->audioStream();
}

core::AsyncStream<EncodeResult> CapturePipeline::startOnStrand(const DisplayDescriptor& display) {
    if (running_) throw PipelineError(PipelineError::Case::alreadyRunning);
    dirtyFilter_ = DirtyRectFilter(config_.maxSkipDuration, backends_.clock->now());
    lastPicture_.reset();
    counters_ = {};
    core::AsyncStream<EncodeResult> output;
    outputContinuation_ = output;

    auto engine = std::make_unique<CaptureEngine>(backends_.capture, backends_.clock);
    // The capture grabs a change only when the encoder can take it (or the filter dropped the
    // previous frame), so no converted frame waits to be replaced.
    engine->setPacedByConsumer(true);
    core::AsyncStream<CapturedFrame> frames;
    try {
        frames = engine->start(display, config_.targetFPS, config_.captureSystemAudio);
    } catch (...) {
        outputContinuation_.reset();
        throw;
    }
    captureEngine_ = std::move(engine);
    captureReady_ = captureEngine_->consumerReadySignal();

    const int width = pixelsToInt(display.pixelSize.width);
    const int height = pixelsToInt(display.pixelSize.height);
    // The sequence always begins with HEVC: its only caller asks for it.
    auto session = std::make_unique<EncodeSession>(VideoCodec::hevc, width, height, config_.targetBitrate,
                                                   backends_.encoderFactory, config_.targetFPS);
    session->setReadyHandler(captureReady_);
    std::optional<core::AsyncStream<EncodeResult>> encoded;
    try {
        encoded = session->start();
    } catch (...) {
        core::log::line("[NimbrelHost] HEVC encoder failed (" + core::errorText(std::current_exception()) +
                        "), falling back to H.264");
        session.reset();
        session = std::make_unique<EncodeSession>(VideoCodec::h264, width, height, config_.targetBitrate,
                                                  backends_.encoderFactory, config_.targetFPS);
        session->setReadyHandler(captureReady_);
        try {
            encoded = session->start();
        } catch (...) {
            session.reset();
            captureEngine_->stop();
            captureEngine_.reset();
            captureReady_ = {};
            outputContinuation_.reset();
            throw;
        }
    }
    encodeSession_ = std::move(session);
    activeCodec_ = encodeSession_->codec();
    running_ = true;
    pumpTask_ = core::Task::spawn(strand_, runPump(weak_from_this(), frames, *encoded));
    keyframeTask_ = core::Task::spawn(strand_, keyframeDeadlines(weak_from_this(), backends_.clock));
    return output;
}

void CapturePipeline::stopOnStrand() {
    pumpTask_.cancel();
    keyframeTask_.cancel();
    running_ = false;
    lastPicture_.reset();
    captureReady_ = {};
    if (captureEngine_) captureEngine_->stop();
    if (encodeSession_) encodeSession_->stop();
    captureEngine_.reset();
    encodeSession_.reset();
    if (outputContinuation_) {
        outputContinuation_->finish();
        outputContinuation_.reset();
    }
}

asio::awaitable<void> CapturePipeline::runPump(std::weak_ptr<CapturePipeline> weak,
                                               core::AsyncStream<CapturedFrame> frames,
                                               core::AsyncStream<EncodeResult> encoded) {
    if (auto self = weak.lock()) co_await self->pump(std::move(frames), std::move(encoded));
}

asio::awaitable<void> CapturePipeline::forward(std::weak_ptr<CapturePipeline> weak,
                                               core::AsyncStream<EncodeResult> encodeStream,
                                               core::Once<bool> done) {
    try {
        for (;;) {
            auto result = co_await encodeStream.next();
            if (!result) break;
            auto self = weak.lock();
            if (!self) continue;
            if (self->outputContinuation_) self->outputContinuation_->yield(std::move(*result));
        }
    } catch (...) {
    }
    done.resolve(true);
}

asio::awaitable<void> CapturePipeline::pump(core::AsyncStream<CapturedFrame> captureStream,
                                            core::AsyncStream<EncodeResult> encodeStream) {
    // Holds the pipeline until the pump ends.
    auto self = shared_from_this();
    core::Once<bool> forwardDone;
    core::Task forwarding =
        core::Task::spawn(strand_, forward(weak_from_this(), encodeStream, forwardDone));
    bool cancelled = false;
    for (;;) {
        std::optional<CapturedFrame> frame;
        try {
            frame = co_await captureStream.next();
        } catch (...) {
            cancelled = true;
            break;
        }
        if (!frame) break;
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            cancelled = true;
            break;
        }
        process(*frame, true);
    }
    const PumpCounters c = counters_;
    char line[160];
    std::snprintf(line, sizeof line,
                  "[CapturePipeline] SCKit frames total=%d idle=%d emptyDirty=%d skipped=%d encoded=%d",
                  c.total, c.idle, c.emptyDirty, c.skipped, c.encoded);
    core::log::line(line);

    if (!cancelled && running_) {
        // The capture ended by itself (the display server went away): flush the encoder, let
        // its last results through and end the output, so the consumer is not left waiting.
        if (encodeSession_) encodeSession_->stop();
        try {
            co_await forwardDone.wait();
        } catch (...) {
            // stop() ran meanwhile and has already ended everything.
        }
        if (running_) {
            running_ = false;
            keyframeTask_.cancel();
            lastPicture_.reset();
            captureReady_ = {};
            if (captureEngine_) captureEngine_->stop();
            captureEngine_.reset();
            encodeSession_.reset();
            if (outputContinuation_) {
                outputContinuation_->finish();
                outputContinuation_.reset();
            }
            pumpTask_.detach();
        }
    }
    forwarding.cancel();
}

void CapturePipeline::process(const CapturedFrame& frame, bool fromCapture) {
    // Counters describe what the capture delivered; re-encodes of the last picture are not frames.
    PumpCounters& c = counters_;
    if (fromCapture) {
        ++c.total;
        if (frame.idle) ++c.idle;
        if (frame.dirtyRects.empty()) ++c.emptyDirty;
    }
    if (frame.sampleBuffer) lastPicture_ = frame.sampleBuffer;
    const SkipDecision d =
        dirtyFilter_.evaluate(frame.dirtyRects, frame.cursorPos, frame.idle, frame.captureTime);
    if (d.kind == SkipDecision::Kind::skip) {
        if (fromCapture) {
            ++c.skipped;
            if (captureReady_) captureReady_();
        }
        return;
    }
    if (fromCapture) ++c.encoded;
    if (!encodeSession_) return;
    try {
        encodeSession_->encodeFrameWithHandler(frame, d.forceKeyframe, frame.dirtyRects);
    } catch (...) {
        if (captureReady_) captureReady_();
        if (outputContinuation_)
            outputContinuation_->yield(std::make_exception_ptr(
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
            // Never sooner than one frame interval, whatever the longest skip is set to.
            const core::Duration period = std::max<core::Duration>(
                self->dirtyFilter_.maxSkipDuration(),
                std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(
                    1.0 / static_cast<double>(CaptureEngine::framesPerSecondFor(self->config_.targetFPS)))));
            const auto now = clock->now();
            deadline = self->dirtyFilter_.lastEmitInstant + period;
            if (deadline <= now) {
                self->reencodeLastPicture();
                // Nothing emitted (no picture yet, or a longest skip below one frame interval):
                // look again one period on.
                deadline = std::max(self->dirtyFilter_.lastEmitInstant, now) + period;
            }
        }
        co_await core::sleepUntil(*clock, deadline);
    }
}

}  // namespace nimbrel::hostkit
