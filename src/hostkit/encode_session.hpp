#pragma once
// One real-time video encoder: captured frames in, a stream of results out (the backend keeps at
// most one frame waiting, so the results cannot outrun the captures). Keyframes
// are the first frame and the forced ones; dirty rectangles become region-of-interest hints.
// A bound on the results that wait for their reader may be set: a frame that finds it full is
// dropped, and so is every frame after it up to the next keyframe, which a decoder needs to go on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "core/async_stream.hpp"
#include "hostkit/captured_frame.hpp"

namespace nimbrel::hostkit {

enum class VideoCodec : std::uint8_t { hevc, h264 };

// One compressed frame as the encoder delivered it, with what a decoder needs to start.
struct EncodedSample {
    VideoCodec codec = VideoCodec::hevc;
    // VPS, SPS, PPS (HEVC) or SPS, PPS (H.264), without start codes.
    std::vector<std::vector<std::uint8_t>> parameterSets;
    // NAL units, each behind a 4-byte big-endian length.
    std::vector<std::uint8_t> data;
    std::int64_t presentationTimeUs = 0;
    // Absent: the encoder attached nothing (not a keyframe); true: a sync sample.
    std::optional<bool> notSync;
    bool frameDropped = false;
};

struct EncodedFrame {
    std::shared_ptr<const EncodedSample> sampleBuffer;
    core::TimePoint captureTime{};
    core::Duration encodeDuration{};
    bool isKeyframe = false;
    std::int64_t byteCount = 0;

    std::int64_t presentationTimestampUs() const {
        return sampleBuffer ? sampleBuffer->presentationTimeUs : 0;
    }
};

class EncodeError : public std::runtime_error {
  public:
    enum class Case {
        sessionCreationFailed,
        preparationFailed,
        encodeFailed,
        codecUnavailable,
        sessionNotStarted
    };
    EncodeError(Case c, int status = 0);
    Case kind;
    int status;
};

// A result on an encoder's or a pipeline's output stream: a frame or a failure.
using EncodeResult = std::variant<EncodedFrame, std::exception_ptr>;

// Settings handed to the encoder backend when it is created.
struct CompressionSettings {
    VideoCodec codec = VideoCodec::hevc;
    int width = 0;
    int height = 0;
    bool realTime = true;
    bool allowFrameReordering = false;
    int maxKeyFrameInterval = 10000;            // frames
    double maxKeyFrameIntervalDuration = 3600;  // seconds
    bool prioritizeSpeedOverQuality = true;
    std::int64_t averageBitRate = 0;      // bits per second
    std::int64_t dataRateLimitBytes = 0;  // per dataRateLimitSeconds
    double dataRateLimitSeconds = 1;
    PixelFormat pixelFormat = PixelFormat::i420;
    double expectedFrameRate = 60;  // frames per second the pipeline asks of the encoder
};

// Called once per submitted frame, on the backend's own thread: the compressed sample, or a
// non-zero status (or no sample: a frame the encoder dropped; or a sample marked `frameDropped`:
// a frame a newer one replaced before the encoder took it).
using CompressionOutput = std::function<void(int status, std::shared_ptr<EncodedSample> sample)>;

// The compression backend (FFmpeg in production).
class CompressionSession {
  public:
    // Destroying a session joins its threads without emitting pending frames.
    virtual ~CompressionSession() = default;
    // 0 on success.
    virtual int prepareToEncodeFrames() { return 0; }
    // Hands one image over; returns non-zero when it is refused. `output` runs once for it.
    virtual int encodeFrame(std::shared_ptr<const VideoImage> image, std::int64_t ptsUs,
                            std::int64_t durationUs, bool forceKeyframe,
                            const std::vector<Rect>& regionsOfInterest,
                            CompressionOutput output) = 0;
    // Emits every pending frame.
    virtual void completeFrames() = 0;
    virtual void invalidate() = 0;
    // The pixel layout the session takes.
    virtual PixelFormat pixelFormat() const { return PixelFormat::i420; }
    // Asks for `ready` to run (on any thread) whenever the session has no frame left to work
    // on, so that the next one would be encoded at once. False: the session cannot tell, and
    // counts as ready as soon as encodeFrame returns.
    virtual bool notifyWhenReady(std::function<void()> /*ready*/) { return false; }
};

// Makes a backend session; throws EncodeError(sessionCreationFailed) when it cannot.
using CompressionSessionFactory =
    std::function<std::unique_ptr<CompressionSession>(const CompressionSettings&)>;

class EncodeSession {
  public:
    // `clock` times each frame's encode duration.
    EncodeSession(VideoCodec codec, int width, int height, std::int64_t targetBitrate,
                  CompressionSessionFactory factory, double expectedFrameRate,
                  std::shared_ptr<core::Clock> clock);
    // Flushes nothing: a session that was not stopped is torn down, its threads joined.
    ~EncodeSession();
    EncodeSession(const EncodeSession&) = delete;
    EncodeSession& operator=(const EncodeSession&) = delete;

