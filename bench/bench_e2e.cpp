// Paint to decoded picture, end to end on loopback, at 1920x1080 and 3840x2160: a document
// scrolls at 60 Hz on a private Xvfb with a frame counter painted into every frame (the paint
// time of each value recorded). Ours: the real nimbrel-host program, with the codec it picks,
// streaming to the test client, which decodes every frame as it completes. The peer:
//   ffmpeg -f x11grab -framerate 60 -video_size WxH -i :N -fps_mode passthrough -c:v libx264
//          -preset ultrafast -tune zerolatency -pix_fmt yuv420p -f rtp rtp://127.0.0.1:PORT
// received and decoded here the same way (RTP rather than MPEG-TS: the TS demuxer only releases
// a frame when the next one begins, which would charge the peer a frame of delay that is not
// its own). Passthrough: a grabber that falls behind sends what it grabbed, not duplicates to
// fill a constant rate (which pile up without bound and make the peer break down). Both sides
// decode on a thread of their own, apart from reception.
// Every figure counts new pictures: decoded pictures inside the measuring window (which opens
// shortly after the first frame) that are the first to show their counter value; repeats of an
// old picture count for nothing. Latency = decode complete - paint of each new picture; CPU per
// new picture = the process's CPU over the window / new pictures in it.
// Rounds: at least 9, ours and the peer interleaved (the order turns every round), each run with
// the painter's phase moved at random, so no run inherits a fixed phase between painting and
// grabbing. Each ratio is the median of the per-round ratios ours / ffmpeg (lower is better),
// printed with the [min..max] of those ratios:
//   bench_e2e/p50_1080p_vs_ffmpeg, bench_e2e/p99_1080p_vs_ffmpeg, bench_e2e/p50_2160p_vs_ffmpeg,
//   bench_e2e/cpu_per_picture_1080p_vs_ffmpeg
// Also `cpu bench_e2e/idle_1080p_session_percent` (and, under its older name,
// `cpu bench_e2e/idle_1080p_percent`): the host's CPU (percent of one core) while one session is
// open on an unchanging 1080p screen, over NIMBREL_BENCH_IDLE_SECONDS (default 60); and
// `cpu bench_e2e/idle_1080p_no_session_percent`, the same with no session (10 s).
// NIMBREL_BENCH_WINDOW_SECONDS sets the measuring window of each run (default 5);
// `--quick` (or NIMBREL_BENCH_QUICK=1) takes 2 s windows and 10 s of idle;
// NIMBREL_BENCH_TRACE=1 prints every decoded picture's counter on stderr.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.hpp"
#include "latency_rig.hpp"
#include "protocol/keychain_store.hpp"
#include "support/process_ports.hpp"
#include "support/service_process.hpp"
#include "support/test_client.hpp"

using namespace nimbrel;
using namespace nimbrel::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 9;
// The window opens this long after the first frame has come in.
constexpr auto kWarmup = 1500ms;
constexpr auto kFirstFrameLimit = 20s;

struct Run {
    // fps: frames decoded per second; pictures: new pictures per second.
    double p50 = 0, p99 = 0, fps = 0, pictures = 0, cpuPerPicture = 0;
    int frames = 0, samples = 0, unreadable = 0, dropped = 0;
    double window = 1;
    std::string codec, error;
};

void finish(const LatencyLog& log, Clock::duration window, std::optional<double> cpu, Run& r) {
    const auto lat = log.latencies();
    r.frames = log.framesInWindow();
    r.samples = static_cast<int>(lat.size());
    r.unreadable = log.unreadable();
    r.window = seconds(window);
    r.fps = r.frames / r.window;
    r.pictures = r.samples / r.window;
    r.cpuPerPicture = (cpu && r.samples > 0) ? *cpu / r.samples : 0;
    r.p50 = percentile(lat, 0.5);
    r.p99 = percentile(lat, 0.99);
    if (r.frames == 0)
        r.error = "no frames decoded in the window";
    else if (lat.empty())
        r.error = "no picture in the window showed a new counter value";
}

// The real host program on the painter's screen.
class Host : public nimbrel::bench::BenchHost {
  public:
    explicit Host(const std::string& display) : BenchHost(display, "e2e") {}
};

