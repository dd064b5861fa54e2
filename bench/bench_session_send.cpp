// One 255-slice keyframe through UDPSession.send on video into a null transmit function, against
// 255 bare ChaCha20-Poly1305 seals of the same size on a preallocated OpenSSL context.
// Ratio = session time / bare time: lower is better; goal at most 1.3. The run also reports the
// heap allocations per datagram on the session path (goal: 0).
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/clock.hpp"
#include "ratio_main.hpp"
#include "transport/udp_session.hpp"

namespace {
std::atomic<long> gAllocations{0};
}

void* operator new(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace nimbrel;
using namespace nimbrel::transport;

namespace {
constexpr int kSlices = 255;
constexpr std::size_t kSlice = 1168;
const std::array<std::uint8_t, 32> kKey{1, 2, 3};

void BM_SessionKeyframe(benchmark::State& state) {
    boost::asio::io_context io;
    std::size_t sentBytes = 0;
    auto session = UDPSession::create(io.get_executor(), core::Clock::system(), 1, kKey, kKey, 0,
                                      [&](core::ByteSpan d) { sentBytes += d.size(); });
    std::vector<std::vector<std::uint8_t>> slices(kSlices, std::vector<std::uint8_t>(kSlice, 0xAB));
    auto sendFrame = [&] {
        for (const auto& s : slices) session->send(core::ByteSpan(s), protocol::Channel::video);
    };
    auto runFrame = [&] {
        boost::asio::post(session->executor(), sendFrame);
        io.restart();
        io.poll();
    };
    runFrame();  // warm-up: handler memory is recycled afterwards
    const long before = gAllocations.load();
    long frames = 0;
    for (auto _ : state) {
        runFrame();
        ++frames;
    }
    const long allocations = gAllocations.load() - before;
    state.counters["allocs_per_datagram"] =
        static_cast<double>(allocations) / static_cast<double>(frames * kSlices);
    benchmark::DoNotOptimize(sentBytes);
}

void BM_BareAead(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr);
    std::vector<std::uint8_t> pt(kSlice, 0xAB), out(kSlice + 32);
    std::array<std::uint8_t, 16> aad{0x11};
    std::uint64_t n = 0;
    int len = 0;
    for (auto _ : state) {
        for (int i = 0; i < kSlices; ++i) {
            std::array<std::uint8_t, 12> nonce{};
            for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<std::uint8_t>(n >> (56 - 8 * b));
            ++n;
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
            EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), aad.size());
            EVP_EncryptUpdate(ctx, out.data() + 16, &len, pt.data(), static_cast<int>(kSlice));
            EVP_EncryptFinal_ex(ctx, out.data() + 16 + kSlice, &len);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 16 + kSlice);
            benchmark::DoNotOptimize(out.data());
        }
    }
    EVP_CIPHER_CTX_free(ctx);
}
}  // namespace

BENCHMARK(BM_SessionKeyframe);
BENCHMARK(BM_BareAead);

int main(int argc, char** argv) {
    return nimbrel::bench::runWithRatios(
        argc, argv, {{"bench_session_send/keyframe_255", "BM_SessionKeyframe", "BM_BareAead"}});
}
