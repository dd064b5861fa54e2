// Screen capture cost on a 1920x1080 Xvfb: a whole-frame XShm grab plus BT.709 4:2:0 conversion,
// against a dirty-only grab of 10 % of the area (which also carries the previous image over) and
// against a bare 8 MB memcpy (the size of one BGRX frame). Time ratios: below 1 means the first
// named case is faster than the second.
#include <cstring>
#include <memory>
#include <optional>

#include "hostkit/captured_frame.hpp"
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
        grabber = std::make_unique<x11::ScreenGrabber>(xvfb.display(), monitors.at(0).id, 1920, 1080,
                                                       PixelFormat::i420);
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

}  // namespace

BENCHMARK(BM_FullGrab)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirtyGrab10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy8MB)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    return nimbrel::bench::runWithRatios(
        argc, argv,
        {{"bench_capture/dirty10_vs_full", "BM_DirtyGrab10/real_time", "BM_FullGrab/real_time"},
         {"bench_capture/full_vs_memcpy8MB", "BM_FullGrab/real_time", "BM_Memcpy8MB/real_time"}});
}
