// The whole road on loopback at 1920x1080 with libx264: a host in-process on a private Xvfb whose
// screen changes every frame, and the test client.
// - BM_CaptureToClient: per frame, the capture instant (carried in the frame header, microseconds
//   of the monotonic clock) to the client holding the whole frame.
// - BM_EncodeAlone: per frame, the encoder's own time for that same frame (the baseline).
// - BM_KnockToFirstFrame: a new client's knock to its first decoded picture.
// Ratio latency / encode: lower is better; it is always at least 1 (the latency contains the
// encode). The goal is that the transport adds under 1 ms at p50 to the encode time; p50 and p99
// of each series are printed as counters.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "hostapp/host_server.hpp"
#include "hostkit/capture_pipeline.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "platform/crypto/crypto.hpp"
#include "ratio_main.hpp"
#include "support/service_process.hpp"
#include "support/silent_dns_sd.hpp"
#include "support/test_client.hpp"
// Xlib's macros must come after every other header.
#include "support/x11_scene.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testsupport::SilentDnsSd;

// Host, screen and a painter that changes the screen at about 60 Hz.
class Rig {
public:
    Rig() : xvfb_("1920x1080x24") {
        char tmpl[] = "/tmp/nimbrel-bench-e2e-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        setenv("HOME", root_.c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        setenv("NIMBREL_ALLOW_UNSIGNED", "1", 1);
        keyFolder_ = root_ / "keys";

        scene_ = std::make_unique<testing::X11Scene>(xvfb_.display());
        for (int i = 0; i < 6; ++i)
            windows_.push_back(scene_->fill((i % 3) * 640, (i / 3) * 540, 640, 540,
                                            testing::X11Scene::rgb(40 * i, 200 - 30 * i, 90)));
        painter_ = std::thread([this] { paint(); });

        hostapp::HostServer::Options o;
        o.keyFolder = keyFolder_;
        o.dnsSd = std::make_shared<SilentDnsSd>();
        o.services = hostapp::SessionServices::linuxDefault();
        // H.264 through libx264, the way production reaches it when HEVC cannot start.
        o.services.makePipeline = [](boost::asio::any_io_executor ex, const hostkit::PipelineConfiguration& config) {
            auto backends = hostkit::PipelineBackends::linuxDefault();
            auto base = backends.encoderFactory;
            backends.encoderFactory = [base](const hostkit::CompressionSettings& s) {
                if (s.codec == hostkit::VideoCodec::hevc)
                    throw hostkit::EncodeError(hostkit::EncodeError::Case::codecUnavailable);
                return base(s);
            };
            return hostkit::CapturePipeline::make(ex, config, backends);
        };
        work_.emplace(io_.get_executor());
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        server_ = hostapp::HostServer::create(io_.get_executor(), platform::crypto::x25519::generatePrivateKey(), o);
        server_->start("bench host", hostkit::x11::X11DisplayEnumerator(xvfb_.display()).currentDisplays(),
                       nullptr, nullptr);
        port_ = *server_->sessionPort();
    }

    ~Rig() {
        stop_ = true;
        painter_.join();
        server_->stop();
        server_.reset();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        scene_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A paired client with a running session that has said hello.
    std::unique_ptr<testsupport::TestClient> connect(std::chrono::steady_clock::time_point* knockedAt = nullptr) {
        auto c = std::make_unique<testsupport::TestClient>();
        c->pairInto(keyFolder_);
        c->connect(port_);
        if (knockedAt) *knockedAt = std::chrono::steady_clock::now();
        if (c->handshake() != testsupport::TestClient::HandshakeResult::ok)
            throw std::runtime_error("handshake failed");
        c->startSession();
        c->sendHello(1920, 1080);
        return c;
    }

private:
    void paint() {
        int tick = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            const int i = tick % static_cast<int>(windows_.size());
            scene_->recolor(windows_[static_cast<std::size_t>(i)],
                            testing::X11Scene::rgb((tick * 37) % 256, (tick * 91) % 256, (tick * 13) % 256));
            ++tick;
            next += 16ms;
            std::this_thread::sleep_until(next);
        }
    }

