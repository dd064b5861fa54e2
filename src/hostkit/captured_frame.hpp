#pragma once
// What the capture engine hands on: screen frames (with their dirty rectangles) and audio buffers.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "hostkit/geometry.hpp"

namespace nimbrel::hostkit {

// 4:2:0 layouts the encoders take: NV12 (Y plane, interleaved CbCr) or I420 (Y, Cb, Cr planes).
enum class PixelFormat : std::uint8_t { nv12, i420 };

// One converted screen image (BT.709, limited range). Buffers come from a fixed pool and go back
// to it when the last reference is dropped.
struct VideoImage {
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::i420;
    std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    int planeCount = 0;
    // Presentation time and duration in microseconds from the start of the stream.
    std::int64_t presentationTimeUs = 0;
    std::int64_t durationUs = 0;
    std::vector<std::uint8_t> storage;

    void allocate(int w, int h, PixelFormat f);
};

// A fixed set of image buffers. acquire() gives nothing when all are in use, so a slow consumer
// makes the producer skip rather than grow memory.
class FramePool : public std::enable_shared_from_this<FramePool> {
  public:
    static std::shared_ptr<FramePool> make(std::size_t capacity, int width, int height,
                                           PixelFormat format);
    std::shared_ptr<VideoImage> acquire();
    std::size_t available() const;
    std::size_t capacity() const { return capacity_; }

  private:
    FramePool(std::size_t capacity) : capacity_(capacity) {}
    void giveBack(VideoImage* image);

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::vector<std::unique_ptr<VideoImage>> free_;
};

struct CapturedFrame {
    // The screen image; absent means nothing to encode (the encoder ignores such a frame).
    std::shared_ptr<const VideoImage> sampleBuffer;
    core::TimePoint captureTime{};
    std::vector<Rect> dirtyRects;
    std::optional<Point> cursorPos;
    bool idle = false;

    bool isDirty() const { return !dirtyRects.empty(); }
};

// One buffer of system audio: interleaved float32 samples.
struct AudioSampleBuffer {
    int sampleRate = 48000;
    int channels = 2;
    std::vector<float> samples;
    core::TimePoint captureTime{};  // when the first sample of the buffer was recorded
};

struct CapturedAudioBuffer {
    std::shared_ptr<const AudioSampleBuffer> sampleBuffer;
};

}  // namespace nimbrel::hostkit
