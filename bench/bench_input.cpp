// 1,000 absolute moves through the input injector and its XTEST poster, each read back with
// QueryPointer, against 1,000 QueryPointer round trips alone, on a private Xvfb.
// Ratio = ours / baseline: the cost of one injected move in units of one server round trip
// (each move also reconciles the modifier state with the server, one more round trip).
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstdlib>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "hostkit/input_injector.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "hostkit/x11/x11_event_poster.hpp"
#include "ratio_main.hpp"
#include "support/service_process.hpp"

using namespace nimbrel;
using namespace nimbrel::hostkit;

namespace {

constexpr int kMoves = 1000;

struct Setup {
    testing::XvfbServer xvfb;
    boost::asio::io_context io;
    std::shared_ptr<core::Clock> clock = core::Clock::system();
    std::shared_ptr<x11::X11EventPoster> poster =
        std::make_shared<x11::X11EventPoster>(clock, xvfb.display());
    std::shared_ptr<InputInjector> injector =
        InputInjector::make(io.get_executor(), x11::listMonitors(xvfb.display()).at(0).id,
                            {std::chrono::seconds(2)}, poster, clock);
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_InjectedMoves(benchmark::State& state) {
    auto& s = setup();
    int i = 0;
    for (auto _ : state) {
        for (int k = 0; k < kMoves; ++k, ++i) {
            const float x = float(i % 1000) / 1000.0f, y = float((i * 7) % 1000) / 1000.0f;
            s.injector->inject(protocol::InputMessage::pointerAbsolute{x, y, 0, {}});
            s.io.restart();
            s.io.poll();
            auto at = s.poster->pointerLocation();
            if (!at || std::abs(at->x - std::round(x * 1280)) > 1)
                state.SkipWithError("pointer did not move");
            benchmark::DoNotOptimize(at);
        }
    }
}

void BM_QueryPointerOnly(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        for (int k = 0; k < kMoves; ++k) benchmark::DoNotOptimize(s.poster->pointerLocation());
    }
}

}  // namespace

BENCHMARK(BM_InjectedMoves)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryPointerOnly)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    nimbrel::core::log::setStderrEcho(false);
    return nimbrel::bench::runWithRatios(
        argc, argv, {{"bench_input/1000_moves", "BM_InjectedMoves", "BM_QueryPointerOnly"}});
}