    // Set before start(): runs (on any thread) whenever the encoder can take the next frame at
    // once: when it has finished the frames it was handed, or when one was refused or ignored.
    void setReadyHandler(std::function<void()> ready) { ready_ = std::move(ready); }
    // Set before start(): kept until the first encoded frame is out (or the session goes).
    void holdUntilFirstFrame(std::shared_ptr<void> hold) { firstFrameHold_ = std::move(hold); }
    // Set before start(): at most `frames` encoded frames wait in the output stream (0, the
    // default: no bound). `onBacklog` runs (on the encoder's thread, no lock held) when a frame
    // finds the stream full and the frames from it on are dropped until a keyframe; the owner
    // asks for that keyframe there, without calling into this session from the handler.
    void setOutputBound(std::size_t frames, std::function<void()> onBacklog) {
        outputBound_ = frames;
        backlog_ = std::move(onBacklog);
    }

    core::AsyncStream<EncodeResult> start();
    void requestKeyframe();
    void stop();
    void encode(std::shared_ptr<const VideoImage> image, std::int64_t ptsUs,
                std::int64_t durationUs, core::TimePoint captureTime, bool forceKeyframe);
    void encodeFrameWithHandler(const CapturedFrame& frame, bool forceKeyframe,
                                const std::vector<Rect>& dirtyRects);

    VideoCodec codec() const { return codec_; }
    // Frames the encoder dropped because a newer one replaced them while they waited.
    std::uint64_t droppedFrames() const { return dropped_->load(std::memory_order_relaxed); }
    // Encoded frames dropped because the reader fell behind (see setOutputBound).
    std::uint64_t backlogDrops() const { return backlogDropped_->load(std::memory_order_relaxed); }
    static CompressionSettings settingsFor(VideoCodec codec, int width, int height,
                                           std::int64_t targetBitrate);

  private:
    struct Output;
    void submit(std::shared_ptr<const VideoImage> image, std::int64_t ptsUs,
                std::int64_t durationUs, core::TimePoint captureTime, bool force,
                const std::vector<Rect>& rois);

    const VideoCodec codec_;
    const int width_;
    const int height_;
    const std::int64_t targetBitrate_;
    CompressionSessionFactory factory_;
    const double expectedFrameRate_;
    const std::shared_ptr<core::Clock> clock_;
    std::mutex mutex_;
    std::unique_ptr<CompressionSession> session_;
    std::optional<core::AsyncStream<EncodeResult>> continuation_;
    std::shared_ptr<Output> output_;  // the bounded way into continuation_
    bool pendingIDRRequest_ = false;
    std::function<void()> ready_;
    std::shared_ptr<void> firstFrameHold_;
    std::size_t outputBound_ = 0;
    std::function<void()> backlog_;
    bool readyOnReturn_ = true;  // the backend does not signal readiness itself
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> backlogDropped_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace nimbrel::hostkit
