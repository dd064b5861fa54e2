#include "hostkit/queued_compression_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "hostkit/encode_session.hpp"
#include "support/hostkit_fakes.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
using namespace std::chrono_literals;
using nimbrel::core::Duration;
using nimbrel::core::TimePoint;

namespace {

// An encoder that works on the virtual clock: each frame stays with it until the test says the
// time it takes has passed.
class SlowEncoder : public QueuedCompressionSession {
  public:
    struct Shared {
        std::shared_ptr<nimbrel::core::VirtualClock> clock;
        std::mutex m;
        std::condition_variable cv;
        int started = 0, done = 0, releases = 0;
        bool stopping = false;
        TimePoint startedAt{};
        std::map<std::int64_t, TimePoint> outputAt;  // pts -> when its sample left
        SlowEncoder* encoder = nullptr;
    };

    explicit SlowEncoder(std::shared_ptr<Shared> s) : s_(std::move(s)) {
        s_->encoder = this;
        startWorker();
    }
    ~SlowEncoder() override {
        invalidate();
        s_->encoder = nullptr;
    }
    void invalidate() override {
        {
            std::lock_guard lock(s_->m);
            s_->stopping = true;
        }
        s_->cv.notify_all();
        QueuedCompressionSession::invalidate();
    }

  protected:
    void encodeJob(Job& job) override {
        std::unique_lock lock(s_->m);
        ++s_->started;
        s_->startedAt = s_->clock->now();
        s_->cv.notify_all();
        s_->cv.wait(lock, [&] { return s_->releases > s_->done || s_->stopping; });
        const TimePoint now = s_->clock->now();
        const bool key = job.force || s_->started == 1;
        lock.unlock();
        job.output(0, FakeCompressionSession::sample(key, job.ptsUs));
        lock.lock();
        s_->outputAt[job.ptsUs] = now;
        ++s_->done;
        s_->cv.notify_all();
    }
    void flushCodec() override {}

  private:
    std::shared_ptr<Shared> s_;
};

// Waits (bounded) until `pred` holds; the encoder thread gets there without any virtual time.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 50'000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(100us);
    }
    return false;
}

struct SlowEncoderFixture : ::testing::Test {
    static constexpr Duration interval = 16ms;
    static constexpr Duration encodeTime = 3 * interval;

    std::shared_ptr<SlowEncoder::Shared> shared = [] {
        auto s = std::make_shared<SlowEncoder::Shared>();
        s->clock = std::make_shared<nimbrel::core::VirtualClock>();
        return s;
    }();
    EncodeSession session{
        VideoCodec::hevc,
        64,
        48,
        1'000'000,
        [s = shared](const CompressionSettings&) -> std::unique_ptr<CompressionSession> {
            return std::make_unique<SlowEncoder>(s);
        },
        60,
        nimbrel::core::Clock::system()};

    bool busy() {
        std::lock_guard lock(shared->m);
        return shared->started > shared->done;
    }
    // Lets the frame in the encoder out and waits until the encoder has taken the waiting frame,
    // if there is one.
    void finishCurrent() {
        {
            std::unique_lock lock(shared->m);
            ++shared->releases;
            shared->cv.notify_all();
            ASSERT_TRUE(
                shared->cv.wait_for(lock, 10s, [&] { return shared->done == shared->releases; }));
        }
        ASSERT_TRUE(eventually([&] { return busy() || shared->encoder->idle(); }));
    }
    // One captured frame, numbered by its pts, captured now.
    void capture(std::int64_t number, bool forceKeyframe = false) {
        CapturedFrame f;
        auto img = std::make_shared<VideoImage>();
        img->presentationTimeUs = number;
        f.sampleBuffer = img;
        f.captureTime = shared->clock->now();
        f.dirtyRects = {{0, 0, 8, 8}};
        session.encodeFrameWithHandler(f, forceKeyframe, f.dirtyRects);
        ASSERT_TRUE(eventually([&] { return busy(); }));
    }
    // Moves to `t`, letting out the frame in the encoder when its time has come.
    void advanceTo(TimePoint t) {
        shared->clock->advanceTo(t);
        if (busy() && shared->clock->now() - shared->startedAt >= encodeTime) finishCurrent();
    }
};

}  // namespace

