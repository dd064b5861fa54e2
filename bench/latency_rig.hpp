#pragma once
// What the latency benchmarks share: a painter that scrolls a textured, document-like picture on
// an X screen and stamps a frame counter into every frame (recording when each value was
// painted), the reader of that counter in a decoded picture, a receiver of ffmpeg's RTP
// H.264/HEVC output, CPU clocks of processes and threads, and the statistics.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_client.hpp"
#include "transport/video_frame_envelope.hpp"

namespace nimbrel::bench {

using Clock = std::chrono::steady_clock;

// ---- statistics ----

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * double(v.size()));
    return v[std::min(v.size() - 1, i)];
}
inline double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

// "median [min..max]" of `v` with `digits` decimals; "n/a" when empty.
inline std::string spread(const std::vector<double>& v, int digits = 3) {
    if (v.empty()) return "n/a";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.*f [%.*f..%.*f]", digits, median(v), digits, *lo, digits,
                  *hi);
    return text;
}

// Whether the benchmark was asked for a quick run (`--quick` or NIMBREL_BENCH_QUICK=1): shorter
// windows, for a look rather than a figure.
inline bool quickRun(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--quick") return true;
    const char* v = std::getenv("NIMBREL_BENCH_QUICK");
    return v && std::string(v) == "1";
}

inline double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Seconds from the environment variable `name`, or `fallback`.
inline double envSeconds(const char* name, double fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    const double s = std::atof(v);
    return s > 0 ? s : fallback;
}

// ---- CPU clocks ----

// User plus system CPU seconds of a process (all its threads) so far; nothing once it is gone.
inline std::optional<double> processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(paren + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // After the command: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline double selfCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double threadCpuSeconds(std::thread& t) {
    clockid_t id;
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// ---- the painter ----

// The counter is 16 bits and their complement, one black (0) or white (1) square block each, in
// a row near the top left: large flat blocks survive any quantiser, and the complement rejects a
// picture caught half-way through painting.
struct CounterLayout {
    static constexpr int kBits = 16;
    static constexpr int kBlocks = 2 * kBits;
    static constexpr int kOrigin = 16;
    int block = 48;  // pixels on the painted screen
    static CounterLayout forWidth(int width) { return {width >= 3000 ? 96 : 48}; }
};

// The counter in a decoded picture of a screen `screenWidth` x `screenHeight` wide (the picture
// may be coded a little larger or scaled); nothing when the blocks do not read consistently.
inline std::optional<std::uint16_t> readCounter(const testsupport::Picture& p, int screenWidth,
                                                int screenHeight) {
    if (p.width <= 0 || p.height <= 0 || screenWidth <= 0 || screenHeight <= 0) return std::nullopt;
    const CounterLayout layout = CounterLayout::forWidth(screenWidth);
    const double sx = double(p.width) / screenWidth, sy = double(p.height) / screenHeight;
    const int half = std::max(1, static_cast<int>(layout.block * sx / 4));
    const int cy = static_cast<int>((CounterLayout::kOrigin + layout.block / 2) * sy);
    std::uint32_t bits = 0;
    for (int i = 0; i < CounterLayout::kBlocks; ++i) {
        const int cx =
            static_cast<int>((CounterLayout::kOrigin + i * layout.block + layout.block / 2) * sx);
        long sum = 0, n = 0;
        for (int y = std::max(0, cy - half); y < std::min(p.height, cy + half); ++y)
            for (int x = std::max(0, cx - half); x < std::min(p.width, cx + half); ++x) {
                sum += p.y[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) +
                           static_cast<std::size_t>(x)];
                ++n;
            }
        if (n == 0) return std::nullopt;
        bits = (bits << 1) | (sum / n >= 128 ? 1u : 0u);
    }
    const auto value = static_cast<std::uint16_t>(bits >> 16);
    const auto complement = static_cast<std::uint16_t>(bits & 0xFFFF);
    if (static_cast<std::uint16_t>(~complement) != value) return std::nullopt;
    return value;
}

