/*
 * Passes captured frames to a compression backend and turns its callbacks into one stream of
 * encoded frames and failures. start() creates the stream and the backend session, both encode
 * calls decide whether to force a keyframe and then go through submit(), and stop() flushes the
 * backend before it finishes the stream. mutex_ guards the session state, while Output has its own
 * lock, so a result can be delivered while a submission holds mutex_. The result callback shares
 * ownership of Output, the clock and the drop counter instead of referring to the EncodeSession.
 */
#include "hostkit/encode_session.hpp"

#include <string>

#include "core/log.hpp"

namespace nimbrel::hostkit {

// Where the encoder's results enter the output stream. Only frames count against the bound: a
// failure that finds the stream full is dropped, as it would only have been logged. The
// backend's thread and a stopping thread both deliver here, hence the lock.
struct EncodeSession::Output {
    Output(std::size_t bound, std::function<void()> backlog,
           std::shared_ptr<std::atomic<std::uint64_t>> dropped)
        : stream(bound
                     ? core::AsyncStream<EncodeResult>(bound, [](EncodeResult&, EncodeResult&&) {})
                     : core::AsyncStream<EncodeResult>()),
          bound(bound),
          onBacklog(std::move(backlog)),
          dropped(std::move(dropped)) {}

    const core::AsyncStream<EncodeResult> stream;
    const std::size_t bound;  // 0: none
    const std::function<void()> onBacklog;
    const std::shared_ptr<std::atomic<std::uint64_t>> dropped;
    std::mutex mutex;
    std::shared_ptr<void> untilFirstFrame;  // EncodeSession::holdUntilFirstFrame
    // Called after each frame handed over; the first call takes the hold and later ones move out a
    // null pointer. `hold` is declared before the guard and so destroyed after it, which leaves
    // the mutex free while a last reference runs its deleter.
    void firstFrameOut() {
        std::shared_ptr<void> hold;  // let go outside the lock
        std::lock_guard lock(mutex);
        hold = std::move(untilFirstFrame);
    }
    // A frame was dropped: the frames after it refer to it, so none is of use before a keyframe.
    bool awaitingKeyframe = false;
    std::uint64_t backlogs = 0;

