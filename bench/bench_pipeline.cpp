// The whole capture pipeline on a continuously changing 1920x1080 Xvfb screen: frames per second
// and capture-to-encoded latency (p50, p99) with libx264 and with libx265 at the same preset,
// against the ffmpeg command line grabbing the same display with x11grab into the same encoder
// and settings (`-f null -`). `ratio bench_pipeline/fps_<codec>` is our time per frame divided by
// ffmpeg's: below 1 means we deliver frames faster. Also reports what an unchanged screen costs.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "hostkit/capture_pipeline.hpp"
#include "hostkit/media/ffmpeg_compression_session.hpp"
#include "hostkit/x11/x11_capture_service.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "support/service_process.hpp"
#include "support/x11_scene.hpp"

using namespace nimbrel::hostkit;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

constexpr int kFps = 60;
constexpr std::int64_t kBitrate = 8'000'000;
// NIMBREL_BENCH_PRESET picks another preset (superfast or veryfast).
const char* kPreset = std::getenv("NIMBREL_BENCH_PRESET") ? std::getenv("NIMBREL_BENCH_PRESET") : "veryfast";
constexpr auto kRun = 4s;

// Recolours a full-screen window as fast as the server takes it, so every frame is dirty.
class Animator {
public:
    explicit Animator(const std::string& display) : scene_(display) {
        win_ = scene_.fill(0, 0, 1920, 1080, 0);
        thread_ = std::thread([this] {
            int i = 0;
            while (!stop_) {
                scene_.recolor(win_, nimbrel::testing::X11Scene::rgb(i % 256, (i * 7) % 256, (i * 13) % 256));
                ++i;
                std::this_thread::sleep_for(4ms);
            }
        });
    }
    ~Animator() {
        stop_ = true;
        thread_.join();
    }

private:
    nimbrel::testing::X11Scene scene_;
    xcb_window_t win_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Result {
    double fps = 0;
    double p50ms = 0, p99ms = 0;
    int frames = 0;
};

asio::awaitable<void> readResults(nimbrel::core::AsyncStream<EncodeResult> out,
                                  std::chrono::steady_clock::time_point warmEnd,
                                  std::chrono::steady_clock::time_point end, std::vector<double>& latencies,
                                  int& frames) {
    while (auto r = co_await out.next()) {
        const auto now = std::chrono::steady_clock::now();
        auto* f = std::get_if<EncodedFrame>(&*r);
        if (!f || now < warmEnd || now >= end) continue;
        ++frames;
        latencies.push_back(
            std::chrono::duration<double, std::milli>(nimbrel::core::SteadyClock::now() - f->captureTime).count());
    }
}

Result runOurs(const std::string& display, VideoCodec codec, std::chrono::milliseconds duration) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    PipelineBackends b;
    b.capture = std::make_shared<x11::X11CaptureService>(display);
    b.encoderFactory = [codec](const CompressionSettings& s) -> std::unique_ptr<CompressionSession> {
        if (s.codec != codec) throw EncodeError(EncodeError::Case::codecUnavailable);
        return media::makeFfmpegCompressionSession(s, {kPreset, 0});
    };
    auto pipeline = CapturePipeline::make(io.get_executor(), {double(kFps), VideoCodec::hevc, kBitrate, 5s, false}, b);
    auto d = x11::X11DisplayEnumerator(display).currentDisplays().at(0);
    auto out = asio::co_spawn(io, pipeline->start(d), asio::use_future).get();

    // The reader awaits each result on the io thread, so arrival times carry no polling delay.
    std::vector<double> latencies;
    int frames = 0;
    const auto warmEnd = std::chrono::steady_clock::now() + 1s;
    const auto end = warmEnd + duration;
    asio::co_spawn(io, readResults(out, warmEnd, end, latencies, frames), asio::detached);
    std::this_thread::sleep_until(end);
    asio::co_spawn(io, pipeline->stop(), asio::use_future).get();
    guard.reset();
    runner.join();
    Result r;
    r.frames = frames;
    r.fps = frames / std::chrono::duration<double>(duration).count();
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        r.p50ms = latencies[latencies.size() / 2];
        r.p99ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    return r;
}