void sayGoodbye(testsupport::TestClient& c) {
    c.send(protocol::ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
    std::this_thread::sleep_for(100ms);
}

Run runOurs(Host& host, CounterPainter& painter, Clock::duration window) {
    Run r;
    painter.randomisePhase();
    LatencyLog log(painter, Clock::now(), Clock::time_point::max(), Clock::time_point::max());
    std::atomic<bool> first{false};
    // Made at the first frame, which names the codec; only the client's thread touches it
    // until the client is gone.
    std::unique_ptr<DecodeThread> decoder;
    std::atomic<int> codec{0};
    try {
        // Declared after what its frame handler uses: the client (and its thread) goes first.
        auto client = host.connect(
            painter.width(), painter.height(), [&](const testsupport::ReceivedFrame& f) {
                if (!decoder) {
                    decoder = std::make_unique<DecodeThread>(f.envelope.codec, log);
                    codec = static_cast<int>(f.envelope.codec);
                }
                decoder->push(f.envelope);
                first = true;
            });
        if (!waitForFlag(first, kFirstFrameLimit))
            throw std::runtime_error("no frame from the host");
        const auto start = Clock::now() + kWarmup, end = start + window;
        log.setWindow(start, end);
        std::this_thread::sleep_until(start);
        const auto cpu0 = processCpuSeconds(host.pid());
        std::this_thread::sleep_until(end);
        const auto cpu1 = processCpuSeconds(host.pid());
        sayGoodbye(*client);
        client.reset();
        if (decoder) r.dropped = decoder->dropped();
        decoder.reset();
        finish(log, window, (cpu0 && cpu1) ? std::optional<double>(*cpu1 - *cpu0) : std::nullopt,
               r);
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    r.codec = codec == static_cast<int>(transport::VideoFrameEnvelope::Codec::hevc)   ? "HEVC"
              : codec == static_cast<int>(transport::VideoFrameEnvelope::Codec::h264) ? "H.264"
                                                                                      : "none";
    return r;
}

Run runFfmpeg(const std::string& display, CounterPainter& painter, Clock::duration window) {
    Run r;
    painter.randomisePhase();
    r.codec = "H.264";
    LatencyLog log(painter, Clock::now(), Clock::time_point::max(), Clock::time_point::max());
    std::atomic<bool> first{false};
    std::optional<double> cpu0, cpu1;
    {
        DecodeThread decoder(transport::VideoFrameEnvelope::Codec::h264, log);
        RtpReceiver receiver(transport::VideoFrameEnvelope::Codec::h264,
                             [&](Clock::time_point, transport::VideoFrameEnvelope e) {
                                 decoder.push(std::move(e));
                                 first = true;
                             });
        testing::ChildProcess ffmpeg;
        ffmpeg.start({"ffmpeg",
                      "-hide_banner",
                      "-nostdin",
                      "-loglevel",
                      "error",
                      "-f",
                      "x11grab",
                      "-framerate",
                      "60",
                      "-video_size",
                      std::to_string(painter.width()) + "x" + std::to_string(painter.height()),
                      "-i",
                      display,
                      "-fps_mode",
                      "passthrough",
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-tune",
                      "zerolatency",
                      "-pix_fmt",
                      "yuv420p",
                      "-f",
                      "rtp",
                      "rtp://127.0.0.1:" + std::to_string(receiver.port())});
        if (!waitForFlag(first, kFirstFrameLimit)) {
            r.error = "no frame from ffmpeg";
            return r;
        }
        const auto start = Clock::now() + kWarmup, end = start + window;
        log.setWindow(start, end);
        std::this_thread::sleep_until(start);
        cpu0 = processCpuSeconds(ffmpeg.pid());
        std::this_thread::sleep_until(end);
        cpu1 = processCpuSeconds(ffmpeg.pid());
        ffmpeg.stop();
        r.dropped = decoder.dropped() + receiver.lostFrames();
    }
    finish(log, window, (cpu0 && cpu1) ? std::optional<double>(*cpu1 - *cpu0) : std::nullopt, r);
    if (!cpu0 || !cpu1) r.error = "ffmpeg did not run";
    return r;
}

void printRun(const char* who, const std::string& size, int round, const Run& r) {
    if (!r.error.empty()) {
        std::printf("%-7s %-5s round %d: error: %s\n", who, size.c_str(), round, r.error.c_str());
    } else {
        std::printf(
            "%-7s %-5s round %d: %-5s p50 %6.1f ms  p99 %6.1f ms  %5.1f new pictures/s (%5.1f "
            "frames/s)  "
            "%6.2f ms CPU/new picture  (%d unreadable, %d lost)\n",
            who, size.c_str(), round, r.codec.c_str(), r.p50, r.p99, r.pictures, r.fps,
            r.cpuPerPicture * 1000, r.unreadable, r.dropped);
    }
    std::fflush(stdout);
}

struct SizeResult {
    std::vector<double> p50Ratios, p99Ratios, cpuRatios;
    std::vector<Run> ours, theirs;
    int complete = 0;
};

SizeResult runSize(Host& host, const std::string& display, CounterPainter& painter,
                   const std::string& size, Clock::duration window) {
    SizeResult out;
    for (int round = 0; round < kRounds; ++round) {
        Run o, f;
        if (round % 2 == 0) {
            o = runOurs(host, painter, window);
            f = runFfmpeg(display, painter, window);
        } else {
            f = runFfmpeg(display, painter, window);
            o = runOurs(host, painter, window);
        }
        printRun("ours", size, round, o);
        printRun("ffmpeg", size, round, f);
        if (!o.error.empty() || !f.error.empty() || f.p50 <= 0 || f.p99 <= 0) continue;
        ++out.complete;
        out.ours.push_back(o);
        out.theirs.push_back(f);
        out.p50Ratios.push_back(o.p50 / f.p50);
        out.p99Ratios.push_back(o.p99 / f.p99);
        if (o.cpuPerPicture > 0 && f.cpuPerPicture > 0)
            out.cpuRatios.push_back(o.cpuPerPicture / f.cpuPerPicture);
    }
    auto all = [](const std::vector<Run>& runs, double Run::*field, double scale) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*field * scale);
        return v;
    };
    if (!out.ours.empty())
        for (auto [who, runs] : {std::pair{"ours", &out.ours}, std::pair{"ffmpeg", &out.theirs}})
            std::printf(
                "%-7s %-5s median [min..max] over %zu rounds: p50 %s ms  p99 %s ms  %s new "
                "pictures/s  "
                "%s ms CPU/new picture\n",
                who, size.c_str(), runs->size(), spread(all(*runs, &Run::p50, 1), 1).c_str(),
                spread(all(*runs, &Run::p99, 1), 1).c_str(),
                spread(all(*runs, &Run::pictures, 1), 1).c_str(),
                spread(all(*runs, &Run::cpuPerPicture, 1000), 2).c_str());
    return out;
}