// Scrolls a document-like picture (text lines, photo-like blocks) by a few pixels per frame at
// 60 Hz on a full-screen window and stamps the counter into each frame. The picture lives in a
// server-side pixmap, so a frame costs the X server one copy and costs this process almost
// nothing.
class CounterPainter {
  public:
    CounterPainter(const std::string& display, int width, int height)
        : width_(width), height_(height), layout_(CounterLayout::forWidth(width)) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) throw std::runtime_error("painter: no X connection");
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        win_ = xcb_generate_id(c_);
        const std::uint32_t winValues[] = {screen->white_pixel, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen->root, 0, 0, u16(width),
                          u16(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, winValues);
        pixmap_ = xcb_generate_id(c_);
        xcb_create_pixmap(c_, screen->root_depth, pixmap_, win_, u16(width), u16(2 * height));
        black_ = xcb_generate_id(c_);
        white_ = xcb_generate_id(c_);
        const std::uint32_t blackValues[] = {screen->black_pixel, 0};
        const std::uint32_t whiteValues[] = {screen->white_pixel, 0};
        xcb_create_gc(c_, black_, pixmap_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                      blackValues);
        xcb_create_gc(c_, white_, pixmap_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                      whiteValues);
        uploadDocument(screen->root_depth);
        xcb_map_window(c_, win_);
        paint(0, 0);
        for (auto& t : paintedNs_) t.store(0, std::memory_order_relaxed);
    }
    ~CounterPainter() {
        stop();
        xcb_disconnect(c_);
    }
    CounterPainter(const CounterPainter&) = delete;
    CounterPainter& operator=(const CounterPainter&) = delete;

    // Moves the painter's 60 Hz clock by a random part of a frame interval, from the next frame
    // on: a capture that ticks at the same rate would otherwise meet each painted frame at the
    // same point of its interval for a whole run, and that fixed phase (0 to 16 ms of waiting)
    // would differ between runs at random. Each round of a benchmark calls this.
    void randomisePhase() {
        static thread_local std::uint64_t seed =
            static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) | 1u;
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        phaseShiftNs_.store(static_cast<std::int64_t>(seed % 16'666'667u),
                            std::memory_order_relaxed);
    }

    // Paints a new frame every 1/60 s until stop(); the screen then stays as it is.
    void start() {
        if (thread_.joinable()) return;
        stop_ = false;
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // CPU seconds the painting thread has used (zero while it does not run).
    double cpuSeconds() { return thread_.joinable() ? threadCpuSeconds(thread_) : 0; }

    // When the frame with this counter value was complete in the X server.
    std::optional<Clock::time_point> paintedAt(std::uint16_t counter) const {
        const auto ns = paintedNs_[counter].load(std::memory_order_acquire);
        if (ns == 0) return std::nullopt;
        return Clock::time_point(std::chrono::nanoseconds(ns));
    }
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    static std::uint16_t u16(int v) { return static_cast<std::uint16_t>(v); }
    static std::int16_t s16(int v) { return static_cast<std::int16_t>(v); }

    void loop() {
        constexpr auto kInterval = std::chrono::nanoseconds(16'666'667);
        auto next = Clock::now();
        while (!stop_) {
            counter_ = static_cast<std::uint16_t>(counter_ + 1);
            if (counter_ == 0) counter_ = 1;
            offset_ = (offset_ + 4) % height_;
            paint(counter_, offset_);
            paintedNs_[counter_].store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           Clock::now().time_since_epoch())
                                           .count(),
                                       std::memory_order_release);
            next += kInterval +
                    std::chrono::nanoseconds(phaseShiftNs_.exchange(0, std::memory_order_relaxed));
            const auto now = Clock::now();
            if (next < now - kInterval) next = now;  // fell behind: no burst to catch up
            std::this_thread::sleep_until(next);
        }
    }

    // One frame: the document at its scroll position, the counter over it; returns once the
    // server has done both.
    void paint(std::uint16_t counter, int offset) {
        xcb_copy_area(c_, pixmap_, win_, white_, 0, s16(offset), 0, 0, u16(width_), u16(height_));
        const int b = layout_.block;
        const xcb_rectangle_t strip{s16(CounterLayout::kOrigin), s16(CounterLayout::kOrigin),
                                    u16(CounterLayout::kBlocks * b), u16(b)};
        xcb_poly_fill_rectangle(c_, win_, white_, 1, &strip);
        std::vector<xcb_rectangle_t> zeros;
        const std::uint32_t bits = (std::uint32_t(counter) << 16) | std::uint16_t(~counter);
        for (int i = 0; i < CounterLayout::kBlocks; ++i)
            if (!((bits >> (CounterLayout::kBlocks - 1 - i)) & 1u))
                zeros.push_back({s16(CounterLayout::kOrigin + i * b), s16(CounterLayout::kOrigin),
                                 u16(b), u16(b)});
        xcb_poly_fill_rectangle(c_, win_, black_, static_cast<std::uint32_t>(zeros.size()),
                                zeros.data());
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

    // A page of text lines (glyph-like bit patterns), headings and photo-like blocks, stored twice
    // one above the other so the scroll wraps without a seam.
    void uploadDocument(std::uint8_t depth) {
        std::vector<std::uint32_t> px(
            static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), 0xFFFFFF);
        std::uint32_t seed = 12345;
        auto rnd = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        auto at = [&](int x, int y) -> std::uint32_t& {
            return px[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                      static_cast<std::size_t>(x)];
        };
        const int margin = width_ / 12;
        int y = 8;
        int line = 0;
        while (y + 24 < height_) {
            if (line % 14 == 13 && y + 220 < height_) {
                // A photo: smooth colour field with grain.
                const int x0 =
                    margin + static_cast<int>(rnd() % static_cast<std::uint32_t>(width_ / 3));
                const int w = width_ / 3, h = 200;
                for (int yy = 0; yy < h; ++yy)
                    for (int xx = 0; xx < w && x0 + xx < width_; ++xx) {
                        const int g = static_cast<int>(rnd() % 24);
                        const int r = std::min(255, 60 + xx * 160 / w + g);
                        const int gr = std::min(255, 90 + yy * 120 / h + g);
                        const int bl = std::min(255, 140 + ((xx + yy) % 90) + g / 2);
                        at(x0 + xx, y + yy) =
                            (std::uint32_t(r) << 16) | (std::uint32_t(gr) << 8) | std::uint32_t(bl);
                    }
                y += h + 16;
                ++line;
                continue;
            }
            const bool heading = line % 14 == 0;
            const int glyphW = heading ? 11 : 7, glyphH = heading ? 16 : 11;
            const std::uint32_t ink = heading ? 0x1A3A6A : 0x202020;
            int x = margin + (line % 14 == 1 ? 24 : 0);
            const int end =
                width_ - margin - static_cast<int>(rnd() % static_cast<std::uint32_t>(width_ / 5));
            while (x + glyphW < end) {
                const int word = 2 + static_cast<int>(rnd() % 9);
                for (int g = 0; g < word && x + glyphW < end; ++g, x += glyphW) {
                    // A glyph: a random 5-column pattern of strokes, roughly letter-shaped.
                    const std::uint32_t shape = rnd();
                    for (int gy = 1; gy < glyphH; ++gy)
                        for (int gx = 1; gx < glyphW - 1; ++gx) {
                            const int col = (gx - 1) * 5 / (glyphW - 2);
                            const int row = (gy - 1) * 4 / (glyphH - 1);
                            if ((shape >> ((col * 4 + row) % 24)) & 1u) at(x + gx, y + gy) = ink;
                        }
                }
                x += glyphW;  // the space between words
            }
            y += heading ? 34 : 22;
            ++line;
        }
        // Rows per request stay well inside the server's request limit.
        const std::size_t maxBytes = std::size_t(xcb_get_maximum_request_length(c_)) * 4 - 64;
        const int rowsPerPut =
            std::max(1, std::min(64, static_cast<int>(maxBytes / (std::size_t(width_) * 4))));
        for (int copy = 0; copy < 2; ++copy)
            for (int row = 0; row < height_; row += rowsPerPut) {
                const int rows = std::min(rowsPerPut, height_ - row);
                xcb_put_image(
                    c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, white_, u16(width_), u16(rows), 0,
                    s16(copy * height_ + row), 0, depth,
                    static_cast<std::uint32_t>(std::size_t(width_) * std::size_t(rows) * 4),
                    reinterpret_cast<const std::uint8_t*>(&at(0, row)));
            }
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

    int width_, height_;
    CounterLayout layout_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t win_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    xcb_gcontext_t black_ = 0, white_ = 0;
    std::uint16_t counter_ = 0;
    int offset_ = 0;
    std::array<std::atomic<std::int64_t>, 65536> paintedNs_;
    std::atomic<std::int64_t> phaseShiftNs_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- ffmpeg's RTP stream ----

// Receives RTP H.264 (RFC 6184: single NAL units, STAP-A, FU-A) or HEVC (RFC 7798: single, AP,
// FU) on 127.0.0.1 and hands over every access unit the moment its last packet (the marker bit)
// arrives, as an envelope of length-prefixed NAL units. An access unit with a lost packet is
// dropped.
class RtpReceiver {
  public:
    using OnFrame = std::function<void(Clock::time_point arrival, transport::VideoFrameEnvelope)>;

    RtpReceiver(transport::VideoFrameEnvelope::Codec codec, OnFrame onFrame)
        : codec_(codec), onFrame_(std::move(onFrame)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("rtp: socket failed");
        const int size = 8 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("rtp: bind failed");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~RtpReceiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    RtpReceiver(const RtpReceiver&) = delete;
    RtpReceiver& operator=(const RtpReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    int lostFrames() const { return lost_; }

  private:
    void loop() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n >= 12) packet(buf.data(), static_cast<std::size_t>(n));
        }
    }

    void packet(const std::uint8_t* d, std::size_t n) {
        if ((d[0] >> 6) != 2) return;
        std::size_t at = 12 + 4 * std::size_t(d[0] & 0x0F);
        if (d[0] & 0x10) {  // header extension
            if (n < at + 4) return;
            at += 4 + 4 * ((std::size_t(d[at + 2]) << 8) | d[at + 3]);
        }
        if (d[0] & 0x20) n -= std::min<std::size_t>(n, d[n - 1]);  // padding
        if (n <= at) return;
        const bool marker = d[1] & 0x80;
        const auto seq = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
        if (haveSeq_ && seq != static_cast<std::uint16_t>(lastSeq_ + 1)) broken_ = true;
        haveSeq_ = true;
        lastSeq_ = seq;
        payload(d + at, n - at);
        if (marker) {
            if (!broken_ && !au_.empty()) {
                transport::VideoFrameEnvelope e;
                e.codec = codec_;
                e.nalLengthSize = 4;
                e.data = std::move(au_);
                onFrame_(Clock::now(), std::move(e));
            } else if (broken_) {
                ++lost_;
            }
            au_.clear();
            nal_.clear();
            broken_ = false;
        }
    }

    void appendNal(const std::uint8_t* p, std::size_t n) {
        if (n == 0) return;
        for (int s = 24; s >= 0; s -= 8) au_.push_back(static_cast<std::uint8_t>(n >> s));
        au_.insert(au_.end(), p, p + n);
    }

    void aggregate(const std::uint8_t* p, std::size_t n) {
        std::size_t i = 0;
        while (i + 2 <= n) {
            const std::size_t len = (std::size_t(p[i]) << 8) | p[i + 1];
            i += 2;
            if (len > n - i) {
                broken_ = true;
                return;
            }
            appendNal(p + i, len);
            i += len;
        }
    }

    // A fragment: `header` is the rebuilt NAL header, `body` what follows the fragment headers.
    void fragment(bool start, bool end, const std::vector<std::uint8_t>& header,
                  const std::uint8_t* body, std::size_t n) {
        if (start)
            nal_ = header;
        else if (nal_.empty()) {
            broken_ = true;
            return;
        }
        nal_.insert(nal_.end(), body, body + n);
        if (end) {
            appendNal(nal_.data(), nal_.size());
            nal_.clear();
        }
    }

    void payload(const std::uint8_t* p, std::size_t n) {
        if (codec_ == transport::VideoFrameEnvelope::Codec::h264) {
            const int type = p[0] & 0x1F;
            if (type >= 1 && type <= 23)
                appendNal(p, n);
            else if (type == 24)
                aggregate(p + 1, n - 1);
            else if (type == 28 && n > 2)
                fragment(p[1] & 0x80, p[1] & 0x40,
                         {static_cast<std::uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))}, p + 2, n - 2);
            else
                broken_ = true;
        } else {
            if (n < 2) return;
            const int type = (p[0] >> 1) & 0x3F;
            if (type < 48)
                appendNal(p, n);
            else if (type == 48)
                aggregate(p + 2, n - 2);
            else if (type == 49 && n > 3)
                fragment(p[2] & 0x80, p[2] & 0x40,
                         {static_cast<std::uint8_t>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)), p[1]},
                         p + 3, n - 3);
            else
                broken_ = true;
        }
    }

    transport::VideoFrameEnvelope::Codec codec_;
    OnFrame onFrame_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    bool haveSeq_ = false, broken_ = false;
    std::uint16_t lastSeq_ = 0;
    std::atomic<int> lost_{0};
    std::vector<std::uint8_t> au_, nal_;
};