// ffmpeg grabbing the same display into the same encoder and settings; fps from its frame count
// over the input duration (x11grab time-stamps by the wall clock, so a slow encoder gets fewer).
Result runFfmpeg(const std::string& display, VideoCodec codec, std::chrono::seconds duration) {
    const bool hevc = codec == VideoCodec::hevc;
    const std::string params = hevc ? "-x265-params scenecut=0:bframes=0:info=0:log-level=error"
                                    : "-x264-params scenecut=0:bframes=0";
    const std::string cmd =
        "ffmpeg -hide_banner -nostats -loglevel info -f x11grab -framerate " + std::to_string(kFps) +
        " -video_size 1920x1080 -i " + display + " -t " + std::to_string(1 + duration.count()) +
        " -pix_fmt yuv420p -c:v " + (hevc ? "libx265" : "libx264") + " -preset " + kPreset +
        " -tune zerolatency -bf 0 -g 10000 -b:v " + std::to_string(kBitrate) + " -maxrate " +
        std::to_string(kBitrate) + " -bufsize " + std::to_string(kBitrate) + " -forced-idr 1 " + params +
        " -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    Result r;
    if (!p) return r;
    char line[4096];
    int frames = -1;
    while (std::fgets(line, sizeof line, p)) {
        // The final statistics line: "frame=  300 fps=..."
        if (const char* at = std::strstr(line, "frame=")) frames = std::atoi(at + 6);
    }
    pclose(p);
    if (frames < 0) return r;
    r.frames = frames;
    // Same window as ours: one second of warm-up is part of the run, counted out proportionally.
    r.fps = frames / double(1 + duration.count());
    return r;
}

}  // namespace

int main() {
    nimbrel::testing::XvfbServer xvfb("1920x1080x24");
    {
        // An unchanged screen: one keyframe at the start, nothing after it until maxSkipDuration.
        asio::io_context io;
        auto guard = asio::make_work_guard(io);
        std::thread runner([&] { io.run(); });
        auto pipeline = CapturePipeline::make(io.get_executor(), {double(kFps), VideoCodec::hevc, kBitrate, 5s, false},
                                              PipelineBackends::linuxDefault());
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        auto d = x11::X11DisplayEnumerator(xvfb.display()).currentDisplays().at(0);
        auto out = asio::co_spawn(io, pipeline->start(d), asio::use_future).get();
        std::this_thread::sleep_for(3s);
        asio::co_spawn(io, pipeline->stop(), asio::use_future).get();
        guard.reset();
        runner.join();
        const auto c = pipeline->lastCounters();
        std::printf("static screen, 3 s at %d fps: captured %d, encoded %d, skipped %d\n", kFps, c.total,
                    c.encoded, c.skipped);
    }
    Animator animator(xvfb.display());
    for (VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        const char* name = codec == VideoCodec::h264 ? "x264" : "x265";
        const Result ours = runOurs(xvfb.display(), codec, std::chrono::duration_cast<std::chrono::milliseconds>(kRun));
        const Result ff = runFfmpeg(xvfb.display(), codec, std::chrono::duration_cast<std::chrono::seconds>(kRun));
        std::printf("%s preset %s 1920x1080: ours %.1f fps (latency p50 %.1f ms, p99 %.1f ms), ffmpeg x11grab %.1f fps\n",
                    name, kPreset, ours.fps, ours.p50ms, ours.p99ms, ff.fps);
        if (ours.fps > 0 && ff.fps > 0)
            std::printf("ratio bench_pipeline/fps_%s %.3f\n", name, (1.0 / ours.fps) / (1.0 / ff.fps));
        std::fflush(stdout);
    }
    return 0;
}
