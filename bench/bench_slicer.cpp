// Slicing whole frames (with 0 and 10 % parity) against a memcpy of the same frame bytes.
// Ratio = slicer time / memcpy time: lower is better; the floor is 1.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ratio_main.hpp"
#include "transport/video_slicer.hpp"

using namespace nimbrel::transport;

namespace {
// Times VideoSlicer::encode and a plain memcpy at the same frame sizes, then pairs the timings by
// benchmark name for runWithRatios. These sizes must match the ones registered below, because main
// builds the names from this array.
const int kSizes[] = {16700, 100000, 289170};

int parityFor(std::size_t n, int percent) {
    const auto k =
        static_cast<int>((n + VideoSlicer::maxSlicePayload - 1) / VideoSlicer::maxSlicePayload);
    // Rounds up, so a small frame still gets parity: 15 data slices at 10 % give 1.5, hence 2; 0 %
    // stays 0.
    return static_cast<int>(std::ceil(k * percent / 100.0));
}

void BM_Slicer(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int parity = parityFor(n, static_cast<int>(state.range(1)));
    std::vector<std::uint8_t> frame(n);
    for (std::size_t i = 0; i < n; ++i) frame[i] = static_cast<std::uint8_t>(i * 13);
    for (auto _ : state) {
        // The result is built and destroyed inside the loop, so its allocations count towards the
        // time.
        auto slices = VideoSlicer::encode(frame, 1, 0, true, 0, 0, parity);
        benchmark::DoNotOptimize(slices.data());
    }
}

void BM_Memcpy(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    // Allocated once outside the loop, so only the copy is timed.
    std::vector<std::uint8_t> frame(n, 1), out(n);
    for (auto _ : state) {
        std::memcpy(out.data(), frame.data(), n);
        benchmark::DoNotOptimize(out.data());
    }
}
}  // namespace

BENCHMARK(BM_Slicer)->ArgsProduct({{16700, 100000, 289170}, {0, 10}});
BENCHMARK(BM_Memcpy)->Arg(16700)->Arg(100000)->Arg(289170);

int main(int argc, char** argv) {
    std::vector<nimbrel::bench::Comparison> c;
    for (int n : kSizes) {
        for (int p : {0, 10}) {
            // Both parities share one baseline: 16700 with 10 sets BM_Slicer/16700/10 against
            // BM_Memcpy/16700.
            c.push_back({"bench_slicer/" + std::to_string(n) + "_p" + std::to_string(p),
                         "BM_Slicer/" + std::to_string(n) + "/" + std::to_string(p),
                         "BM_Memcpy/" + std::to_string(n)});
        }
    }
    return nimbrel::bench::runWithRatios(argc, argv, c);
}
