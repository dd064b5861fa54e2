#include "hostkit/x11/x11_capture_service.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "hostkit/capture_pacer.hpp"
#include "hostkit/media/color_convert.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "platform/x11/x11_connection.hpp"

namespace nimbrel::hostkit::x11 {

using platform::x11::reply;

struct ScreenGrabber::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    int monX = 0, monY = 0;
    // Zero when the server could not share memory with us: then the shadow lives in `heap` and
    // every grab is a plain GetImage.
    xcb_shm_seg_t seg = 0;
    std::uint8_t* shm = nullptr;  // first half: BGRX shadow of the monitor; second: scratch (SHM)
    std::vector<std::uint8_t> heap;
    std::size_t half = 0;
    xcb_damage_damage_t damage = 0;
    xcb_xfixes_region_t region = 0;
    std::uint8_t damageEvent = 0;  // response type of a DamageNotify
    bool damageNotified = false;

    // Takes every event read so far (queued by replies, or waiting on the socket) and notes a
    // damage notification. With the non-empty report level the server sends one only when the
    // region turns non-empty, so none may be thrown away unnoted.
    void drainEvents() {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            if ((ev->response_type & 0x7f) == damageEvent) damageNotified = true;
            std::free(ev);
        }
    }

    ~Impl() {
        if (c) {
            if (damage) xcb_damage_destroy(c, damage);
            if (region) xcb_xfixes_destroy_region(c, region);
            if (seg) xcb_shm_detach(c, seg);
            xcb_flush(c);
            xcb_disconnect(c);
        }
        if (seg && shm) shmdt(shm);
    }

    // Shares a segment with the server; empty on success, else why it could not.
    std::string attachSharedMemory(bool failAttach) {
        // Any SHM request to a server without the extension closes the connection.
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
        if (!ext || !ext->present) return "the X server has no MIT-SHM";
        auto version = reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        if (!version) return "MIT-SHM does not answer";
        // A private segment, removed as soon as the server has attached it: nobody else can map
        // it and it disappears with the last detach.
        const int id = shmget(IPC_PRIVATE, half * 2, IPC_CREAT | 0600);
        if (id < 0) return std::string("shmget failed: ") + std::strerror(errno);
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            const int e = errno;
            shmctl(id, IPC_RMID, nullptr);
            return std::string("shmat failed: ") + std::strerror(e);
        }
        // Tests stand in for a server in another IPC namespace: it is handed a segment id that
        // does not exist for it.
        int attachId = id;
        if (failAttach) {
            attachId = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
            if (attachId >= 0) shmctl(attachId, IPC_RMID, nullptr);
        }
        const xcb_shm_seg_t s = xcb_generate_id(c);
        xcb_generic_error_t* err = xcb_request_check(
            c, xcb_shm_attach_checked(c, s, static_cast<std::uint32_t>(attachId), 0));
        shmctl(id, IPC_RMID, nullptr);
        if (err) {
            std::free(err);
            shmdt(addr);
            return "the X server cannot attach the segment (another IPC namespace?)";
        }
        seg = s;
        shm = static_cast<std::uint8_t*>(addr);
        return {};
    }

    // Grabs (x, y, w, h), display-local, into the shadow.
    bool grabInto(int x, int y, int w, int h, int shadowStride) {
        if (!seg) return getImageInto(x, y, w, h, shadowStride);
        const bool full = x == 0 && y == 0 && w * 4 == shadowStride;
        const std::uint32_t offset = full ? 0 : static_cast<std::uint32_t>(half);
        auto r = reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, root, static_cast<std::int16_t>(monX + x),
                              static_cast<std::int16_t>(monY + y), static_cast<std::uint16_t>(w),
                              static_cast<std::uint16_t>(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg,
                              offset),
            nullptr));
        if (!r) return false;
        if (!full) {
            const std::uint8_t* src = shm + half;
            for (int row = 0; row < h; ++row)
                std::memcpy(shm + static_cast<std::size_t>(y + row) * shadowStride + x * 4,
                            src + static_cast<std::size_t>(row) * w * 4,
                            static_cast<std::size_t>(w) * 4);
        }
        return true;
    }

    // The same through the X connection, without shared memory.
    bool getImageInto(int x, int y, int w, int h, int shadowStride) {
        auto r = reply(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(monX + x),
                          static_cast<std::int16_t>(monY + y), static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h), ~0u),
            nullptr));
        if (!r) return false;
        const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
        const auto length = static_cast<std::size_t>(xcb_get_image_data_length(r.get()));
        if (length < rowBytes * static_cast<std::size_t>(h)) return false;
        const std::uint8_t* src = xcb_get_image_data(r.get());
        for (int row = 0; row < h; ++row)
            std::memcpy(shm + static_cast<std::size_t>(y + row) * shadowStride +
                            static_cast<std::size_t>(x) * 4,
                        src + static_cast<std::size_t>(row) * rowBytes, rowBytes);
        return true;
    }
};

