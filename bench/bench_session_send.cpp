// One 255-slice keyframe through the production call, UDPSession::sendVideoFrame, made as the
// session loop makes it: on the session's strand (the loop's coroutine runs there), into a
// connection that takes each batch and drops it; against 255 bare ChaCha20-Poly1305 seals of the
// same 1168-byte plaintexts on a preallocated OpenSSL context, on the same thread.
//
// Ratio = session time / bare time, the median of interleaved rounds: lower is better; goal at
// most 1.10. Allocations are counted with malloc itself (malloc, calloc, realloc and the aligned
// forms are wrapped in this program), on every thread, over whole frames on the strand; goal 0
// per datagram. For comparison the run also prints two roads production does not take: the same
// call from a thread outside the strand (which hops onto it once per frame), and the former road
// from outside: the envelope encoded, cut by VideoSlicer, each slice's wireBytes handed to
// UDPSession::send.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "transport/udp_session.hpp"
#include "transport/video_frame_envelope.hpp"
#include "transport/video_slicer.hpp"

namespace {
std::atomic<long> gMallocs{0};
}

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) noexcept {
    gMallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void free(void* p) noexcept {
    __libc_free(p);
}
void* calloc(std::size_t a, std::size_t b) noexcept {
    gMallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) noexcept {
    gMallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void* memalign(std::size_t a, std::size_t n) noexcept {
    gMallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) noexcept {
    gMallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) noexcept {
    gMallocs.fetch_add(1, std::memory_order_relaxed);
    void* p = __libc_memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

using namespace nimbrel;
using namespace nimbrel::transport;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kSlices = 255;
constexpr std::size_t kPlaintext = 1168;
constexpr int kRounds = 9;
constexpr int kFramesPerRun = 150;
const std::array<std::uint8_t, 32> kKey{1, 2, 3};

// Takes every batch and keeps nothing: the socket is not what is measured.
class SinkConnection : public DatagramConnection {
  public:
    void send(core::ByteSpan d) override { bytes += d.size(); }
    void sendBatch(std::span<const core::ByteSpan> ds) override {
        for (const auto& d : ds) bytes += d.size();
    }
    void asyncReceive(ReceiveHandler) override {}
    void cancel() override {}
    std::size_t bytes = 0;  // written on the strand only
};

struct Setup {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::shared_ptr<SinkConnection> sink = std::make_shared<SinkConnection>();
    std::shared_ptr<UDPSession> session =
        UDPSession::create(io.get_executor(), core::Clock::system(), sink, 1, kKey, kKey, 0);
    std::thread thread{[this] { io.run(); }};
    // Two parameter sets and data that make an envelope of exactly 255 full slices.
    std::vector<core::Bytes> sets{core::Bytes(24, 0x40), core::Bytes(8, 0x42)};
    core::Bytes data = core::Bytes(kSlices * VideoSlicer::maxSlicePayload - 9 - 8 - 32, 0xAB);
    std::uint32_t frameID = 0;

    ~Setup() {
        session->close();
        work.reset();
        thread.join();
    }

    struct StrandRun {
        double seconds = 0;
        long mallocs = 0;  // counted inside the job, while the caller's thread waits
        bool sent = true;
    };
    // `frames` frames sent by a job on the session's strand, as the session loop sends them.
    StrandRun sendFramesOnStrand(int frames) {
        std::promise<StrandRun> done;
        boost::asio::post(session->executor(), [&] {
            StrandRun r;
            const long m0 = gMallocs.load();
            const auto t0 = Clock::now();
            for (int i = 0; i < frames; ++i) r.sent = sendFrame() && r.sent;
            r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            r.mallocs = gMallocs.load() - m0;
            done.set_value(r);
        });
        return done.get_future().get();
    }

    bool sendFrame() {
        VideoFrame f;
        f.frameID = frameID++;
        f.displayID = 1;
        f.isKeyframe = true;
        f.parameterSets = sets;
        f.data = data;
        return session->sendVideoFrame(f) == FrameSendResult::sent;
    }

    // The former road, from the same outside thread; waits until the strand has sent it all.
    bool sendFrameTheOldWay() {
        VideoFrameEnvelope e{true, VideoFrameEnvelope::Codec::hevc, 4, sets, data};
        for (const auto& s : VideoSlicer::encode(e.encode(), frameID++, 1, true, 0, 0, 0))
            session->send(s.wireBytes(), protocol::Channel::video);
        std::promise<void> done;
        boost::asio::post(session->executor(), [&] { done.set_value(); });
        done.get_future().wait();
        return true;
    }
};

struct BareAead {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> pt = std::vector<std::uint8_t>(kPlaintext, 0xAB);
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kPlaintext + 32);
    std::uint64_t n = 0;
    BareAead() { EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr); }
    ~BareAead() { EVP_CIPHER_CTX_free(ctx); }
    void frame() {
        const std::array<std::uint8_t, 16> aad{0x11};
        int len = 0;
        for (int i = 0; i < kSlices; ++i) {
            std::array<std::uint8_t, 12> nonce{};
            for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<std::uint8_t>(n >> (56 - 8 * b));
            ++n;
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
            EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), aad.size());
            EVP_EncryptUpdate(ctx, out.data() + 16, &len, pt.data(), static_cast<int>(kPlaintext));
            EVP_EncryptFinal_ex(ctx, out.data() + 16 + kPlaintext, &len);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 16 + kPlaintext);
        }
        asm volatile("" : : "r"(out.data()) : "memory");
    }
};

