#pragma once
// The screen-capture service seam: which displays can be captured, and one running capture
// stream that calls back with screen samples and audio buffers on threads of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "hostkit/captured_frame.hpp"

namespace nimbrel::hostkit {

struct StreamConfiguration {
    std::uint32_t displayId = 0;
    int width = 0;
    int height = 0;
    PixelFormat pixelFormat = PixelFormat::i420;
    int queueDepth = 6;
    // Frames come no more often than this on average; after a still moment one may come early.
    int framesPerSecond = 60;
    bool showsCursor = false;
    bool capturesAudio = false;
    // A changed screen is grabbed only once the consumer has called consumerReady() for the
    // previous frame (the first frame needs no call), so nothing is converted only to be
    // replaced. Without it the stream grabs every change, at most at the frame rate on average.
    bool pacedByConsumer = false;
};

// Frame status as the service reports it; only complete and idle frames are passed on.
enum class FrameStatus : int {
    complete = 0,
    idle = 1,
    blank = 2,
    suspended = 3,
    started = 4,
    stopped = 5
};

struct ScreenSample {
    bool valid = true;
    std::shared_ptr<const VideoImage> image;
    // Absent: the service attached no frame info.
    std::optional<int> status;
    std::vector<Rect> dirtyRects;
};

struct StreamOutput {
    std::function<void(ScreenSample)> onScreen;
    std::function<void(std::shared_ptr<const AudioSampleBuffer>)> onAudio;  // empty: no audio
    // The capture ended by itself (the display server went away).
    std::function<void()> onEnded;
};

class CaptureStream {
  public:
    // Destroying a stream stops it and joins its threads.
    virtual ~CaptureStream() = default;
    virtual void stop() = 0;
    // The consumer can take the next frame. Safe from any thread; never blocks.
    virtual void consumerReady() {}
};

class CaptureService {
  public:
    virtual ~CaptureService() = default;
    // Ids of the displays that can be captured now, in the service's order; throws on failure.
    virtual std::vector<std::uint32_t> shareableDisplays() = 0;
    // Starts capturing; throws when the capture cannot start.
    virtual std::unique_ptr<CaptureStream> startCapture(const StreamConfiguration& config,
                                                        StreamOutput output) = 0;
};

}  // namespace nimbrel::hostkit
