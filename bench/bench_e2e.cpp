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
// The same p50 ratio with the host, the X server and ffmpeg each pinned to the same 2 CPUs
// (NIMBREL_BENCH_PIN_CPUS, default the machine's last two), the painter and the client unpinned:
//   bench_e2e/p50_1080p_2cores_vs_ffmpeg
// And, per round, a freshly started host: from the knock of its first session to that session's
// first decoded picture, divided by the same for the two sessions after it (the mean of the two);
// the first session connects as soon as the host's port is open, or
// NIMBREL_BENCH_FIRST_SESSION_DELAY_SECONDS after it (lower is better, 1 is no first-session
// penalty):
//   bench_e2e/first_picture_first_session_vs_later
// Also `cpu bench_e2e/idle_1080p_session_percent` (and, under its older name,
// `cpu bench_e2e/idle_1080p_percent`): the host's CPU (percent of one core) while one session is
// open on an unchanging 1080p screen, over NIMBREL_BENCH_IDLE_SECONDS (default 60); and
// `cpu bench_e2e/idle_1080p_no_session_percent`, the same with no session (10 s).
// NIMBREL_BENCH_WINDOW_SECONDS sets the measuring window of each run (default 5);
// NIMBREL_BENCH_ROUNDS the number of rounds (default 9; fewer gives a look, not a figure);
// NIMBREL_BENCH_PARTS picks parts (a comma list of 1080p, 2160p, first, 2cores; default all);
// `--quick` (or NIMBREL_BENCH_QUICK=1) takes 2 s windows and 10 s of idle;
// NIMBREL_BENCH_TRACE=1 prints every decoded picture's counter on stderr.
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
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

constexpr int kDefaultRounds = 9;
int gRounds = kDefaultRounds;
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
    explicit Host(const std::string& display, const std::string& cpus = {})
        : BenchHost(display, "e2e", cpus) {}
};

// Pins every thread of process `pid` to the CPUs of the taskset list `cpus` ("6,7").
bool pinProcess(pid_t pid, const std::string& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in(cpus);
    for (std::string n; std::getline(in, n, ',');) CPU_SET(std::stoi(n), &set);
    bool all = true;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        all &= sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set) == 0;
    return all && !ec;
}

// The pids of this process's children named `name`.
std::vector<pid_t> childrenNamed(const std::string& name) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (text.substr(open + 1, close - open - 1) == name && ppid == getpid())
            out.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    return out;
}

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

