#pragma once
// Small fakes of the host kit's capture and encoder backends for unit tests.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/async_stream.hpp"
#include "hostkit/capture_service.hpp"
#include "hostkit/encode_session.hpp"
#include "support/io_pump.hpp"

namespace nimbrel::testing {

using namespace nimbrel::hostkit;

class FakeCaptureService : public CaptureService {
  public:
    struct Stream : CaptureStream {
        explicit Stream(FakeCaptureService* o) : owner(o) {}
        void stop() override { owner->stops++; }
        void consumerReady() override { owner->readies++; }
        FakeCaptureService* owner;
    };

    std::vector<std::uint32_t> ids{1};
    int failStarts = 0;                        // the next N starts throw
    std::string failText = "capture refused";  // ... with this text
    bool failOnlyWithAudio = false;            // ... but only those that ask for audio
    std::vector<StreamConfiguration> starts;
    StreamOutput output;
    int stops = 0;
    std::atomic<int> readies{0};  // consumerReady() calls
    // Runs inside a successful start, as a capture thread that grabs at once would deliver.
    std::function<void()> onStart;

    std::vector<std::uint32_t> shareableDisplays() override { return ids; }
    std::unique_ptr<CaptureStream> startCapture(const StreamConfiguration& config,
                                                StreamOutput out) override {
        starts.push_back(config);
        if (failStarts > 0 && (!failOnlyWithAudio || config.capturesAudio)) {
            --failStarts;
            throw std::runtime_error(failText);
        }
        output = std::move(out);
        if (onStart) onStart();
        return std::make_unique<Stream>(this);
    }

    // Delivers one screen sample as the service would; returns its image.
    std::shared_ptr<const VideoImage> deliver(std::optional<FrameStatus> status,
                                              std::vector<Rect> rects = {}) {
        ScreenSample s;
        auto img = std::make_shared<VideoImage>();
        img->width = 64;
        img->height = 64;
        s.image = img;
        if (status) s.status = static_cast<int>(*status);
        s.dirtyRects = std::move(rects);
        output.onScreen(std::move(s));
        return img;
    }
};

class FakeCompressionSession : public CompressionSession {
  public:
    struct Call {
        bool force;
        std::vector<Rect> rois;
        std::shared_ptr<const VideoImage> image;
    };
    struct Log {
        std::mutex mutex;
        std::vector<Call> calls;
        std::vector<CompressionSettings> created;
        int completes = 0;
        bool dropNext = false;
        int refuseNext = 0;       // status returned by the next encodeFrame
        bool holdOutput = false;  // keep outputs until completeFrames
        std::vector<std::pair<bool, CompressionOutput>> held;
    };

    explicit FakeCompressionSession(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    int encodeFrame(std::shared_ptr<const VideoImage> image, std::int64_t pts, std::int64_t,
                    bool force, const std::vector<Rect>& rois, CompressionOutput output) override {
        std::unique_lock lock(log_->mutex);
        if (int st = log_->refuseNext) {
            log_->refuseNext = 0;
            return st;
        }
        log_->calls.push_back({force, rois, std::move(image)});
        const bool drop = log_->dropNext;
        log_->dropNext = false;
        const bool key = force || !started_;
        started_ = true;
        if (log_->holdOutput) {
            log_->held.emplace_back(key, std::move(output));
            return 0;
        }
        lock.unlock();
        if (drop) {
            output(0, nullptr);
        } else {
            output(0, sample(key, pts));
        }
        return 0;
    }
    void completeFrames() override {
        std::vector<std::pair<bool, CompressionOutput>> held;
        {
            std::lock_guard lock(log_->mutex);
            log_->completes++;
            held = std::move(log_->held);
            log_->held.clear();
        }
        for (auto& [key, out] : held) out(0, sample(key, 0));
    }
    void invalidate() override {}

    static std::shared_ptr<EncodedSample> sample(bool key, std::int64_t pts) {
        auto s = std::make_shared<EncodedSample>();
        s->data = {0, 0, 0, 2, 0x26, 0x01};
        s->presentationTimeUs = pts;
        s->notSync = !key;
        return s;
    }

  private:
    std::shared_ptr<Log> log_;
    bool started_ = false;
};

// An encoder factory over a shared log; codecs listed in `failing` refuse to start.
inline CompressionSessionFactory fakeEncoderFactory(
    std::shared_ptr<FakeCompressionSession::Log> log, std::vector<VideoCodec> failing = {}) {
    return [log, failing](const CompressionSettings& s) -> std::unique_ptr<CompressionSession> {
        {
            std::lock_guard lock(log->mutex);
            log->created.push_back(s);
        }
        for (auto c : failing)
            if (c == s.codec) throw EncodeError(EncodeError::Case::sessionCreationFailed, -12);
        return std::make_unique<FakeCompressionSession>(log);
    };
}

// Takes what a stream holds now (at most `most` values) without waiting (a reader left waiting on
// a stream that never ends would keep its coroutine alive for good): the values and whether the
// stream has ended.
template <class T>
std::pair<std::vector<T>, bool> takePending(const nimbrel::core::AsyncStream<T>& s,
                                            std::size_t most = SIZE_MAX) {
    boost::asio::io_context io;
    std::vector<T> out;
    bool ended = false;
    boost::asio::co_spawn(
        io,
        [&s, &out, &ended, most]() -> boost::asio::awaitable<void> {
            while (out.size() < most && (s.pending() > 0 || s.isFinished())) {
                auto v = co_await s.next();
                if (!v) {
                    ended = true;
                    break;
                }
                out.push_back(std::move(*v));
            }
        },
        boost::asio::detached);
    io.run();
    return {std::move(out), ended};
}

// The suites that drive capture and encoding reach the one io pump from here.
using testsupport::runOn;

}  // namespace nimbrel::testing