template <typename F>
double secondsFor(F&& frame, bool& ok) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kFramesPerRun; ++i) ok = frame() && ok;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double lowest(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
double highest(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

// Allocations per datagram over `frames` whole frames, after a warm-up.
template <typename F>
double allocsPerDatagram(F&& frame, bool& ok) {
    for (int i = 0; i < 20; ++i) ok = frame() && ok;
    constexpr int frames = 200;
    const long before = gMallocs.load();
    for (int i = 0; i < frames; ++i) ok = frame() && ok;
    const long count = gMallocs.load() - before;
    return static_cast<double>(count) / static_cast<double>(frames * kSlices);
}
}  // namespace

int main() {
    Setup setup;
    BareAead bare;
    bool ok = true;
    for (int i = 0; i < 30; ++i) {  // warm-up: buffers made, caches and handler memory recycled
        ok = setup.sendFrame() && ok;
        bare.frame();
    }
    std::vector<double> ratios, outsideRatios, oldRatios;
    for (int p = 0; p < kRounds; ++p) {
        // The order inside a round turns, so no case always follows the same one.
        double ours = 0, base = 0, outside = 0, old = 0;
        // Within a round the two sides take turns in short stretches, so a change of load on
        // the machine reaches both alike; the order turns every round.
        constexpr int kStretches = 10, kFramesPerStretch = kFramesPerRun / kStretches;
        auto runOurs = [&] {
            const auto r = setup.sendFramesOnStrand(kFramesPerStretch);
            ours += r.seconds;
            ok = r.sent && ok;
        };
        auto runBare = [&] {
            // On the strand's thread as well, so both sides share a core's caches.
            std::promise<double> done;
            boost::asio::post(setup.session->executor(), [&] {
                const auto t0 = Clock::now();
                for (int i = 0; i < kFramesPerStretch; ++i) bare.frame();
                done.set_value(std::chrono::duration<double>(Clock::now() - t0).count());
            });
            base += done.get_future().get();
        };
        for (int stretch = 0; stretch < kStretches; ++stretch) {
            if ((p + stretch) % 2 == 0) {
                runOurs();
                runBare();
            } else {
                runBare();
                runOurs();
            }
        }
        outside = secondsFor([&] { return setup.sendFrame(); }, ok);
        old = secondsFor([&] { return setup.sendFrameTheOldWay(); }, ok);
        std::printf(
            "round %d: on the strand %.1f us, bare AEAD %.1f us, from outside %.1f us, former road "
            "%.1f us "
            "per frame\n",
            p, ours / kFramesPerRun * 1e6, base / kFramesPerRun * 1e6,
            outside / kFramesPerRun * 1e6, old / kFramesPerRun * 1e6);
        if (base > 0) {
            ratios.push_back(ours / base);
            outsideRatios.push_back(outside / base);
            oldRatios.push_back(old / base);
        }
    }
    // Allocations over whole frames sent on the strand, counted inside the strand's job.
    (void)setup.sendFramesOnStrand(20);
    const auto counted = setup.sendFramesOnStrand(200);
    ok = counted.sent && ok;
    const double allocs = static_cast<double>(counted.mallocs) / (200.0 * kSlices);
    const double outsideAllocs = allocsPerDatagram([&] { return setup.sendFrame(); }, ok);
    const double oldAllocs = allocsPerDatagram([&] { return setup.sendFrameTheOldWay(); }, ok);
    if (!ok || ratios.size() < std::size_t(kRounds)) {
        std::fprintf(stderr,
                     "bench_session_send: a case did not run (frame refused or no timing)\n");
        return 1;
    }
    std::printf("from outside the strand: ratio %.3f [%.3f..%.3f], %.3f allocations per datagram\n",
                median(outsideRatios), lowest(outsideRatios), highest(outsideRatios),
                outsideAllocs);
    std::printf("former road: ratio %.3f [%.3f..%.3f], %.3f allocations per datagram\n",
                median(oldRatios), lowest(oldRatios), highest(oldRatios), oldAllocs);
    std::printf("ratio bench_session_send/keyframe_255 %.3f [%.3f..%.3f] over %d rounds\n",
                median(ratios), lowest(ratios), highest(ratios), kRounds);
    std::printf("allocs bench_session_send/per_datagram %.4g\n", allocs);
    std::fflush(stdout);
    return 0;
}