    testing::XvfbServer xvfb_;
    fs::path root_, keyFolder_;
    std::unique_ptr<testing::X11Scene> scene_;
    std::vector<std::uint32_t> windows_;
    std::thread painter_;
    std::atomic<bool> stop_{false};
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<hostapp::HostServer> server_;
    std::uint16_t port_ = 0;
};

std::unique_ptr<Rig> gRig;
Rig& rig() {
    if (!gRig) gRig = std::make_unique<Rig>();
    return *gRig;
}

constexpr int kWarmup = 30;
constexpr int kFrames = 300;

struct Series {
    std::vector<double> latencyUs, encodeUs;
};

// One session's frames after a warm-up: latency and encode time of each.
const Series& series() {
    static Series s = [] {
        Series out;
        auto client = rig().connect();
        client->waitFor([&] { return client->frames().size() >= std::size_t(kWarmup + kFrames); }, 60s);
        const auto frames = client->frames();
        for (std::size_t i = kWarmup; i < frames.size() && out.latencyUs.size() < std::size_t(kFrames); ++i) {
            const auto& f = frames[i];
            const double done = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                        f.completedAt.time_since_epoch())
                                                        .count());
            out.latencyUs.push_back(done - static_cast<double>(f.header.captureTimestamp));
            out.encodeUs.push_back(static_cast<double>(f.header.encodeDurationUs));
        }
        client->send(protocol::ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
        if (out.latencyUs.size() < std::size_t(kFrames)) throw std::runtime_error("too few frames");
        return out;
    }();
    return s;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

void runSeries(benchmark::State& state, const std::vector<double>& values) {
    std::size_t i = 0;
    for (auto _ : state) state.SetIterationTime(values[i++ % values.size()] / 1e6);
    state.counters["p50_ms"] = percentile(values, 0.50) / 1000;
    state.counters["p99_ms"] = percentile(values, 0.99) / 1000;
}

void BM_CaptureToClient(benchmark::State& state) { runSeries(state, series().latencyUs); }
void BM_EncodeAlone(benchmark::State& state) { runSeries(state, series().encodeUs); }

void BM_KnockToFirstFrame(benchmark::State& state) {
    for (auto _ : state) {
        std::chrono::steady_clock::time_point knocked;
        auto client = rig().connect(&knocked);
        std::optional<std::chrono::steady_clock::time_point> decodedAt;
        client->waitFor(
            [&] {
                const auto frames = client->frames();
                if (frames.empty()) return false;
                testsupport::VideoDecoder decoder(frames.front().envelope.codec);
                if (!decoder.decode(frames.front().envelope).empty()) decodedAt = std::chrono::steady_clock::now();
                return true;
            },
            10s);
        if (!decodedAt) {
            state.SkipWithError("no first frame");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*decodedAt - knocked).count());
        client->send(protocol::ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
    }
}

}  // namespace

BENCHMARK(BM_CaptureToClient)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeAlone)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnockToFirstFrame)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    const int rc = nimbrel::bench::runWithRatios(
        argc, argv,
        {{"bench_e2e/latency_vs_encode", "BM_CaptureToClient/iterations:300/manual_time",
          "BM_EncodeAlone/iterations:300/manual_time"}});
    // The p50 figures in the same form: what the goal is stated in.
    if (gRig && !series().latencyUs.empty()) {
        const auto& s = series();
        const double lat = percentile(s.latencyUs, 0.5), enc = percentile(s.encodeUs, 0.5);
        std::vector<double> added;
        for (std::size_t i = 0; i < s.latencyUs.size(); ++i) added.push_back(s.latencyUs[i] - s.encodeUs[i]);
        std::printf("ratio bench_e2e/latency_vs_encode_p50 %.3f\n", enc > 0 ? lat / enc : 0.0);
        std::printf("bench_e2e: latency p50 %.3f ms p99 %.3f ms; encode p50 %.3f ms p99 %.3f ms; "
                    "latency minus encode per frame p50 %.3f ms p99 %.3f ms\n",
                    lat / 1000, percentile(s.latencyUs, 0.99) / 1000, enc / 1000,
                    percentile(s.encodeUs, 0.99) / 1000, percentile(added, 0.5) / 1000,
                    percentile(added, 0.99) / 1000);
    }
    gRig.reset();
    return rc;
}