    // With a bound of 3 and three results waiting, the next ordinary frame is dropped and begins a
    // backlog. Those after it are dropped too, even once the reader has made room, because they
    // build on the lost one. The next keyframe ends this: it replaces what waits if the stream is
    // still full, or else joins the queue.
    void frame(EncodedFrame f) {
        std::uint64_t backlog = 0;  // set: this frame began a backlog
        {
            std::lock_guard lock(mutex);
            // A bound of 0 makes this false for every frame, so awaitingKeyframe is never set and
            // nothing is dropped here.
            const bool full = bound && stream.pending() >= bound;
            if (f.isKeyframe) {
                // A keyframe always gets in: a decoder needs nothing that waits before it.
                awaitingKeyframe = false;
                if (full)
                    dropped->fetch_add(stream.replaceWaiting(std::move(f)),
                                       std::memory_order_relaxed);
                else
                    stream.yield(std::move(f));
                return;
            }
            if (!full && !awaitingKeyframe) {
                stream.yield(std::move(f));
                return;
            }
            dropped->fetch_add(1, std::memory_order_relaxed);
            // Only the first drop of a run gets past this line, so the owner is asked for one
            // keyframe per backlog and not one per lost frame.
            if (awaitingKeyframe) return;
            awaitingKeyframe = true;
            backlog = ++backlogs;
        }
        // A reader that stays slow would fill the log: the first backlog and every 100th.
        if (backlog % 100 == 1)
            core::log::warn("[EncodeSession] " + std::to_string(bound) +
                            " encoded frames wait unsent; dropping frames until a keyframe "
                            "(backlog " +
                            std::to_string(backlog) + ", " + std::to_string(dropped->load()) +
                            " frames dropped so far)");
        // The lock's scope has ended, so a slow handler does not hold up another thread that
        // delivers a result.
        if (onBacklog) onBacklog();
    }
};

namespace {
const char* caseName(EncodeError::Case c) {
    switch (c) {
        case EncodeError::Case::sessionCreationFailed:
            return "sessionCreationFailed";
        case EncodeError::Case::preparationFailed:
            return "preparationFailed";
        case EncodeError::Case::encodeFailed:
            return "encodeFailed";
        case EncodeError::Case::codecUnavailable:
            return "codecUnavailable";
        case EncodeError::Case::sessionNotStarted:
            return "sessionNotStarted";
    }
    return "?";
}
}  // namespace

EncodeError::EncodeError(Case c, int s)
    : std::runtime_error(std::string(caseName(c)) + "(" + std::to_string(s) + ")"),
      kind(c),
      status(s) {}

EncodeSession::EncodeSession(VideoCodec codec, int width, int height, std::int64_t targetBitrate,
                             CompressionSessionFactory factory, double expectedFrameRate,
                             std::shared_ptr<core::Clock> clock)
    : codec_(codec),
      width_(width),
      height_(height),
      targetBitrate_(targetBitrate),
      factory_(std::move(factory)),
      expectedFrameRate_(expectedFrameRate),
      clock_(std::move(clock)) {}

EncodeSession::~EncodeSession() {
    std::unique_ptr<CompressionSession> session;
    {
        std::lock_guard lock(mutex_);
        session = std::move(session_);
    }
    if (session) session->invalidate();
}

CompressionSettings EncodeSession::settingsFor(VideoCodec codec, int width, int height,
                                               std::int64_t targetBitrate) {
    CompressionSettings s;
    s.codec = codec;
    s.width = width;
    s.height = height;
    s.averageBitRate = targetBitrate;
    // The limit is the average rate in bytes over one second: 8,000,000 bits per second gives
    // 1,000,000 bytes.
    s.dataRateLimitBytes = targetBitrate / 8;
    s.dataRateLimitSeconds = 1;
    return s;
}

core::AsyncStream<EncodeResult> EncodeSession::start() {
    std::lock_guard lock(mutex_);
    // Bound, backlog handler and first-frame hold are handed to Output here, so setting them later
    // does not affect this stream.
    output_ = std::make_shared<Output>(outputBound_, backlog_, backlogDropped_);
    output_->untilFirstFrame = std::move(firstFrameHold_);
    core::AsyncStream<EncodeResult> stream = output_->stream;
    continuation_ = stream;
    std::unique_ptr<CompressionSession> session;
    if (width_ <= 0 || height_ <= 0) throw EncodeError(EncodeError::Case::sessionCreationFailed, 0);
    CompressionSettings settings = settingsFor(codec_, width_, height_, targetBitrate_);
    settings.expectedFrameRate = expectedFrameRate_;
    session = factory_(settings);
    if (!session) throw EncodeError(EncodeError::Case::sessionCreationFailed, 0);
    session_ = std::move(session);
    // False only when a handler is set and the backend agrees to call it. Otherwise submit()
    // signals readiness itself as soon as encodeFrame() returns.
    readyOnReturn_ = !(ready_ && session_->notifyWhenReady(ready_));
    if (int status = session_->prepareToEncodeFrames(); status != 0)
        throw EncodeError(EncodeError::Case::preparationFailed, status);
    return stream;
}

void EncodeSession::requestKeyframe() {
    std::lock_guard lock(mutex_);
    pendingIDRRequest_ = true;
}

void EncodeSession::stop() {
    std::unique_ptr<CompressionSession> session;
    std::optional<core::AsyncStream<EncodeResult>> continuation;
    {
        // Once the session is taken out, further encode calls throw sessionNotStarted and a second
        // stop() finds nothing to do. The flush then runs without mutex_, so it does not block
        // other callers.
        std::lock_guard lock(mutex_);
        session = std::move(session_);
        continuation = std::move(continuation_);
        continuation_.reset();
    }
    if (session) {
        session->completeFrames();
        session->invalidate();
    }
    // Finished last, so that the frames completeFrames() emits still find the stream open.
    if (continuation) continuation->finish();
}

void EncodeSession::encodeFrameWithHandler(const CapturedFrame& frame, bool forceKeyframe,
                                           const std::vector<Rect>& dirtyRects) {
    std::lock_guard lock(mutex_);
    if (!session_) throw EncodeError(EncodeError::Case::sessionNotStarted);
    if (!frame.sampleBuffer) {
        // A frame without an image gives the encoder no work, so the next one is invited at once.
        // The handler runs here with mutex_ held, and std::mutex is not recursive: it must not
        // call back into this session on the same thread.
        if (ready_) ready_();
        return;
    }
    bool force = false;
    std::vector<Rect> rois;
    if (forceKeyframe) {
        pendingIDRRequest_ = false;
        force = true;
    } else {
        const bool pending = pendingIDRRequest_;
        pendingIDRRequest_ = false;
        // Dirty rectangles serve as hints only when no keyframe is due. A pending request wins
        // over them and forces a keyframe without regions; with neither, the frame goes in
        // unforced and without hints.
        if (!dirtyRects.empty() && !pending) {
            rois = dirtyRects;
        } else {
            force = pending;
        }
    }
    submit(frame.sampleBuffer, frame.sampleBuffer->presentationTimeUs,
           frame.sampleBuffer->durationUs, frame.captureTime, force, rois);
}

void EncodeSession::encode(std::shared_ptr<const VideoImage> image, std::int64_t ptsUs,
                           std::int64_t durationUs, core::TimePoint captureTime,
                           bool forceKeyframe) {
    std::lock_guard lock(mutex_);
    if (!session_) throw EncodeError(EncodeError::Case::sessionNotStarted);
    const bool force = forceKeyframe || pendingIDRRequest_;
    pendingIDRRequest_ = false;
    submit(std::move(image), ptsUs, durationUs, captureTime, force, {});
}

// The caller must hold mutex_ and have checked session_, as nothing here does either.
void EncodeSession::submit(std::shared_ptr<const VideoImage> image, std::int64_t ptsUs,
                           std::int64_t durationUs, core::TimePoint captureTime, bool force,
                           const std::vector<Rect>& rois) {
    const auto submitted = clock_->now();
    auto output = output_;
    auto dropped = dropped_;
    int status = session_->encodeFrame(
        std::move(image), ptsUs, durationUs, force, rois,
        [submitted, captureTime, output, dropped, clock = clock_](
            int st, std::shared_ptr<EncodedSample> sample) {
            const auto encodeDuration = clock->now() - submitted;
            if (st == 0 && sample && sample->frameDropped) {
                // A newer frame took its place before the encoder got to it: nothing to send.
                dropped->fetch_add(1, std::memory_order_relaxed);
            } else if (st == 0 && sample) {
                if (!output) return;
                EncodedFrame frame;
                // Only a flag that is present and false marks a keyframe; an absent flag or true
                // means an ordinary frame.
                frame.isKeyframe =
                    !sample->frameDropped && sample->notSync.has_value() && !*sample->notSync;
                // Read before the sample is moved into the frame below, which leaves `sample`
                // null.
                frame.byteCount = static_cast<std::int64_t>(sample->data.size());
                frame.captureTime = captureTime;
                frame.encodeDuration = encodeDuration;
                frame.sampleBuffer = std::move(sample);
                output->frame(std::move(frame));
                output->firstFrameOut();
            } else if (output) {
                // Failures go straight to the stream, past Output::frame(), so they neither count
                // as backlog drops nor start a wait for a keyframe.
                output->stream.yield(
                    std::make_exception_ptr(EncodeError(EncodeError::Case::encodeFailed, st)));
            }
        });
    // A refused frame occupies nothing; a backend that cannot tell has taken it by now.
    if (ready_ && (status != 0 || readyOnReturn_)) ready_();
    // Thrown after the readiness signal, so a refused frame does not leave the owner waiting for
    // one.
    if (status != 0) throw EncodeError(EncodeError::Case::encodeFailed, status);
}

}  // namespace nimbrel::hostkit