// ---- one latency run's bookkeeping ----

// Decoded pictures of one run: each picture that comes in inside the measuring window and is
// the first to show its counter value gives one latency sample (decode or arrival time minus
// paint time), however long ago that value was painted in this run: a backlog counts in full.
class LatencyLog {
  public:
    // Values painted before `runStart` belong to another run.
    LatencyLog(const CounterPainter& painter, Clock::time_point runStart,
               Clock::time_point windowStart, Clock::time_point windowEnd)
        : painter_(painter), runStart_(runStart), start_(windowStart), end_(windowEnd) {}

    void picture(const testsupport::Picture& p, Clock::time_point at) {
        const auto counter = readCounter(p, painter_.width(), painter_.height());
        if (trace_) {
            const auto painted = counter ? painter_.paintedAt(*counter) : std::nullopt;
            std::fprintf(
                stderr, "picture %dx%d at %.1f ms of the run: counter %d painted at %.1f ms\n",
                p.width, p.height, seconds(at - runStart_) * 1000, counter ? int(*counter) : -1,
                painted ? seconds(*painted - runStart_) * 1000 : 0.0);
        }
        std::lock_guard lock(mutex_);
        if (at >= start_ && at < end_) ++framesInWindow_;
        if (!counter) {
            if (at >= start_ && at < end_) ++unreadable_;
            return;
        }
        const auto painted = painter_.paintedAt(*counter);
        if (!painted || *painted < runStart_ || at < start_ || at >= end_ || *counter == last_)
            return;
        // Counters only go forward within a run; an older value is a stale repeat.
        if (static_cast<std::int16_t>(*counter - last_) < 0 && last_ != 0) return;
        last_ = *counter;
        latencyMs_.push_back(std::chrono::duration<double, std::milli>(at - *painted).count());
    }
    // Moves the measuring window (before any picture in it has come).
    void setWindow(Clock::time_point windowStart, Clock::time_point windowEnd) {
        std::lock_guard lock(mutex_);
        start_ = windowStart;
        end_ = windowEnd;
    }
    std::vector<double> latencies() const {
        std::lock_guard lock(mutex_);
        return latencyMs_;
    }
    int framesInWindow() const {
        std::lock_guard lock(mutex_);
        return framesInWindow_;
    }
    int unreadable() const {
        std::lock_guard lock(mutex_);
        return unreadable_;
    }