ScreenGrabber::ScreenGrabber(const std::string& displayName, std::uint32_t monitorId, int width,
                             int height, PixelFormat, const X11CaptureOptions& options)
    : impl_(new Impl) {
    std::unique_ptr<Impl> guard(impl_);
    platform::x11::Connection connection(displayName);
    const xcb_screen_t* screen = connection.screen();
    impl_->root = connection.root();
    impl_->c = connection.release();
    xcb_connection_t* c = impl_->c;

    bool found = false;
    const int screenW = screen->width_in_pixels, screenH = screen->height_in_pixels;
    for (const auto& m : listMonitors(displayName)) {
        if (m.id != monitorId) continue;
        found = true;
        impl_->monX = m.x;
        impl_->monY = m.y;
        // A grab outside the root window fails, so a monitor reaching past it is clipped.
        width_ = std::min({width, m.width, screenW - m.x});
        height_ = std::min({height, m.height, screenH - m.y});
    }
    if (!found) throw std::runtime_error("monitor not found");
    if (width_ <= 0 || height_ <= 0) throw std::runtime_error("empty monitor");

    auto dv = reply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    auto xv = reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    if (!dv || !xv) throw std::runtime_error("X server lacks DAMAGE or XFIXES");
    impl_->damageEvent = static_cast<std::uint8_t>(
        xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY);

    impl_->half = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;
    // Without shared memory (no MIT-SHM, or a server that cannot map our segment, as from inside
    // a container) every grab travels through the connection: slower, but the screen still comes.
    const std::string why = impl_->attachSharedMemory(options.failSharedMemoryAttach);
    if (!why.empty()) {
        core::log::warn("[CapturePipeline] capturing without shared memory: " + why);
        impl_->heap.assign(impl_->half, 0);  // GetImage needs no scratch half
        impl_->shm = impl_->heap.data();
    }

    impl_->damage = xcb_generate_id(c);
    xcb_damage_create(c, impl_->damage, impl_->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    impl_->region = xcb_generate_id(c);
    xcb_xfixes_create_region(c, impl_->region, 0, nullptr);
    xcb_flush(c);
    guard.release();
}

ScreenGrabber::~ScreenGrabber() {
    delete impl_;
}

bool ScreenGrabber::sharesMemory() const {
    return impl_->seg != 0;
}

bool ScreenGrabber::connected() const {
    return !xcb_connection_has_error(impl_->c);
}

int ScreenGrabber::connectionFd() const {
    return xcb_get_file_descriptor(impl_->c);
}

bool ScreenGrabber::readEvents() {
    impl_->drainEvents();
    return xcb_connection_has_error(impl_->c) == 0;
}

bool ScreenGrabber::takeDamageNotified() {
    return std::exchange(impl_->damageNotified, false);
}

bool ScreenGrabber::collectDamage() {
    xcb_connection_t* c = impl_->c;
    // Subtract before grabbing: changes made during the grab stay reported for the next grab.
    xcb_damage_subtract(c, impl_->damage, XCB_NONE, impl_->region);
    auto r =
        reply(xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, impl_->region), nullptr));
    // A notification read before the subtract is covered by this fetch; one sent after it
    // announces a change still to come, and is kept.
    impl_->damageNotified = false;
    impl_->drainEvents();
    if (!r || xcb_connection_has_error(c)) return false;
    const Rect display{0, 0, double(width_), double(height_)};
    const auto* rects = xcb_xfixes_fetch_region_rectangles(r.get());
    const int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
    for (int i = 0; i < n; ++i) {
        Rect local{double(rects[i].x - impl_->monX), double(rects[i].y - impl_->monY),
                   double(rects[i].width), double(rects[i].height)};
        Rect clipped = local.intersection(display);
        if (!clipped.isEmpty()) pending_.push_back(clipped);
    }
    return true;
}

bool ScreenGrabber::grabFull(VideoImage& out) {
    if (!impl_->grabInto(0, 0, width_, height_, width_ * 4)) return false;
    media::convertBgrxToYuv420(impl_->shm, width_ * 4, out, 0, 0, width_, height_);
    return true;
}

bool ScreenGrabber::grabRects(VideoImage& out, const VideoImage* previous,
                              const std::vector<Rect>& rects) {
    if (previous && previous != &out) media::copyImage(*previous, out);
    for (const Rect& r : rects) {
        // Whole pixels covering the rectangle, widened to even edges for 4:2:0.
        int x0 = static_cast<int>(std::floor(r.x)) & ~1,
            y0 = static_cast<int>(std::floor(r.y)) & ~1;
        int x1 = std::min(width_, (static_cast<int>(std::ceil(r.x + r.width)) + 1) & ~1);
        int y1 = std::min(height_, (static_cast<int>(std::ceil(r.y + r.height)) + 1) & ~1);
        if (x1 <= x0 || y1 <= y0) continue;
        if (!impl_->grabInto(x0, y0, x1 - x0, y1 - y0, width_ * 4)) return false;
        media::convertBgrxToYuv420(impl_->shm, width_ * 4, out, x0, y0, x1 - x0, y1 - y0);
    }
    return true;
}

