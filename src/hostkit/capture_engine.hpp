#pragma once
// Owns one capture stream of one display and turns its samples into a frame stream and, when
// asked, an audio stream.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/async_stream.hpp"
#include "hostkit/capture_service.hpp"
#include "hostkit/display_descriptor.hpp"

namespace nimbrel::hostkit {

class CaptureError : public std::runtime_error {
  public:
    enum class Case { streamStartFailed, noShareableDisplay };
    CaptureError(Case c, std::exception_ptr cause = nullptr);
    Case kind;
    std::exception_ptr cause;  // streamStartFailed: the service's error as it was reported
};

class CaptureEngine {
  public:
    explicit CaptureEngine(std::shared_ptr<CaptureService> service,
                           std::shared_ptr<core::Clock> clock);
    // Stops and joins the capture: its threads must not outlive the engine.
    ~CaptureEngine();
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    // Called once per engine. Throws CaptureError or the service's listing error.
    core::AsyncStream<CapturedFrame> start(const DisplayDescriptor& display, double targetFPS,
                                           bool captureAudio);
    // Ends both streams; a start() still in progress ends with streamStartFailed.
    void stop();

    std::optional<core::AsyncStream<CapturedAudioBuffer>> audioStream() const;
    bool stopRequested() const { return stopRequested_.load(); }

    // Set before start(): grab a changed screen only once the consumer says it can take a frame.
    void setPacedByConsumer(bool paced) { pacedByConsumer_ = paced; }
    // Set before start(): every frame goes to `handler` on the capture thread as it is grabbed,
    // without waiting in the frame stream, which then only tells when the capture ended. The
    // handler must return quickly and must not stop the engine.
    void setFrameHandler(std::function<void(CapturedFrame)> handler) {
        frameHandler_ = std::move(handler);
    }
    // Tells the running capture that its consumer can take the next frame. The function may be
    // called from any thread, also after stop() or after the engine is gone (it then does nothing).
    std::function<void()> consumerReadySignal() const;

    // Frame rate actually asked of the service: rounded half away from zero, clamped to 1...240.
    static int framesPerSecondFor(double targetFPS);
    // The newest-frame rule for a frame that finds an older one still waiting: the newer picture
    // wins; the older one's changes still count, and the pair is idle only when both were. Past
    // kMaxFoldedRects the changes become the one rectangle around them all, so that a waiting
    // frame stays small however many frames fold into it.
    static void foldNewer(CapturedFrame& waiting, CapturedFrame&& newer);
    static constexpr std::size_t kMaxFoldedRects = 32;

  private:
    struct OutputHandler;
    // The link from consumer-ready signals to the running stream; cut by stop().
    struct ReadyLink {
        std::mutex mutex;
        CaptureStream* stream = nullptr;
    };

    std::shared_ptr<CaptureService> service_;
    std::shared_ptr<core::Clock> clock_;
    mutable std::mutex mutex_;
    std::atomic<bool> stopRequested_{false};
    std::unique_ptr<CaptureStream> stream_;
    std::shared_ptr<OutputHandler> outputHandler_;
    std::optional<core::AsyncStream<CapturedAudioBuffer>> audioStream_;
    bool pacedByConsumer_ = false;
    std::function<void(CapturedFrame)> frameHandler_;
    std::shared_ptr<ReadyLink> readyLink_ = std::make_shared<ReadyLink>();
};

}  // namespace nimbrel::hostkit