// The host's CPU while one session streams a screen that does not change.
std::optional<double> idlePercent(Host& host, int width, int height, Clock::duration window,
                                  std::string& error) {
    std::atomic<int> frames{0};
    auto client = host.connect(width, height, [&](const testsupport::ReceivedFrame&) { ++frames; });
    // The first keyframe and any refinement after it settle first.
    std::this_thread::sleep_for(3s);
    const int framesBefore = frames;
    const auto t0 = Clock::now();
    const auto cpu0 = processCpuSeconds(host.pid());
    std::this_thread::sleep_for(window);
    const auto cpu1 = processCpuSeconds(host.pid());
    const auto t1 = Clock::now();
    const bool alive = !client->sessionDisconnected();
    sayGoodbye(*client);
    std::printf("idle    1080p: %d frames before the window, %d in it, session %s\n", framesBefore,
                frames - framesBefore, alive ? "alive" : "ended");
    if (framesBefore == 0)
        error = "the session sent no frame";
    else if (!alive)
        error = "the session ended during the window";
    else if (!cpu0 || !cpu1)
        error = "the host is gone";
    if (!error.empty()) return std::nullopt;
    return 100.0 * (*cpu1 - *cpu0) / seconds(t1 - t0);
}

// The host's CPU with no session at all, on the same unchanging screen.
std::optional<double> noSessionPercent(Host& host, Clock::duration window) {
    const auto t0 = Clock::now();
    const auto cpu0 = processCpuSeconds(host.pid());
    std::this_thread::sleep_for(window);
    const auto cpu1 = processCpuSeconds(host.pid());
    if (!cpu0 || !cpu1) return std::nullopt;
    return 100.0 * (*cpu1 - *cpu0) / seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = quickRun(argc, argv);
    const auto window = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(envSeconds("NIMBREL_BENCH_WINDOW_SECONDS", quick ? 2 : 5)));
    const auto idleWindow = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(envSeconds("NIMBREL_BENCH_IDLE_SECONDS", quick ? 10 : 60)));
    const auto noSessionWindow = quick ? 3s : 10s;
    std::vector<std::string> errors;
    std::vector<std::string> lines, printed;

    struct Size {
        int width, height;
        std::string name;
    };
    for (const Size& s : {Size{1920, 1080, "1080p"}, Size{3840, 2160, "2160p"}}) {
        try {
            testing::XvfbServer xvfb(std::to_string(s.width) + "x" + std::to_string(s.height) +
                                     "x24");
            auto painter = std::make_unique<CounterPainter>(xvfb.display(), s.width, s.height);
            Host host(xvfb.display());
            painter->start();
            // One session first: the host times software HEVC at the first session of a size.
            (void)runOurs(host, *painter, 2s);
            std::printf("bench_e2e %s: window %.1f s, %d rounds\n", s.name.c_str(), seconds(window),
                        kRounds);
            const SizeResult r = runSize(host, xvfb.display(), *painter, s.name, window);
            auto ratio = [&](const std::string& name, const std::vector<double>& v) {
                if (r.complete == kRounds && v.size() == std::size_t(kRounds)) {
                    char line[160];
                    std::snprintf(line, sizeof line, "ratio bench_e2e/%s %s over %d rounds",
                                  name.c_str(), spread(v).c_str(), kRounds);
                    lines.push_back(line);
                } else {
                    errors.push_back("bench_e2e/" + name + ": only " + std::to_string(v.size()) +
                                     " of " + std::to_string(kRounds) + " rounds complete");
                }
            };
            ratio("p50_" + s.name + "_vs_ffmpeg", r.p50Ratios);
            if (s.height == 1080) {
                ratio("p99_1080p_vs_ffmpeg", r.p99Ratios);
                ratio("cpu_per_picture_1080p_vs_ffmpeg", r.cpuRatios);
                painter->stop();
                // No session open: the host should be asleep.
                std::this_thread::sleep_for(1s);
                if (auto none = noSessionPercent(host, noSessionWindow)) {
                    char line[128];
                    std::snprintf(line, sizeof line,
                                  "cpu bench_e2e/idle_1080p_no_session_percent %.2f", *none);
                    lines.push_back(line);
                } else {
                    errors.push_back("bench_e2e/idle_1080p_no_session_percent: the host is gone");
                }
                std::string error;
                if (auto idle = idlePercent(host, s.width, s.height, idleWindow, error)) {
                    std::printf("idle    1080p: host CPU over %.0f s\n", seconds(idleWindow));
                    char line[128];
                    std::snprintf(line, sizeof line,
                                  "cpu bench_e2e/idle_1080p_session_percent %.2f", *idle);
                    lines.push_back(line);
                    std::snprintf(line, sizeof line, "cpu bench_e2e/idle_1080p_percent %.2f",
                                  *idle);
                    lines.push_back(line);
                } else {
                    errors.push_back("bench_e2e/idle_1080p_percent: " + error);
                }
            }
            painter->stop();
        } catch (const std::exception& e) {
            errors.push_back("bench_e2e/" + s.name + ": " + e.what());
        }
        for (const auto& l : lines) std::printf("%s\n", l.c_str());
        printed.insert(printed.end(), lines.begin(), lines.end());
        lines.clear();
        std::fflush(stdout);
    }
    for (const auto& e : errors) std::printf("error %s\n", e.c_str());
    // Every named figure is printed or is an error.
    for (const char* name :
         {"ratio bench_e2e/p50_1080p_vs_ffmpeg ", "ratio bench_e2e/p99_1080p_vs_ffmpeg ",
          "ratio bench_e2e/p50_2160p_vs_ffmpeg ",
          "ratio bench_e2e/cpu_per_picture_1080p_vs_ffmpeg ",
          "cpu bench_e2e/idle_1080p_session_percent ", "cpu bench_e2e/idle_1080p_percent ",
          "cpu bench_e2e/idle_1080p_no_session_percent "})
        if (std::find_if(printed.begin(), printed.end(), [&](const std::string& l) {
                return l.rfind(name, 0) == 0;
            }) == printed.end()) {
            std::printf("error missing line: %s\n", name);
            errors.push_back(name);
        }
    return errors.empty() ? 0 : 1;
}