bool ScreenGrabber::grab(VideoImage& out, const VideoImage* previous, std::vector<Rect>& dirty) {
    dirty.clear();
    if (first_ || !previous) {
        first_ = false;
        pending_.clear();
        dirty.push_back({0, 0, double(width_), double(height_)});
        return grabFull(out);
    }
    double area = 0;
    for (const Rect& r : pending_) area += r.area();
    dirty = std::move(pending_);
    pending_.clear();
    // Many or large rectangles: one full grab costs less than many small round trips.
    if (dirty.size() > 32 || area > 0.5 * width_ * height_) return grabFull(out);
    return grabRects(out, previous, dirty);
}

namespace {

class X11CaptureStream : public CaptureStream {
  public:
    X11CaptureStream(std::unique_ptr<ScreenGrabber> grabber, const StreamConfiguration& config,
                     StreamOutput output, std::shared_ptr<core::Clock> clock)
        : clock_(std::move(clock)),
          grabber_(std::move(grabber)),
          output_(std::move(output)),
          pool_(FramePool::make(static_cast<std::size_t>(std::max(1, config.queueDepth)),
                                grabber_->width(), grabber_->height(), config.pixelFormat)),
          interval_(
              std::chrono::nanoseconds(1'000'000'000LL / std::max(1, config.framesPerSecond))),
          pacer_(interval_, config.pacedByConsumer) {
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0)
            throw std::runtime_error(std::string("eventfd failed: ") + std::strerror(errno));
        thread_ = std::thread([this] { run(); });
    }
    ~X11CaptureStream() override {
        stop();
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    void stop() override {
        stopping_.store(true);
        wake();
        if (thread_.joinable()) thread_.join();
    }

    void consumerReady() override {
        ready_.store(true);
        wake();
    }

  private:
    void wake() {
        const std::uint64_t one = 1;
        // A full counter still wakes the thread, so a failed write loses nothing.
        [[maybe_unused]] const auto n = write(wakeFd_, &one, sizeof one);
    }

    void ended() {
        if (output_.onEnded) output_.onEnded();
    }

    // Sleeps until the server sends something, another thread wakes us, or `deadline` passes.
    void waitForWork(std::optional<core::TimePoint> deadline) {
        pollfd fds[2] = {{grabber_->connectionFd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        timespec timeout{};
        timespec* limit = nullptr;
        if (deadline) {
            const auto left = std::max(core::Duration::zero(), *deadline - clock_->now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            limit = &timeout;
        }
        if (ppoll(fds, 2, limit, nullptr) > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto n = read(wakeFd_, &count, sizeof count);
        }
    }

    void run() {
        const auto start = clock_->now();
        std::shared_ptr<const VideoImage> previous;
        std::vector<Rect> dirty;
        while (!stopping_.load()) {
            if (!grabber_->readEvents()) return ended();
            if (grabber_->takeDamageNotified()) pacer_.screenChanged();
            if (ready_.exchange(false)) pacer_.consumerReady();
            const auto now = clock_->now();
            const auto due = pacer_.nextGrab();
            if (!due || *due > now) {
                waitForWork(due);
                continue;
            }
            if (!grabber_->collectDamage()) return ended();
            if (previous && !grabber_->hasPendingDamage()) {
                // The change lay outside this monitor.
                pacer_.nothingChanged();
                continue;
            }
            auto image = pool_->acquire();
            if (!image) {
                // Every buffer is still held downstream; keep the damage for a later grab.
                pacer_.deferred(now);
                continue;
            }
            if (!grabber_->grab(*image, previous.get(), dirty)) {
                // The monitor shrank under us: no frame until the session, told of the new size,
                // starts a capture that fits. Only a lost server ends the capture.
                if (!grabber_->connected()) return ended();
                previous.reset();
                pacer_.nothingChanged();
                continue;
            }
            image->presentationTimeUs =
                std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
            image->durationUs =
                std::chrono::duration_cast<std::chrono::microseconds>(interval_).count();
            pacer_.grabbed(now);
            previous = image;
            ScreenSample sample;
            sample.image = std::move(image);
            sample.status = static_cast<int>(FrameStatus::complete);
            sample.dirtyRects = dirty;
            output_.onScreen(std::move(sample));
        }
    }

    std::shared_ptr<core::Clock> clock_;
    std::unique_ptr<ScreenGrabber> grabber_;
    StreamOutput output_;
    std::shared_ptr<FramePool> pool_;
    core::Duration interval_;
    CapturePacer pacer_;  // capture thread only
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ready_{false};
    std::thread thread_;
};

}  // namespace

std::vector<std::uint32_t> X11CaptureService::shareableDisplays() {
    std::vector<std::uint32_t> ids;
    for (const auto& m : listMonitors(displayName_)) ids.push_back(m.id);
    return ids;
}

std::unique_ptr<CaptureStream> X11CaptureService::startCapture(const StreamConfiguration& config,
                                                               StreamOutput output) {
    auto grabber = std::make_unique<ScreenGrabber>(displayName_, config.displayId, config.width,
                                                   config.height, config.pixelFormat, options_);
    return std::make_unique<X11CaptureStream>(std::move(grabber), config, std::move(output),
                                              clock_);
}

}  // namespace nimbrel::hostkit::x11
