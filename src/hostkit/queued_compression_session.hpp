#pragma once
// A compression backend that encodes on a thread of its own. At most one frame waits for that
// thread: a newer frame replaces the waiting one, so a slow encoder falls behind by one frame at
// most instead of by a whole queue. The replaced frame's output is told it was dropped (a sample
// with `frameDropped`), and a keyframe asked for with it passes to its replacement. Frames the
// codec already holds are not touched; frames leave in the order they came.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hostkit/encode_session.hpp"

namespace nimbrel::hostkit {

class QueuedCompressionSession : public CompressionSession {
  public:
    struct Job {
        std::shared_ptr<const VideoImage> image;
        std::int64_t ptsUs = 0;
        std::int64_t durationUs = 0;
        bool force = false;
        std::vector<Rect> rois;
        CompressionOutput output;
    };

    ~QueuedCompressionSession() override;

    int encodeFrame(std::shared_ptr<const VideoImage> image, std::int64_t ptsUs,
                    std::int64_t durationUs, bool forceKeyframe,
                    const std::vector<Rect>& regionsOfInterest, CompressionOutput output) final;
    // Waits for the waiting frame and the codec's own, then refuses further frames.
    void completeFrames() final;
    // Joins the thread; a frame still waiting is reported dropped. Subclasses extend it to free
    // their codec and must call it from their destructor.
    void invalidate() override;

    // `ready` runs on the worker thread each time it has finished a frame and none waits.
    bool notifyWhenReady(std::function<void()> ready) final;

    // Frames replaced while waiting, since creation.
    std::uint64_t replacedFrames() const;
    // Nothing waits and nothing is being encoded.
    bool idle() const;

    // The sample that tells an output its frame was replaced.
    static std::shared_ptr<EncodedSample> droppedSample(std::int64_t ptsUs);

  protected:
    // Call once the codec is ready (at the end of the subclass's constructor).
    void startWorker();
    // A non-zero status refuses the frame before it is queued.
    virtual int accept(const VideoImage&) const { return 0; }
    // On the worker thread: hand one frame to the codec; `job.output` runs once for it, now or
    // when the codec emits it.
    virtual void encodeJob(Job& job) = 0;
    // On the worker thread: emit everything the codec still holds.
    virtual void flushCodec() = 0;

  private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::optional<Job> waiting_;
    bool flushRequested_ = false;
    bool busy_ = false;
    bool closed_ = false;
    bool stopping_ = false;
    std::uint64_t replaced_ = 0;
    std::function<void()> ready_;  // set before the first frame
    std::thread thread_;
};

}  // namespace nimbrel::hostkit
