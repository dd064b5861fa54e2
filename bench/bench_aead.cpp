// Our ChaCha20-Poly1305 seal and open against the bare OpenSSL calls on a preallocated context.
// Ratio = our time / bare time: below 1 is faster, 1.10 is the ceiling we accept at 1168 bytes.
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "ratio_main.hpp"

using namespace nimbrel::platform::crypto;

namespace {

// main builds the benchmark names it compares from these sizes, so they must stay in step with the
// Arg lists at the registrations below.
constexpr std::array<int, 4> kSizes{0, 64, 512, 1168};
const std::array<std::uint8_t, 32> kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
const std::array<std::uint8_t, 16> kAad{0x10, 0x01};

// Puts n little-endian into bytes 4 to 11 and leaves the first four bytes zero: n = 258 (0x0102)
// gives nonce[4] = 2 and nonce[5] = 1. Distinct n therefore give distinct nonces under the one
// key.
std::array<std::uint8_t, 12> nonceFor(std::uint64_t n) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return nonce;
}

void BM_OursSeal(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    ChaChaPolyContext ctx(kKey);
    // The extra 16 bytes hold the Poly1305 tag, right after the ciphertext.
    std::vector<std::uint8_t> pt(size, 0xAB), out(size + 16);
    std::uint64_t n = 0;
    for (auto _ : state) {
        ctx.seal(nonceFor(n++), kAad, pt, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_BareSeal(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Cipher and key are set once, outside the timed loop; each iteration then passes only a new
    // nonce, which restarts the context for the next message.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr);
    std::vector<std::uint8_t> pt(size, 0xAB), out(size + 16);
    std::uint64_t n = 0;
    int len = 0;
    for (auto _ : state) {
        auto nonce = nonceFor(n++);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
        // A null output pointer tells OpenSSL that these bytes are associated data: authenticated,
        // not encrypted.
        EVP_EncryptUpdate(ctx, nullptr, &len, kAad.data(), kAad.size());
        // At size 0 there is no payload, and data() of an empty vector may be null, so the call is
        // skipped and the tag covers the associated data alone.
        if (size) EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), static_cast<int>(size));
        EVP_EncryptFinal_ex(ctx, out.data() + size, &len);
        // The tag can be read only after the final call has completed it.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
}

void BM_OursOpen(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    ChaChaPolyContext ctx(kKey);
    // One spare byte keeps out.data() a real pointer at size 0.
    std::vector<std::uint8_t> pt(size, 0xAB), sealed(size + 16), out(size + 1);
    const auto nonce = nonceFor(7);
    // Sealed once, untimed; every iteration opens this same message, so the nonce stays fixed.
    ctx.seal(nonce, kAad, pt, sealed.data());
    for (auto _ : state) {
        bool ok = ctx.open(nonce, kAad, sealed, out.data());
        benchmark::DoNotOptimize(ok);
    }
}

void BM_BareOpen(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    ChaChaPolyContext sealer(kKey);
    std::vector<std::uint8_t> pt(size, 0xAB), sealed(size + 16), out(size + 1);
    const auto nonce = nonceFor(7);
    sealer.seal(nonce, kAad, pt, sealed.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr);
    int len = 0;
    for (auto _ : state) {
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
        EVP_DecryptUpdate(ctx, nullptr, &len, kAad.data(), kAad.size());
        if (size) EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(size));
        // The expected tag has to be set before the final call, which compares it with the
        // computed one and returns the verdict.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + size);
        int ok = EVP_DecryptFinal_ex(ctx, out.data() + size, &len);
        benchmark::DoNotOptimize(ok);
    }
    EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

BENCHMARK(BM_OursSeal)->Arg(0)->Arg(64)->Arg(512)->Arg(1168);
BENCHMARK(BM_BareSeal)->Arg(0)->Arg(64)->Arg(512)->Arg(1168);
BENCHMARK(BM_OursOpen)->Arg(0)->Arg(64)->Arg(512)->Arg(1168);
BENCHMARK(BM_BareOpen)->Arg(0)->Arg(64)->Arg(512)->Arg(1168);

int main(int argc, char** argv) {
    std::vector<nimbrel::bench::Comparison> comparisons;
    for (int s : kSizes) {
        // Google Benchmark appends the argument to the function name, so 64 gives
        // "BM_OursSeal/64".
        const std::string arg = "/" + std::to_string(s);
        comparisons.push_back(
            {"bench_aead/" + std::to_string(s), "BM_OursSeal" + arg, "BM_BareSeal" + arg});
        comparisons.push_back(
            {"bench_aead/open_" + std::to_string(s), "BM_OursOpen" + arg, "BM_BareOpen" + arg});
    }
    return nimbrel::bench::runWithRatios(argc, argv, comparisons);
}
