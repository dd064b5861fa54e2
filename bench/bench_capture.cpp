// Screen capture cost on a 1920x1080 Xvfb: a whole-frame XShm grab plus BT.709 4:2:0 conversion,
// against a dirty-only grab of 10 % of the area (which also carries the previous image over) and
// against a bare 8 MB memcpy (the size of one BGRX frame). Time ratios: below 1 means the first
// named case is faster than the second.
// Also the BT.709 4:2:0 conversion alone (threads and SIMD as production runs it) of a 1080p and
// a 4K frame of noise, against a memcpy of the same BGRX bytes; goals: under 2 ms at 1080p and
// under 6 ms at 4K. Lines `ms bench_capture/convert_1080p` and `ms bench_capture/convert_2160p`
// give the mean times.
#include <cstring>
#include <memory>
#include <optional>

#include "hostkit/captured_frame.hpp"
#include "hostkit/media/color_convert.hpp"
#include "hostkit/x11/x11_capture_service.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "ratio_main.hpp"
#include "support/service_process.hpp"

using namespace nimbrel::hostkit;

namespace {

struct Setup {
    nimbrel::testing::XvfbServer xvfb{"1920x1080x24"};
    std::unique_ptr<x11::ScreenGrabber> grabber;
    VideoImage previous, current;
    Setup() {
        auto monitors = x11::listMonitors(xvfb.display());
        grabber = std::make_unique<x11::ScreenGrabber>(xvfb.display(), monitors.at(0).id, 1920,
                                                       1080, PixelFormat::i420);
        previous.allocate(1920, 1080, PixelFormat::i420);
        current.allocate(1920, 1080, PixelFormat::i420);
        grabber->grabFull(previous);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_FullGrab(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        bool ok = s.grabber->grabFull(s.current);
        benchmark::DoNotOptimize(ok);
    }
}

void BM_DirtyGrab10(benchmark::State& state) {
    auto& s = setup();
    // 576 x 360 = 10 % of 1920 x 1080.
    const std::vector<Rect> rects{{640, 360, 576, 360}};
    for (auto _ : state) {
        bool ok = s.grabber->grabRects(s.current, &s.previous, rects);
        benchmark::DoNotOptimize(ok);
    }
}

void BM_Memcpy8MB(benchmark::State& state) {
    std::vector<std::uint8_t> a(8 << 20, 1), b(8 << 20);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}

struct CaptureConvertInput {
    int width, height;
    std::vector<std::uint8_t> bgrx;
    VideoImage out;
    CaptureConvertInput(int w, int h)
        : width(w), height(h), bgrx(std::size_t(w) * std::size_t(h) * 4) {
        std::uint32_t seed = 99;
        for (auto& b : bgrx) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(seed >> 24);
        }
        out.allocate(w, h, PixelFormat::i420);
    }
};

CaptureConvertInput& convertInput(int height) {
    static CaptureConvertInput hd(1920, 1080), uhd(3840, 2160);
    return height == 1080 ? hd : uhd;
}

void BM_Convert(benchmark::State& state) {
    auto& in = convertInput(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        media::convertBgrxToYuv420(in.bgrx.data(), in.width * 4, in.out, 0, 0, in.width, in.height);
        benchmark::DoNotOptimize(in.out.storage.data());
        benchmark::ClobberMemory();
    }
}

void BM_MemcpyFrame(benchmark::State& state) {
    auto& in = convertInput(static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> copy(in.bgrx.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), in.bgrx.data(), copy.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_Convert)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFrame)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullGrab)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirtyGrab10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy8MB)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    return nimbrel::bench::runWithRatios(
        argc, argv,
        {{"bench_capture/dirty10_vs_full", "BM_DirtyGrab10/real_time", "BM_FullGrab/real_time"},
         {"bench_capture/full_vs_memcpy8MB", "BM_FullGrab/real_time", "BM_Memcpy8MB/real_time"},
         {"bench_capture/convert_1080p_vs_memcpy", "BM_Convert/1080/real_time",
          "BM_MemcpyFrame/1080/real_time"},
         {"bench_capture/convert_2160p_vs_memcpy", "BM_Convert/2160/real_time",
          "BM_MemcpyFrame/2160/real_time"}},
        {{"bench_capture/convert_1080p", "BM_Convert/1080/real_time"},
         {"bench_capture/convert_2160p", "BM_Convert/2160/real_time"}});
}
