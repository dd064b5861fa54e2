// Video and control over a lossy link, end to end on loopback: the real nimbrel-host program
// streams a 1920x1080 screen that scrolls at 60 Hz (a frame counter painted into every frame) to
// the test client, which loses a share of the session's datagrams at random in both directions
// (TestClient::setLoss). The client does what a client does when a frame is missing: it stops
// decoding and asks for a keyframe (again every 250 ms until one arrives).
//
// Video, per loss rate (clean, 1 %, 5 %), NIMBREL_BENCH_RUNS runs (default 3) of a window of
// NIMBREL_BENCH_WINDOW_SECONDS (default 10): new pictures decoded per second (pictures showing a
// counter value not seen before) and the longest freeze (the longest time in the window without
// a new picture). The baseline is the clean run of the same rounds:
//   ratio bench_loss/fps_1pct_vs_clean, ratio bench_loss/fps_5pct_vs_clean (higher is better)
// Control, NIMBREL_BENCH_RUNS runs: 20 s of 20 % loss while the client pings every 100 ms and
// moves the pointer at 100 Hz, then a clean link; recovery = from the link turning clean to the
// arrival of the pong of the first ping sent after it, and of the first cursor position from
// after it (`ms bench_loss/control_recovery_*`, medians; lower is better).
// NIMBREL_BENCH_TRACE=1 prints every decoded picture's counter on stderr.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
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
using protocol::ControlMessage;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;  // the counter needs 1552 pixels of width

class LossHost : public nimbrel::bench::BenchHost {
  public:
    explicit LossHost(const std::string& display) : BenchHost(display, "loss") {}
};

// Decodes on a thread of its own and keeps the arrival time of every new picture.
class NewPictures {
  public:
    NewPictures(transport::VideoFrameEnvelope::Codec codec, const CounterPainter& painter)
        : painter_(painter), decoder_(codec, 4) {
        thread_ = std::thread([this] { loop(); });
    }
    ~NewPictures() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void push(transport::VideoFrameEnvelope e) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= 120) return;
            queue_.push_back(std::move(e));
        }
        changed_.notify_one();
    }
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

  private:
    void loop() {
        std::optional<std::uint16_t> last;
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
            } catch (const std::exception& ex) {
                if (trace_) std::fprintf(stderr, "decode failed: %s\n", ex.what());
                continue;
            }
            const auto at = Clock::now();
            for (const auto& p : pictures) {
                const auto counter = readCounter(p, painter_.width(), painter_.height());
                if (trace_)
                    std::fprintf(stderr, "picture %dx%d counter %d\n", p.width, p.height,
                                 counter ? int(*counter) : -1);
                if (!counter || counter == last) continue;
                if (last && static_cast<std::int16_t>(*counter - *last) < 0) continue;
                last = counter;
                std::lock_guard lock(mutex_);
                times_.push_back(at);
            }
        }
    }

    const CounterPainter& painter_;
    const bool trace_ = std::getenv("NIMBREL_BENCH_TRACE") != nullptr;
    testsupport::VideoDecoder decoder_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<transport::VideoFrameEnvelope> queue_;
    std::vector<Clock::time_point> times_;
    bool stop_ = false;
    std::thread thread_;
};

