#pragma once
// Screen capture of one RandR monitor: XShm grabs of what X Damage reports as changed, converted
// to 4:2:0 on a capture thread that sleeps until the server notifies a change. A change is
// grabbed as soon as the consumer can take a frame, at most at the frame rate on average (see
// CapturePacer); a static screen costs no round trip. Where the server cannot share memory with us,
// plain GetImage grabs instead.
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "hostkit/capture_service.hpp"

namespace nimbrel::hostkit::x11 {

struct X11CaptureOptions {
    // Tests: the shared-memory attach names a segment the server cannot map, as happens when the
    // server runs in another IPC namespace.
    bool failSharedMemoryAttach = false;
};

class X11CaptureService : public CaptureService {
  public:
    // Frames are stamped, and grabs paced, on `clock`. `displayName` empty: $DISPLAY. The screen
    // only: system audio is a service of its own, joined to this one by CaptureWithSystemAudio.
    explicit X11CaptureService(std::shared_ptr<core::Clock> clock, std::string displayName = {},
                               X11CaptureOptions options = {})
        : clock_(std::move(clock)), displayName_(std::move(displayName)), options_(options) {}

    std::vector<std::uint32_t> shareableDisplays() override;
    std::unique_ptr<CaptureStream> startCapture(const StreamConfiguration& config,
                                                StreamOutput output) override;

  private:
    std::shared_ptr<core::Clock> clock_;
    std::string displayName_;
    X11CaptureOptions options_;
};

// The grabber alone, without a thread: used by the capture stream and the capture benchmark.
class ScreenGrabber {
  public:
    // Throws when the server lacks DAMAGE or XFIXES, or the monitor is unknown. Without shared
    // memory it logs one line and grabs through the connection.
    ScreenGrabber(const std::string& displayName, std::uint32_t monitorId, int width, int height,
                  PixelFormat format, const X11CaptureOptions& options = {});
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // The connection's socket: readable when the server has sent something.
    int connectionFd() const;
    // Reads what the server has sent without waiting; false when the connection is gone.
    bool readEvents();
    // Whether a damage notification came since the last call (or since collectDamage).
    bool takeDamageNotified();
    // Moves the damage reported since the last call into the pending list (display-local).
    // False when the connection to the server is gone.
    bool collectDamage();
    bool hasPendingDamage() const { return !pending_.empty(); }
    // Grabs what is pending (everything on the first call) into `out`, starting from `previous`.
    // Returns the grabbed rectangles; false when the server is gone.
    bool grab(VideoImage& out, const VideoImage* previous, std::vector<Rect>& dirty);
    // Grabs and converts the whole monitor (benchmarks).
    bool grabFull(VideoImage& out);
    // Grabs and converts only the given rectangles on top of `previous` (benchmarks).
    bool grabRects(VideoImage& out, const VideoImage* previous, const std::vector<Rect>& rects);

    // False once the X server has gone away (a failed grab on a live connection is the monitor
    // changing size under us).
    bool connected() const;
    // False: grabs travel through the connection (no MIT-SHM, or the attach failed).
    bool sharesMemory() const;
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    struct Impl;
    Impl* impl_;
    int width_ = 0;
    int height_ = 0;
    bool first_ = true;
    std::vector<Rect> pending_;
};

}  // namespace nimbrel::hostkit::x11
