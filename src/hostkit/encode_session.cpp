#include "hostkit/encode_session.hpp"

#include <string>

namespace nimbrel::hostkit {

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
    s.dataRateLimitBytes = targetBitrate / 8;
    s.dataRateLimitSeconds = 1;
    return s;
}

core::AsyncStream<EncodeResult> EncodeSession::start() {
    std::lock_guard lock(mutex_);
    core::AsyncStream<EncodeResult> stream;
    continuation_ = stream;
    std::unique_ptr<CompressionSession> session;
    if (width_ <= 0 || height_ <= 0) throw EncodeError(EncodeError::Case::sessionCreationFailed, 0);
    CompressionSettings settings = settingsFor(codec_, width_, height_, targetBitrate_);
    settings.expectedFrameRate = expectedFrameRate_;
    session = factory_(settings);
    if (!session) throw EncodeError(EncodeError::Case::sessionCreationFailed, 0);
    session_ = std::move(session);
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
        std::lock_guard lock(mutex_);
        session = std::move(session_);
        continuation = std::move(continuation_);
        continuation_.reset();
    }
    if (session) {
        session->completeFrames();
        session->invalidate();
    }
    if (continuation) continuation->finish();
}

void EncodeSession::encodeFrameWithHandler(const CapturedFrame& frame, bool forceKeyframe,
                                           const std::vector<Rect>& dirtyRects) {
    std::lock_guard lock(mutex_);
    if (!session_) throw EncodeError(EncodeError::Case::sessionNotStarted);
    if (!frame.sampleBuffer) {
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

void EncodeSession::submit(std::shared_ptr<const VideoImage> image, std::int64_t ptsUs,
                           std::int64_t durationUs, core::TimePoint captureTime, bool force,
                           const std::vector<Rect>& rois) {
    const auto submitted = clock_->now();
    auto continuation = continuation_;
    auto dropped = dropped_;
    int status = session_->encodeFrame(
        std::move(image), ptsUs, durationUs, force, rois,
        [submitted, captureTime, continuation, dropped, clock = clock_](
            int st, std::shared_ptr<EncodedSample> sample) {
            const auto encodeDuration = clock->now() - submitted;
            if (st == 0 && sample && sample->frameDropped) {
                // A newer frame took its place before the encoder got to it: nothing to send.
                dropped->fetch_add(1, std::memory_order_relaxed);
            } else if (st == 0 && sample) {
                if (!continuation) return;
                EncodedFrame frame;
                frame.isKeyframe =
                    !sample->frameDropped && sample->notSync.has_value() && !*sample->notSync;
                frame.byteCount = static_cast<std::int64_t>(sample->data.size());
                frame.captureTime = captureTime;
                frame.encodeDuration = encodeDuration;
                frame.sampleBuffer = std::move(sample);
                continuation->yield(std::move(frame));
            } else if (continuation) {
                continuation->yield(
                    std::make_exception_ptr(EncodeError(EncodeError::Case::encodeFailed, st)));
            }
        });
    // A refused frame occupies nothing; a backend that cannot tell has taken it by now.
    if (ready_ && (status != 0 || readyOnReturn_)) ready_();
    if (status != 0) throw EncodeError(EncodeError::Case::encodeFailed, status);
}

}  // namespace nimbrel::hostkit