// A client that drops frames after a gap until a keyframe comes, asking for one meanwhile.
class LossClient {
  public:
    LossClient(const LossHost& host, const CounterPainter& painter) : painter_(painter) {
        client_ = std::make_unique<testsupport::TestClient>();
        client_->pairInto(host.keys());
        client_->connect(host.port());
        if (client_->handshake() != testsupport::TestClient::HandshakeResult::ok)
            throw std::runtime_error("handshake failed");
        client_->onFrame([this](const testsupport::ReceivedFrame& f) { frame(f); });
        client_->startSession();
        client_->sendHello(kWidth, kHeight);
    }
    ~LossClient() {
        client_->send(ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
        std::this_thread::sleep_for(100ms);
        client_.reset();
        pictures_.reset();
    }
    testsupport::TestClient& client() { return *client_; }
    bool started() const { return started_.load(); }
    std::vector<Clock::time_point> pictureTimes() const {
        return pictures_ ? pictures_->times() : std::vector<Clock::time_point>{};
    }

  private:
    // On the client's thread, as each frame completes.
    void frame(const testsupport::ReceivedFrame& f) {
        if (!pictures_) pictures_ = std::make_unique<NewPictures>(f.envelope.codec, painter_);
        if (lastFrame_ && f.header.frameID != static_cast<std::uint32_t>(*lastFrame_ + 1))
            broken_ = true;
        lastFrame_ = f.header.frameID;
        if (f.envelope.isKeyframe) broken_ = false;
        if (broken_) {
            const auto now = Clock::now();
            if (now - lastAsk_ >= 250ms) {
                lastAsk_ = now;
                client_->send(ControlMessage::requestKeyframe{f.header.displayID});
            }
            return;
        }
        pictures_->push(f.envelope);
        started_ = true;
    }

    const CounterPainter& painter_;
    std::unique_ptr<testsupport::TestClient> client_;
    std::unique_ptr<NewPictures> pictures_;
    std::optional<std::uint32_t> lastFrame_;
    bool broken_ = false;
    Clock::time_point lastAsk_{};
    std::atomic<bool> started_{false};
};

struct VideoRun {
    double fps = 0;
    double freezeMs = 0;
    std::string error;
};

VideoRun videoRun(const LossHost& host, const CounterPainter& painter, double loss,
                  Clock::duration window) {
    VideoRun r;
    try {
        LossClient c(host, painter);
        const auto deadline = Clock::now() + 20s;
        while (!c.started() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (!c.started()) throw std::runtime_error("no frame from the host");
        c.client().setLoss(loss);
        const auto start = Clock::now() + 1s, end = start + window;
        std::this_thread::sleep_until(end);
        std::vector<Clock::time_point> in{start};
        for (auto t : c.pictureTimes())
            if (t >= start && t < end) in.push_back(t);
        r.fps = static_cast<double>(in.size() - 1) / seconds(window);
        in.push_back(end);
        for (std::size_t i = 1; i < in.size(); ++i)
            r.freezeMs = std::max(r.freezeMs, seconds(in[i] - in[i - 1]) * 1000);
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

struct ControlRun {
    double pongMs = -1, cursorMs = -1;
    std::string error;
};

ControlRun controlRun(const LossHost& host, const CounterPainter& painter) {
    ControlRun r;
    try {
        LossClient c(host, painter);
        auto& client = c.client();
        const auto deadline = Clock::now() + 20s;
        while (!c.started() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (!c.started()) throw std::runtime_error("no frame from the host");
        std::uint32_t id = 0;
        auto tick = [&](int i, float base) {
            const float x = base + 0.05f * static_cast<float>(i % 20) / 20.0f;
            client.send(protocol::InputMessage::pointerAbsolute{x, 0.5f, 0, {}});
            if (i % 10 == 0) client.send(ControlMessage::ping{id++, 0});
        };
        client.setLoss(0.2);
        const auto burstEnd = Clock::now() + 20s;
        for (int i = 0; Clock::now() < burstEnd; ++i) {
            tick(i, 0.2f);
            std::this_thread::sleep_for(10ms);
        }
        client.setLoss(0);
        const auto recovered = Clock::now();
        const std::uint32_t firstAfter = id;
        for (int i = 0; Clock::now() < recovered + 10s && (r.pongMs < 0 || r.cursorMs < 0); ++i) {
            tick(i, 0.8f);
            std::this_thread::sleep_for(5ms);
            const double ms = seconds(Clock::now() - recovered) * 1000;
            if (r.pongMs < 0)
                for (const auto& p : client.controls<ControlMessage::pong>())
                    if (p.id >= firstAfter) r.pongMs = ms;
            if (r.cursorMs < 0)
                for (const auto& p : client.controls<ControlMessage::cursorPosition>())
                    if (p.x >= 0.75f) r.cursorMs = ms;
        }
        if (r.pongMs < 0)
            r.error = "no pong within 10 s of recovery";
        else if (r.cursorMs < 0)
            r.error = "no cursor position within 10 s of recovery";
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

}  // namespace

int main() {
    const auto window = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(envSeconds("NIMBREL_BENCH_WINDOW_SECONDS", 10)));
    const int runs = static_cast<int>(envSeconds("NIMBREL_BENCH_RUNS", 3));
    std::vector<std::string> errors;
    try {
        testing::XvfbServer xvfb(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
        CounterPainter painter(xvfb.display(), kWidth, kHeight);
        LossHost host(xvfb.display());
        painter.start();
        const double rates[] = {0, 0.01, 0.05};
        std::vector<double> fps[3], freeze[3];
        for (int run = 0; run < runs; ++run) {
            for (int k = 0; k < 3; ++k) {
                const VideoRun r = videoRun(host, painter, rates[k], window);
                if (!r.error.empty()) {
                    errors.push_back("video " + std::to_string(rates[k]) + ": " + r.error);
                    continue;
                }
                std::printf(
                    "video %4.1f %% loss run %d: %5.1f new pictures/s, longest freeze %7.1f ms\n",
                    rates[k] * 100, run, r.fps, r.freezeMs);
                std::fflush(stdout);
                fps[k].push_back(r.fps);
                freeze[k].push_back(r.freezeMs);
            }
        }
        for (int k = 0; k < 3; ++k)
            std::printf("video %4.1f %% loss: new pictures/s %s; longest freeze ms %s\n",
                        rates[k] * 100, spread(fps[k], 1).c_str(), spread(freeze[k], 1).c_str());
        std::vector<double> pong, cursor;
        for (int run = 0; run < runs; ++run) {
            const ControlRun r = controlRun(host, painter);
            if (!r.error.empty()) {
                errors.push_back("control: " + r.error);
                continue;
            }
            std::printf("control run %d: pong %.0f ms, cursor %.0f ms after recovery\n", run,
                        r.pongMs, r.cursorMs);
            std::fflush(stdout);
            pong.push_back(r.pongMs);
            cursor.push_back(r.cursorMs);
        }
        std::printf("control recovery after 20 s of 20 %% loss: pong ms %s; cursor ms %s\n",
                    spread(pong, 1).c_str(), spread(cursor, 1).c_str());
        if (!fps[0].empty() && median(fps[0]) > 0) {
            if (!fps[1].empty())
                std::printf("ratio bench_loss/fps_1pct_vs_clean %.3f\n",
                            median(fps[1]) / median(fps[0]));
            if (!fps[2].empty())
                std::printf("ratio bench_loss/fps_5pct_vs_clean %.3f\n",
                            median(fps[2]) / median(fps[0]));
        }
        if (!pong.empty()) std::printf("ms bench_loss/control_recovery_pong %.0f\n", median(pong));
        if (!cursor.empty())
            std::printf("ms bench_loss/control_recovery_cursor %.0f\n", median(cursor));
        painter.stop();
    } catch (const std::exception& e) {
        errors.push_back(e.what());
    }
    for (const auto& e : errors) std::printf("error %s\n", e.c_str());
    return errors.empty() ? 0 : 1;
}