  private:
    const CounterPainter& painter_;
    Clock::time_point runStart_, start_, end_;
    // NIMBREL_BENCH_TRACE=1: one line per decoded picture on stderr.
    const bool trace_ = std::getenv("NIMBREL_BENCH_TRACE") != nullptr;
    mutable std::mutex mutex_;
    std::vector<double> latencyMs_;
    int framesInWindow_ = 0, unreadable_ = 0;
    std::uint16_t last_ = 0;
};

// Waits (bounded) until `flag` is set; whether it was.
inline bool waitForFlag(const std::atomic<bool>& flag, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!flag && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag;
}

// Decodes frames on a thread of its own, so that reception (reassembly, acknowledgements) never
// waits for the decoder, and logs every picture at the moment its decoding completes. The queue
// is bounded: a decoder that falls this far behind loses frames, which are counted.
class DecodeThread {
  public:
    DecodeThread(transport::VideoFrameEnvelope::Codec codec, LatencyLog& log)
        : log_(log), decoder_(codec, 4) {
        thread_ = std::thread([this] { loop(); });
    }
    ~DecodeThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    DecodeThread(const DecodeThread&) = delete;
    DecodeThread& operator=(const DecodeThread&) = delete;

    void push(transport::VideoFrameEnvelope e) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= kCapacity) {
                ++dropped_;
                return;
            }
            queue_.push_back(std::move(e));
        }
        changed_.notify_one();
    }
    int dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

  private:
    static constexpr std::size_t kCapacity = 120;

    void loop() {
        for (;;) {
            transport::VideoFrameEnvelope e;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                e = std::move(queue_.front());
                queue_.pop_front();
            }
            std::vector<testsupport::Picture> pictures;
            try {
                pictures = decoder_.decode(e);
            } catch (const std::exception&) {
                continue;
            }
            const auto at = Clock::now();
            for (const auto& p : pictures) log_.picture(p, at);
        }
    }

    LatencyLog& log_;
    testsupport::VideoDecoder decoder_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<transport::VideoFrameEnvelope> queue_;
    int dropped_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace nimbrel::bench