Run runFfmpeg(const std::string& display, CounterPainter& painter, Clock::duration window,
              const std::string& cpus) {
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
        std::vector<std::string> argv{
            "ffmpeg",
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
            "rtp://127.0.0.1:" + std::to_string(receiver.port())};
        if (!cpus.empty()) argv.insert(argv.begin(), {"taskset", "-c", cpus});
        ffmpeg.start(argv);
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
                   const std::string& size, Clock::duration window, const std::string& cpus = {}) {
    SizeResult out;
    for (int round = 0; round < gRounds; ++round) {
        Run o, f;
        if (round % 2 == 0) {
            o = runOurs(host, painter, window);
            f = runFfmpeg(display, painter, window, cpus);
        } else {
            f = runFfmpeg(display, painter, window, cpus);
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

// Seconds from a session's knock (its handshake's first datagram) to its first decoded picture.
std::optional<double> firstPictureSeconds(Host& host, int width, int height) {
    std::atomic<bool> decoded{false};
    Clock::time_point decodedAt{};
    // Only the client's thread touches it until the client is gone.
    std::unique_ptr<testsupport::VideoDecoder> decoder;
    const auto knock = Clock::now();
    std::unique_ptr<testsupport::TestClient> client;
    try {
        client = host.connect(width, height, [&](const testsupport::ReceivedFrame& f) {
            if (decoded) return;
            if (!decoder) decoder = std::make_unique<testsupport::VideoDecoder>(f.envelope.codec);
            try {
                if (!decoder->decode(f.envelope).empty()) {
                    decodedAt = Clock::now();
                    decoded = true;
                }
            } catch (const std::exception&) {
            }
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const bool ok = waitForFlag(decoded, kFirstFrameLimit);
    sayGoodbye(*client);
    client.reset();
    if (!ok) return std::nullopt;
    return seconds(decodedAt - knock);
}

// Per round, a new host: its first session's knock-to-picture over the mean of the next two.
std::vector<double> firstPictureRatios(const std::string& display, int width, int height) {
    std::vector<double> ratios;
    for (int round = 0; round < gRounds; ++round) {
        try {
            Host fresh(display);
            // By default the first session knocks as soon as the port is open, while the host is
            // still starting up (its encoder timing included).
            std::this_thread::sleep_for(std::chrono::duration<double>(
                envSeconds("NIMBREL_BENCH_FIRST_SESSION_DELAY_SECONDS", 1e-6)));
            std::vector<double> s;
            for (int i = 0; i < 3; ++i) {
                auto t = firstPictureSeconds(fresh, width, height);
                if (!t) break;
                s.push_back(*t);
                // Let the host end the session before the next one knocks.
                std::this_thread::sleep_for(500ms);
            }
            if (s.size() < 3) {
                std::printf("first   1080p round %d: error: no picture\n", round);
                continue;
            }
            const double later = (s[1] + s[2]) / 2;
            std::printf(
                "first   1080p round %d: knock to first picture: first session %.3f s, later "
                "%.3f s and %.3f s\n",
                round, s[0], s[1], s[2]);
            std::fflush(stdout);
            ratios.push_back(s[0] / later);
        } catch (const std::exception& e) {
            std::printf("first   1080p round %d: error: %s\n", round, e.what());
        }
    }
    return ratios;
}

// Whether NIMBREL_BENCH_PARTS (a comma list of 1080p, 2160p, first, 2cores; default all) asks
// for `part`.
bool partWanted(const std::string& part) {
    const char* v = std::getenv("NIMBREL_BENCH_PARTS");
    if (!v || !*v) return true;
    std::istringstream in(v);
    for (std::string p; std::getline(in, p, ',');)
        if (p == part) return true;
    return false;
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
    if (const char* r = std::getenv("NIMBREL_BENCH_ROUNDS"); r && std::atoi(r) > 0)
        gRounds = std::atoi(r);
    std::vector<std::string> errors;
    std::vector<std::string> lines, printed;

    struct Size {
        int width, height;
        std::string name;
    };
    for (const Size& s : {Size{1920, 1080, "1080p"}, Size{3840, 2160, "2160p"}}) {
        if (!partWanted(s.name)) continue;
        try {
            testing::XvfbServer xvfb(std::to_string(s.width) + "x" + std::to_string(s.height) +
                                     "x24");
            auto painter = std::make_unique<CounterPainter>(xvfb.display(), s.width, s.height);
            Host host(xvfb.display());
            painter->start();
            // One session first: the host times software HEVC at the first session of a size.
            (void)runOurs(host, *painter, 2s);
            std::printf("bench_e2e %s: window %.1f s, %d rounds\n", s.name.c_str(), seconds(window),
                        gRounds);
            const SizeResult r = runSize(host, xvfb.display(), *painter, s.name, window);
            auto ratio = [&](const std::string& name, const std::vector<double>& v) {
                if (r.complete == gRounds && v.size() == std::size_t(gRounds)) {
                    char line[160];
                    std::snprintf(line, sizeof line, "ratio bench_e2e/%s %s over %d rounds",
                                  name.c_str(), spread(v).c_str(), gRounds);
                    lines.push_back(line);
                } else {
                    errors.push_back("bench_e2e/" + name + ": only " + std::to_string(v.size()) +
                                     " of " + std::to_string(gRounds) + " rounds complete");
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
    // A fresh host per round, on a 1080p screen that is being painted.
    if (partWanted("first")) {
        try {
            testing::XvfbServer xvfb("1920x1080x24");
            auto painter = std::make_unique<CounterPainter>(xvfb.display(), 1920, 1080);
            painter->start();
            const auto first = firstPictureRatios(xvfb.display(), 1920, 1080);
            painter->stop();
            if (first.size() == std::size_t(gRounds)) {
                char line[160];
                std::snprintf(line, sizeof line,
                              "ratio bench_e2e/first_picture_first_session_vs_later %s over %d "
                              "rounds",
                              spread(first).c_str(), gRounds);
                std::printf("%s\n", line);
                printed.push_back(line);
            } else {
                errors.push_back("bench_e2e/first_picture_first_session_vs_later: only " +
                                 std::to_string(first.size()) + " of " + std::to_string(gRounds) +
                                 " rounds complete");
            }
        } catch (const std::exception& e) {
            errors.push_back(std::string("bench_e2e/first picture: ") + e.what());
        }
    }
    // 1080p again with the host, the X server and ffmpeg on the same two CPUs.
    if (partWanted("2cores")) {
        try {
            std::string cpus;
            if (const char* v = std::getenv("NIMBREL_BENCH_PIN_CPUS"); v && *v) {
                cpus = v;
            } else {
                const long n = std::max(2L, sysconf(_SC_NPROCESSORS_ONLN));
                cpus = std::to_string(n - 2) + "," + std::to_string(n - 1);
            }
            const auto before = childrenNamed("Xvfb");
            testing::XvfbServer xvfb("1920x1080x24");
            std::vector<pid_t> started;
            for (pid_t p : childrenNamed("Xvfb"))
                if (std::find(before.begin(), before.end(), p) == before.end())
                    started.push_back(p);
            if (started.size() != 1 || !pinProcess(started[0], cpus))
                throw std::runtime_error("could not pin the X server to CPUs " + cpus);
            auto painter = std::make_unique<CounterPainter>(xvfb.display(), 1920, 1080);
            Host host(xvfb.display(), cpus);
            painter->start();
            (void)runOurs(host, *painter, 2s);
            std::printf("bench_e2e 1080p on CPUs %s: window %.1f s, %d rounds\n", cpus.c_str(),
                        seconds(window), gRounds);
            const SizeResult r = runSize(host, xvfb.display(), *painter, "2cpu", window, cpus);
            if (r.complete == gRounds && r.p50Ratios.size() == std::size_t(gRounds)) {
                char line[160];
                std::snprintf(line, sizeof line,
                              "ratio bench_e2e/p50_1080p_2cores_vs_ffmpeg %s over %d rounds",
                              spread(r.p50Ratios).c_str(), gRounds);
                std::printf("%s\n", line);
                printed.push_back(line);
            } else {
                errors.push_back("bench_e2e/p50_1080p_2cores_vs_ffmpeg: only " +
                                 std::to_string(r.p50Ratios.size()) + " of " +
                                 std::to_string(gRounds) + " rounds complete");
            }
            painter->stop();
        } catch (const std::exception& e) {
            errors.push_back(std::string("bench_e2e/1080p on 2 CPUs: ") + e.what());
        }
    }
    for (const auto& e : errors) std::printf("error %s\n", e.c_str());
    // Every named figure of the parts run is printed or is an error.
    const std::pair<const char*, const char*> named[] = {
        {"1080p", "ratio bench_e2e/p50_1080p_vs_ffmpeg "},
        {"1080p", "ratio bench_e2e/p99_1080p_vs_ffmpeg "},
        {"2160p", "ratio bench_e2e/p50_2160p_vs_ffmpeg "},
        {"2cores", "ratio bench_e2e/p50_1080p_2cores_vs_ffmpeg "},
        {"first", "ratio bench_e2e/first_picture_first_session_vs_later "},
        {"1080p", "ratio bench_e2e/cpu_per_picture_1080p_vs_ffmpeg "},
        {"1080p", "cpu bench_e2e/idle_1080p_session_percent "},
        {"1080p", "cpu bench_e2e/idle_1080p_percent "},
        {"1080p", "cpu bench_e2e/idle_1080p_no_session_percent "}};
    for (const auto& [part, name] : named)
        if (partWanted(part) &&
            std::find_if(printed.begin(), printed.end(), [&](const std::string& l) {
                return l.rfind(name, 0) == 0;
            }) == printed.end()) {
            std::printf("error missing line: %s\n", name);
            errors.push_back(name);
        }
    return errors.empty() ? 0 : 1;
}
