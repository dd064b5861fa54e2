// Capture and encode of a moving, textured 1920x1080 screen (a document scrolling at 60 Hz with a
// frame counter painted into every frame): the production capture pipeline, with the codec the
// host picks, against ffmpeg grabbing the same display with x11grab into the same encoder with
// the same preset, tuning, adaptive quantisation, rate settings and pixel format (yuv420p), with
// `-fps_mode passthrough` (no duplicate frames to fill a constant rate), sent as RTP to loopback.
// Each run has a warm-up and then a measuring window; at least 9 rounds of ours and ffmpeg's,
// interleaved (the order turns every round), each run with the painter's phase moved at random.
// Every figure counts new pictures (encoded frames that are the first to show their counter
// value), not frames. Per run: new pictures per second, CPU seconds per new picture (ours: this
// process minus the painter thread; ffmpeg: its process) and paint-to-encoded latency p50/p99
// (ours: the encoded frame on the pipeline's stream; ffmpeg: the frame's last RTP packet in;
// both then decoded after the run to read the counter).
// ratio lines, medians of the per-round ratios ours / ffmpeg, with their [min..max]:
//   bench_pipeline/cpu_per_frame_vs_ffmpeg  CPU per new picture; lower is better
//   bench_pipeline/fps_vs_ffmpeg            new pictures per second; higher is better
// NIMBREL_BENCH_WINDOW_SECONDS shortens or lengthens the measuring window (default 5; `--quick`
// or NIMBREL_BENCH_QUICK=1: 2); NIMBREL_BENCH_TRACE=1 prints every decoded picture's counter on
// stderr.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/linux_backends.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "hostkit/capture_pipeline.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "latency_rig.hpp"
#include "support/service_process.hpp"
#include "support/test_client.hpp"

using namespace nimbrel;
using namespace nimbrel::bench;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kRounds = 9;
constexpr auto kWarmup = 2s;
constexpr std::int64_t kBitrate = 8'000'000;  // what a session asks of the pipeline
// The production encoder's preset (FfmpegEncoderOptions' default), adaptive quantisation on.
constexpr const char* kPreset = "ultrafast";
// Frames kept per run for decoding afterwards: far above 60 fps over the longest run.
constexpr std::size_t kMaxFrames = 4000;

struct Arrival {
    Clock::time_point at;
    transport::VideoFrameEnvelope envelope;
};

struct Run {
    // fps: new pictures per second; cpuPerFrame: CPU seconds per new picture.
    double fps = 0, framesPerSecond = 0, cpuPerFrame = 0, p50 = 0, p99 = 0;
    int frames = 0, samples = 0, unreadable = 0;
    double window = 1;
    std::string error;
};

// Decodes the frames of one run in order and measures the ones that arrived in the window.
void measure(const CounterPainter& painter, const std::vector<Arrival>& frames,
             Clock::time_point runStart, Clock::time_point start, Clock::time_point end,
             double cpuSeconds, Run& r) {
    LatencyLog log(painter, runStart, start, end);
    if (frames.empty()) {
        r.error = "no frames";
        return;
    }
    testsupport::VideoDecoder decoder(frames.front().envelope.codec, 4);
    for (const auto& f : frames) {
        std::vector<testsupport::Picture> pictures;
        try {
            pictures = decoder.decode(f.envelope);
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& p : pictures) log.picture(p, f.at);
    }
    int inWindow = 0;
    for (const auto& f : frames) inWindow += (f.at >= start && f.at < end) ? 1 : 0;
    const auto lat = log.latencies();
    r.frames = inWindow;
    r.samples = static_cast<int>(lat.size());
    r.unreadable = log.unreadable();
    r.window = seconds(end - start);
    r.framesPerSecond = inWindow / r.window;
    r.fps = r.samples / r.window;
    r.cpuPerFrame = r.samples > 0 ? cpuSeconds / r.samples : 0;
    r.p50 = percentile(lat, 0.5);
    r.p99 = percentile(lat, 0.99);
    if (inWindow == 0)
        r.error = "no frames in the window";
    else if (lat.empty())
        r.error = "no picture in the window showed a new counter value";
}

