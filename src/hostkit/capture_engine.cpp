/*
 * Runs one display capture and delivers its frames, and audio if wanted, as asynchronous streams.
 * start() checks the display, builds the configuration and gives the capture service callbacks
 * from an OutputHandler, which stamps and filters samples and passes them on. stop() takes the
 * running parts out under the mutex, ends the capture and finishes the streams. A consumer that
 * falls behind gets frames merged by foldNewer(), and its ready signal reaches the capture through
 * a separate link with a mutex of its own.
 */
#include "hostkit/capture_engine.hpp"

#include <cmath>
#include <limits>

namespace nimbrel::hostkit {

CaptureError::CaptureError(Case c, std::exception_ptr e)
    : std::runtime_error(c == Case::streamStartFailed ? "streamStartFailed" : "noShareableDisplay"),
      kind(c),
      cause(std::move(e)) {}

// Reads only its own two fixed fields and yields into the streams; touches no engine state.
struct CaptureEngine::OutputHandler {
    core::AsyncStream<CapturedFrame> continuation;
    std::optional<core::AsyncStream<CapturedAudioBuffer>> audioContinuation;
    std::shared_ptr<core::Clock> clock;
    std::function<void(CapturedFrame)> direct;  // set: frames skip the stream

    void screen(ScreenSample sample) const {
        if (!sample.valid) return;
        // The time is that of arrival here, taken before any other work on the sample.
        const auto captureTime = clock->now();
        bool idle = false;
        // A sample without a status counts as a changed frame; one with a status other than
        // complete or idle is dropped.
        if (sample.status) {
            if (*sample.status == static_cast<int>(FrameStatus::complete)) {
                idle = false;
            } else if (*sample.status == static_cast<int>(FrameStatus::idle)) {
                idle = true;
            } else {
                return;
            }
        }
        CapturedFrame frame;
        frame.sampleBuffer = std::move(sample.image);
        frame.captureTime = captureTime;
        for (const Rect& r : sample.dirtyRects)
            if (!r.isEmpty()) frame.dirtyRects.push_back(r);
        frame.idle = idle;
        // With a direct handler set, the stream carries no frames, only its end.
        if (direct)
            direct(std::move(frame));
        else
            continuation.yield(std::move(frame));
    }
    void audio(std::shared_ptr<const AudioSampleBuffer> buffer) const {
        if (audioContinuation) audioContinuation->yield(CapturedAudioBuffer{std::move(buffer)});
    }
    StreamOutput output(const std::shared_ptr<OutputHandler>& self) const {
        StreamOutput out;
        // The callbacks share ownership of the handler, so it lives as long as the capture can
        // call them, even after stop() has let go of outputHandler_.
        out.onScreen = [self](ScreenSample s) { self->screen(std::move(s)); };
        out.onEnded = [self] {
            self->continuation.finish();
            if (self->audioContinuation) self->audioContinuation->finish();
        };
        if (audioContinuation)
            out.onAudio = [self](std::shared_ptr<const AudioSampleBuffer> b) {
                self->audio(std::move(b));
            };
        return out;
    }
};

CaptureEngine::CaptureEngine(std::shared_ptr<CaptureService> service,
                             std::shared_ptr<core::Clock> clock)
    : service_(std::move(service)), clock_(std::move(clock)) {}

CaptureEngine::~CaptureEngine() {
    stop();
}

// 59.94 gives 60, 0 and negative rates give 1, and 1000 gives 240. NaN and infinity give 60.
int CaptureEngine::framesPerSecondFor(double targetFPS) {
    if (!std::isfinite(targetFPS)) return 60;
    const double r = std::round(targetFPS);  // halves away from zero
    if (r < 1) return 1;
    if (r > 240) return 240;
    return static_cast<int>(r);
}

namespace {
// The range is tested before the cast, because converting a double that does not fit an int is
// undefined behaviour.
int sizeToInt(double v) {
    if (!std::isfinite(v) || v <= 0) return 0;
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(v);  // fraction dropped
}

}  // namespace

void CaptureEngine::foldNewer(CapturedFrame& waiting, CapturedFrame&& newer) {
    // The consumer never sees the waiting frame by itself, so its changed areas must travel with
    // the newer one or they would go unnoticed.
    newer.dirtyRects.insert(newer.dirtyRects.begin(), waiting.dirtyRects.begin(),
                            waiting.dirtyRects.end());
    // One rectangle around all of them may cover unchanged pixels too, but it bounds the size of
    // the list however many frames are folded.
    if (newer.dirtyRects.size() > kMaxFoldedRects) {
        Rect around;
        for (const Rect& r : newer.dirtyRects) around = around.united(r);
        newer.dirtyRects.assign(1, around);
    }
    // Idle only if both are: an idle frame that replaces an unread changed one still has changes
    // to show. The capture time stays that of the newer frame.
    newer.idle = newer.idle && waiting.idle;
    if (!newer.cursorPos) newer.cursorPos = waiting.cursorPos;
    if (!newer.sampleBuffer) newer.sampleBuffer = std::move(waiting.sampleBuffer);
    waiting = std::move(newer);
}

core::AsyncStream<CapturedFrame> CaptureEngine::start(const DisplayDescriptor& display,
                                                      double targetFPS, bool captureAudio) {
    // Held until the capture has started, so a stop() from another thread waits for the lock. It
    // sets stopRequested_ before that, which is how start() learns of it at the end.
    std::unique_lock lock(mutex_);
    const auto ids = service_->shareableDisplays();
    bool found = false;
    for (auto id : ids)
        if (id == display.id) {
            found = true;
            break;
        }
    if (!found) throw CaptureError(CaptureError::Case::noShareableDisplay);

    StreamConfiguration config;
    config.displayId = display.id;
    config.pixelFormat = PixelFormat::i420;
    config.width = sizeToInt(display.pixelSize.width);
    config.height = sizeToInt(display.pixelSize.height);
    config.showsCursor = false;
    config.queueDepth = 6;
    config.framesPerSecond = framesPerSecondFor(targetFPS);
    config.capturesAudio = captureAudio;
    config.pacedByConsumer = pacedByConsumer_;

    std::optional<core::AsyncStream<CapturedAudioBuffer>> audioContinuation;
    if (captureAudio) {
        audioContinuation.emplace();
        audioStream_ = audioContinuation;
    }
    // Paced, the capture hands on one frame per ready signal, so one waits at most; a newer frame
    // that still finds one waiting replaces it and takes its changes along.
    core::AsyncStream<CapturedFrame> frames(
        pacedByConsumer_ ? 1 : static_cast<std::size_t>(config.queueDepth),
        &CaptureEngine::foldNewer);
    auto handler = std::make_shared<OutputHandler>(
        OutputHandler{frames, audioContinuation, clock_, frameHandler_});
    outputHandler_ = handler;

    std::unique_ptr<CaptureStream> stream;
    try {
        stream = service_->startCapture(config, handler->output(handler));
    } catch (...) {
        if (!captureAudio) {
            outputHandler_.reset();
            throw CaptureError(CaptureError::Case::streamStartFailed, std::current_exception());
        }
        // One more try without audio; the first error is dropped.
        audioContinuation->finish();
        audioStream_.reset();
        config.capturesAudio = false;
        // The retry needs a handler without audio, but yields into the same frame stream that is
        // returned below.
        handler = std::make_shared<OutputHandler>(
            OutputHandler{frames, std::nullopt, clock_, frameHandler_});
        outputHandler_ = handler;
        try {
            stream = service_->startCapture(config, handler->output(handler));
        } catch (...) {
            outputHandler_.reset();
            throw CaptureError(CaptureError::Case::streamStartFailed, std::current_exception());
        }
    }
    stream_ = std::move(stream);
    {
        // The link's mutex is taken while mutex_ is held, here and in stop(); taking them the
        // other way round somewhere could deadlock.
        std::lock_guard link(readyLink_->mutex);
        readyLink_->stream = stream_.get();
    }
    if (stopRequested_.load()) {
        // stop() came while we were starting: it wins.
        lock.unlock();
        // stop() locks mutex_ itself, hence the unlock first. Neither function clears
        // stopRequested_, so a start() after an earlier stop() ends here as well.
        stop();
        throw CaptureError(
            CaptureError::Case::streamStartFailed,
            std::make_exception_ptr(std::runtime_error("capture stopped while starting")));
    }
    return frames;
}

void CaptureEngine::stop() {
    stopRequested_.store(true);
    std::unique_ptr<CaptureStream> stream;
    std::shared_ptr<OutputHandler> handler;
    std::optional<core::AsyncStream<CapturedAudioBuffer>> audio;
    {
        std::lock_guard lock(mutex_);
        {
            std::lock_guard link(readyLink_->mutex);
            readyLink_->stream = nullptr;
        }
        // The parts are moved out under the lock and ended after its release, so a slow capture
        // shutdown does not hold up audioStream(). A second stop() finds them empty and has
        // nothing to end.
        stream = std::move(stream_);
        handler = std::move(outputHandler_);
        audio = std::move(audioStream_);
        // A moved-from optional still counts as holding a value; the reset makes audioStream()
        // return nothing from now on.
        audioStream_.reset();
    }
    if (stream) {
        stream->stop();
        stream.reset();
    }
    // Finishes the streams even if the capture never reported its end, so that a reader is not
    // left waiting.
    if (handler) {
        handler->continuation.finish();
        if (handler->audioContinuation) handler->audioContinuation->finish();
    }
    if (audio) audio->finish();
}

std::function<void()> CaptureEngine::consumerReadySignal() const {
    // The signal owns the link and not the engine, so it may be called after the engine is gone
    // and then does nothing. Holding the link's mutex during consumerReady() keeps stop() from
    // destroying the stream in the middle of the call.
    return [link = readyLink_] {
        std::lock_guard lock(link->mutex);
        if (link->stream) link->stream->consumerReady();
    };
}

std::optional<core::AsyncStream<CapturedAudioBuffer>> CaptureEngine::audioStream() const {
    std::lock_guard lock(mutex_);
    return audioStream_;
}

}  // namespace nimbrel::hostkit