TEST_F(SlowEncoderFixture, EncoderSlowerThanCaptureSendsOnlyFreshFramesInOrder) {
    const TimePoint t0 = shared->clock->now();
    const int frames = 40;
    const int forcedFrame = 10;  // arrives while another frame waits, and is replaced in turn
    auto out = session.start();
    for (int k = 0; k < frames; ++k) {
        advanceTo(t0 + k * interval);
        capture(k, k == forcedFrame);
    }
    for (int k = frames; busy() && k < frames + 10; ++k) advanceTo(t0 + k * interval);
    ASSERT_FALSE(busy());
    const std::uint64_t replaced = shared->encoder->replacedFrames();
    session.stop();

    auto [results, ended] = takePending(out);
    EXPECT_TRUE(ended);
    std::vector<std::int64_t> sent;
    for (const auto& r : results) {
        ASSERT_TRUE(std::holds_alternative<EncodedFrame>(r)) << "a replaced frame is no failure";
        const auto& f = std::get<EncodedFrame>(r);
        const std::int64_t n = f.presentationTimestampUs();
        sent.push_back(n);
        const Duration age = shared->outputAt.at(n) - f.captureTime;
        // A frame waits at most until the next capture replaces it, unless capture has ended
        // (then it waits for the frame before it, one encode at most).
        const bool followed = n + 1 < frames;
        EXPECT_LE(age, followed ? interval + encodeTime : 2 * encodeTime)
            << "frame " << n << " waited behind older ones";
        if (n > forcedFrame && sent.size() > 1 && sent[sent.size() - 2] < forcedFrame) {
            EXPECT_TRUE(f.isKeyframe) << "the keyframe asked for with a replaced frame is kept";
        }
    }
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end())) << "frames keep capture order";
    EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end());
    EXPECT_EQ(std::find(sent.begin(), sent.end(), forcedFrame), sent.end())
        << "the schedule replaces the forced frame";
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), frames - 1) << "the newest frame is never dropped";
    // Every frame is accounted for: sent or counted as replaced.
    EXPECT_EQ(sent.size() + session.droppedFrames(), static_cast<std::size_t>(frames));
    EXPECT_EQ(session.droppedFrames(), replaced);
    EXPECT_GT(session.droppedFrames(), static_cast<std::uint64_t>(frames / 2));
}

TEST_F(SlowEncoderFixture, StopEncodesTheWaitingFrame) {
    auto out = session.start();
    capture(0);
    capture(1);  // waits
    std::thread releaser([&] {
        // stop() waits for the encoder to take and finish the waiting frame.
        finishCurrent();
        std::lock_guard lock(shared->m);
        ++shared->releases;
        shared->cv.notify_all();
    });
    session.stop();
    releaser.join();
    auto [results, ended] = takePending(out);
    EXPECT_TRUE(ended);
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(session.droppedFrames(), 0u);
}

// A capture paced by the encoder's readiness: the next frame is made only once the encoder has
// finished the previous one, so none waits to be replaced or ages behind another.
TEST_F(SlowEncoderFixture, ReadinessPacedCaptureLosesNoConvertedFrame) {
    std::atomic<int> readies{0};
    session.setReadyHandler([&readies] { readies.fetch_add(1); });
    const TimePoint t0 = shared->clock->now();
    auto out = session.start();
    int captured = 0;
    for (int k = 0; k < 40; ++k) {
        advanceTo(t0 + k * interval);
        // An encoder that has finished says so (on its own thread, just after).
        if (captured > 0 && !busy()) {
            EXPECT_TRUE(eventually([&] { return readies.load() >= captured; }));
        }
        // The screen changes every interval; a grab needs the encoder to be ready.
        if (captured == 0 || readies.load() >= captured) {
            EXPECT_FALSE(busy()) << "ready while still encoding";
            capture(k);
            ++captured;
        }
    }
    for (int k = 40; busy() && k < 50; ++k) advanceTo(t0 + k * interval);
    session.stop();
    auto [results, ended] = takePending(out);
    EXPECT_TRUE(ended);
    EXPECT_EQ(session.droppedFrames(), 0u) << "no converted frame was replaced";
    EXPECT_EQ(results.size(), static_cast<std::size_t>(captured));
    // Every encode is followed at once by the next grab: the encoder never idles on a change.
    EXPECT_GE(captured, 40 * interval / encodeTime);
    EXPECT_EQ(readies.load(), captured);
}