Run runOurs(CounterPainter& painter, const std::string& display, Clock::duration window,
            std::optional<hostkit::VideoCodec>& codec) {
    Run r;
    painter.randomisePhase();
    const auto runStart = Clock::now();
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    std::mutex mutex;
    std::vector<Arrival> frames;
    try {
        auto pipeline = hostkit::CapturePipeline::make(
            io.get_executor(), {60.0, hostkit::VideoCodec::hevc, kBitrate, 5s, false},
            nimbrel::app::linuxPipelineBackends(core::Clock::system()));
        auto d = hostkit::x11::X11DisplayEnumerator(display).currentDisplays().at(0);
        auto out = asio::co_spawn(io, pipeline->start(d), asio::use_future).get();
        // The reader takes each result on an io thread as it comes: its arrival time is the
        // moment the encoded frame is there for the sender.
        asio::co_spawn(
            io,
            [&, out]() -> asio::awaitable<void> {
                while (auto result = co_await out.next()) {
                    const auto at = Clock::now();
                    auto* f = std::get_if<hostkit::EncodedFrame>(&*result);
                    if (!f || !f->sampleBuffer || f->sampleBuffer->data.empty()) continue;
                    transport::VideoFrameEnvelope e;
                    e.codec = f->sampleBuffer->codec == hostkit::VideoCodec::hevc
                                  ? transport::VideoFrameEnvelope::Codec::hevc
                                  : transport::VideoFrameEnvelope::Codec::h264;
                    e.isKeyframe = f->isKeyframe;
                    e.nalLengthSize = 4;
                    if (f->isKeyframe)
                        for (const auto& ps : f->sampleBuffer->parameterSets)
                            e.parameterSets.push_back(ps);
                    e.data = f->sampleBuffer->data;
                    std::lock_guard lock(mutex);
                    if (frames.size() < kMaxFrames) frames.push_back({at, std::move(e)});
                }
            },
            [](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    core::log::line(std::string("[bench_pipeline] reader failed: ") + ex.what());
                }
            });
        std::this_thread::sleep_for(kWarmup);
        const auto start = Clock::now();
        const double cpu0 = selfCpuSeconds() - painter.cpuSeconds();
        std::this_thread::sleep_for(window);
        const double cpu1 = selfCpuSeconds() - painter.cpuSeconds();
        const auto end = Clock::now();
        codec = pipeline->activeCodec();
        asio::co_spawn(io, pipeline->stop(), asio::use_future).get();
        guard.reset();
        for (auto& t : threads) t.join();
        threads.clear();
        std::lock_guard lock(mutex);
        measure(painter, frames, runStart, start, end, cpu1 - cpu0, r);
    } catch (const std::exception& e) {
        r.error = std::string("pipeline failed: ") + e.what();
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    return r;
}

