/*
 * Passes frames from the caller's thread to a worker thread through a single slot guarded by
 * mutex_. encodeFrame fills the slot; run empties it and calls the subclass's encodeJob, or
 * flushCodec when completeFrames has asked for a flush. wake_ tells the worker there is work, and
 * idle_ tells completeFrames that a pass has ended. Outputs of dropped frames and the ready
 * callback run with the mutex released, so they can hand in another frame without deadlock.
 */
#include "hostkit/queued_compression_session.hpp"

#include <cerrno>

namespace nimbrel::hostkit {

namespace {
// The encoders' "end of stream" status (FFmpeg's AVERROR_EOF), for frames after the end.
constexpr int kEndOfStream = -541478725;
}  // namespace

QueuedCompressionSession::~QueuedCompressionSession() {
    // The subclass part is already gone here, so its own destructor must have joined the worker,
    // which calls its virtual methods. A second call then finds no thread and no waiting frame.
    QueuedCompressionSession::invalidate();
}

std::shared_ptr<EncodedSample> QueuedCompressionSession::droppedSample(std::int64_t ptsUs) {
    auto s = std::make_shared<EncodedSample>();
    s->presentationTimeUs = ptsUs;
    s->frameDropped = true;
    return s;
}

void QueuedCompressionSession::startWorker() {
    thread_ = std::thread([this] { run(); });
}

int QueuedCompressionSession::encodeFrame(std::shared_ptr<const VideoImage> image,
                                          std::int64_t ptsUs, std::int64_t durationUs,
                                          bool forceKeyframe, const std::vector<Rect>& rois,
                                          CompressionOutput output) {
    if (!image) return -EINVAL;
    if (int status = accept(*image); status != 0) return status;
    Job job{std::move(image), ptsUs, durationUs, forceKeyframe, rois, std::move(output)};
    std::optional<Job> replaced;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return kEndOfStream;
        if (waiting_) {
            // If waiting frame A asked for a keyframe and its replacement B did not, B is still
            // encoded as one.
            job.force = job.force || waiting_->force;
            replaced = std::move(waiting_);
            ++replaced_;
        }
        waiting_ = std::move(job);
    }
    wake_.notify_all();
    if (replaced) {
        // Its image goes back to the capture pool now, before its output runs.
        replaced->image.reset();
        replaced->output(0, droppedSample(replaced->ptsUs));
    }
    return 0;
}

bool QueuedCompressionSession::notifyWhenReady(std::function<void()> ready) {
    std::lock_guard lock(mutex_);
    ready_ = std::move(ready);
    return true;
}

void QueuedCompressionSession::completeFrames() {
    std::unique_lock lock(mutex_);
    // Without a worker nobody would clear flushRequested_, and the wait below would never end.
    if (closed_ || !thread_.joinable()) return;
    flushRequested_ = true;
    wake_.notify_all();
    // With a frame waiting this takes two passes of run: one encodes the frame, the next flushes.
    idle_.wait(lock, [this] { return !waiting_ && !flushRequested_ && !busy_; });
    closed_ = true;
}

void QueuedCompressionSession::invalidate() {
    std::optional<Job> left;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        stopping_ = true;
        left = std::move(waiting_);
        // A moved-from optional still holds a value, so without the reset the slot would look
        // occupied.
        waiting_.reset();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (left) {
        left->image.reset();
        left->output(0, droppedSample(left->ptsUs));
    }
}

std::uint64_t QueuedCompressionSession::replacedFrames() const {
    std::lock_guard lock(mutex_);
    return replaced_;
}

bool QueuedCompressionSession::idle() const {
    std::lock_guard lock(mutex_);
    return !waiting_ && !flushRequested_ && !busy_;
}

void QueuedCompressionSession::run() {
    for (;;) {
        std::optional<Job> job;
        bool flush = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || waiting_ || flushRequested_; });
            if (stopping_) break;
            // The waiting frame goes first: a flush asked for after it covers it.
            if (waiting_) {
                job = std::move(waiting_);
                waiting_.reset();
            } else {
                flush = true;
            }
            // Set under the same lock that emptied the slot, so idle() cannot report true between
            // taking a frame and encoding it.
            busy_ = true;
        }
        if (job) {
            encodeJob(*job);
        } else if (flush) {
            flushCodec();
        }
        bool ready = false;
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
            if (flush) flushRequested_ = false;
            ready = job && !waiting_;
        }
        idle_.notify_all();
        // Nothing left to encode: a frame made now is encoded the moment it arrives, so it shows
        // the screen as late as possible instead of ageing behind the one before it.
        if (ready && ready_) ready_();
    }
    {
        // Releases a completeFrames call still waiting when invalidate stopped the worker before
        // its flush.
        std::lock_guard lock(mutex_);
        busy_ = false;
        flushRequested_ = false;
    }
    idle_.notify_all();
}

}  // namespace nimbrel::hostkit