Run runFfmpeg(CounterPainter& painter, const std::string& display, Clock::duration window,
              hostkit::VideoCodec codec) {
    Run r;
    painter.randomisePhase();
    const auto runStart = Clock::now();
    const bool hevc = codec == hostkit::VideoCodec::hevc;
    std::mutex mutex;
    std::vector<Arrival> frames;
    RtpReceiver receiver(hevc ? transport::VideoFrameEnvelope::Codec::hevc
                              : transport::VideoFrameEnvelope::Codec::h264,
                         [&](Clock::time_point at, transport::VideoFrameEnvelope e) {
                             std::lock_guard lock(mutex);
                             if (frames.size() < kMaxFrames) frames.push_back({at, std::move(e)});
                         });
    const std::string rate = std::to_string(kBitrate);
    std::vector<std::string> argv{"ffmpeg",
                                  "-hide_banner",
                                  "-nostdin",
                                  "-loglevel",
                                  "error",
                                  "-f",
                                  "x11grab",
                                  "-framerate",
                                  "60",
                                  "-video_size",
                                  std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                  "-i",
                                  display,
                                  "-fps_mode",
                                  "passthrough",
                                  "-c:v",
                                  hevc ? "libx265" : "libx264",
                                  "-preset",
                                  kPreset,
                                  "-tune",
                                  "zerolatency",
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-bf",
                                  "0",
                                  "-g",
                                  "100000",
                                  "-b:v",
                                  rate,
                                  "-maxrate",
                                  rate,
                                  "-bufsize",
                                  rate,
                                  "-forced-idr",
                                  "1"};
    if (hevc)
        argv.insert(argv.end(),
                    {"-x265-params",
                     "scenecut=0:bframes=0:info=0:log-level=error:frame-threads=1:aq-mode=1:"
                     "aq-strength=1.0"});
    else
        argv.insert(argv.end(), {"-x264-params", "scenecut=0:bframes=0:aq-mode=1"});
    argv.insert(argv.end(), {"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(receiver.port())});
    testing::ChildProcess ffmpeg;
    ffmpeg.start(argv);
    std::this_thread::sleep_for(kWarmup);
    const auto start = Clock::now();
    const auto cpu0 = processCpuSeconds(ffmpeg.pid());
    std::this_thread::sleep_for(window);
    const auto cpu1 = processCpuSeconds(ffmpeg.pid());
    const auto end = Clock::now();
    ffmpeg.stop();
    if (!cpu0 || !cpu1) {
        r.error = "ffmpeg did not run";
        return r;
    }
    std::lock_guard lock(mutex);
    measure(painter, frames, runStart, start, end, *cpu1 - *cpu0, r);
    return r;
}

void printRun(const char* who, int round, const Run& r) {
    if (!r.error.empty()) {
        std::printf("%-8s round %d: error: %s\n", who, round, r.error.c_str());
        return;
    }
    // New pictures: frames showing a counter value not seen before (a grabber that falls behind
    // and catches up delivers the same picture several times).
    std::printf(
        "%-8s round %d: %5.1f new pictures/s (%6.1f frames/s)  %8.2f ms CPU/new picture  latency "
        "p50 %6.1f "
        "ms  p99 %6.1f ms  (%d frames, %d unreadable)\n",
        who, round, r.fps, r.framesPerSecond, r.cpuPerFrame * 1000, r.p50, r.p99, r.frames,
        r.unreadable);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = quickRun(argc, argv);
    const auto window = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(envSeconds("NIMBREL_BENCH_WINDOW_SECONDS", quick ? 2 : 5)));
    testing::XvfbServer xvfb(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto painter = std::make_unique<CounterPainter>(xvfb.display(), kWidth, kHeight);
    painter->start();

    // A first run settles the codec choice (the host times software HEVC once per size).
    std::optional<hostkit::VideoCodec> codec;
    (void)runOurs(*painter, xvfb.display(), 1s, codec);
    if (!codec) {
        std::printf("error bench_pipeline: the pipeline started no encoder\n");
        return 1;
    }
    const bool hevc = *codec == hostkit::VideoCodec::hevc;
    std::printf(
        "bench_pipeline: %dx%d scrolling document at 60 Hz, %s preset %s, window %.1f s, %d "
        "rounds\n",
        kWidth, kHeight, hevc ? "libx265" : "libx264", kPreset, seconds(window), kRounds);

    std::vector<double> cpuRatios, fpsRatios;
    std::vector<Run> ours, theirs;
    bool failed = false;
    for (int round = 0; round < kRounds; ++round) {
        // Alternate which side goes first, so neither always inherits the other's aftermath.
        Run o, f;
        std::optional<hostkit::VideoCodec> pairCodec;
        if (round % 2 == 0) {
            o = runOurs(*painter, xvfb.display(), window, pairCodec);
            f = runFfmpeg(*painter, xvfb.display(), window, *codec);
        } else {
            f = runFfmpeg(*painter, xvfb.display(), window, *codec);
            o = runOurs(*painter, xvfb.display(), window, pairCodec);
        }
        printRun("ours", round, o);
        printRun("ffmpeg", round, f);
        if (!o.error.empty() || !f.error.empty()) {
            failed = true;
            continue;
        }
        ours.push_back(o);
        theirs.push_back(f);
        cpuRatios.push_back(o.cpuPerFrame / f.cpuPerFrame);
        fpsRatios.push_back(o.fps / f.fps);
    }
    painter->stop();

    auto all = [](const std::vector<Run>& runs, double Run::*field, double scale) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*field * scale);
        return v;
    };
    for (auto [who, runs] : {std::pair{"ours", &ours}, std::pair{"ffmpeg", &theirs}})
        if (!runs->empty())
            std::printf(
                "%-8s median [min..max]: %s new pictures/s  %s ms CPU/new picture  latency p50 %s "
                "ms  p99 %s "
                "ms\n",
                who, spread(all(*runs, &Run::fps, 1), 1).c_str(),
                spread(all(*runs, &Run::cpuPerFrame, 1000), 2).c_str(),
                spread(all(*runs, &Run::p50, 1), 1).c_str(),
                spread(all(*runs, &Run::p99, 1), 1).c_str());
    if (failed || cpuRatios.size() < std::size_t(kRounds)) {
        std::printf(
            "error bench_pipeline/cpu_per_frame_vs_ffmpeg: only %zu of %d rounds complete\n",
            cpuRatios.size(), kRounds);
        std::printf("error bench_pipeline/fps_vs_ffmpeg: only %zu of %d rounds complete\n",
                    fpsRatios.size(), kRounds);
        return 1;
    }
    std::printf("ratio bench_pipeline/cpu_per_frame_vs_ffmpeg %s over %d rounds\n",
                spread(cpuRatios).c_str(), kRounds);
    std::printf("ratio bench_pipeline/fps_vs_ffmpeg %s over %d rounds\n", spread(fpsRatios).c_str(),
                kRounds);
    return 0;
}
