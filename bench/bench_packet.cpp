// Sealing and opening one session datagram with a 1168-byte payload, ours against the bare
// OpenSSL AEAD calls on a preallocated context doing the same work (header as associated data,
// output straight into the datagram buffer). Ratio = our time / bare time: lower is better; 1.15
// is the ceiling we accept. The one-shot Packet forms, which set up a cipher context per call,
// are reported too, for reference.
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "protocol/packet.hpp"
#include "ratio_main.hpp"

using namespace nimbrel::protocol;

namespace {

// With a 16-byte header in front and a 16-byte tag behind, this fills a 1200-byte datagram
// exactly: 16 + 1168 + 16.
constexpr std::size_t kSize = 1168;
const std::array<std::uint8_t, 32> kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// The 16-bit field wraps while the last field keeps all of n: 65537 gives 1 in the former and
// 65537 in the latter.
PacketHeader headerFor(std::uint64_t n) {
    return PacketHeader{Channel::video, PacketFlags::sequenced, static_cast<std::uint16_t>(n), 7,
                        n};
}

void BM_PacketSeal(benchmark::State& state) {
    // Built outside the loop, like the buffers, so key setup and allocation are not timed.
    PacketSealer sealer(kKey);
    std::vector<std::uint8_t> pt(kSize, 0xAB), datagram(1200);
    std::uint64_t n = 0;
    for (auto _ : state) {
        auto len = sealer.seal(headerFor(n++), pt, datagram);
        benchmark::DoNotOptimize(len);
        benchmark::DoNotOptimize(datagram.data());
    }
}

void BM_BareSeal(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets cipher and key once. The call inside the loop passes null for both, which keeps them
    // and replaces only the nonce.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr);
    std::vector<std::uint8_t> pt(kSize, 0xAB), datagram(1200);
    std::uint64_t n = 0;
    int len = 0;
    for (auto _ : state) {
        const auto h = headerFor(n++);
        // The header must be in the buffer before the next steps, since its 16 bytes are then
        // authenticated in place.
        h.writeTo(datagram.data());
        const auto nonce = deriveNonce(h.nonce);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
        // A null output pointer marks the input as associated data: authenticated but not
        // encrypted.
        EVP_EncryptUpdate(ctx, nullptr, &len, datagram.data(), 16);
        EVP_EncryptUpdate(ctx, datagram.data() + 16, &len, pt.data(), static_cast<int>(kSize));
        // This cipher has no padding, so the final call writes no bytes at the tag's position. It
        // completes the tag, which can only be fetched afterwards, into bytes 1184 to 1199.
        EVP_EncryptFinal_ex(ctx, datagram.data() + 16 + kSize, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, datagram.data() + 16 + kSize);
        benchmark::DoNotOptimize(datagram.data());
    }
    EVP_CIPHER_CTX_free(ctx);
}

void BM_PacketSealOneShot(benchmark::State& state) {
    Packet p{headerFor(1), std::vector<std::uint8_t>(kSize, 0xAB)};
    for (auto _ : state) {
        auto d = p.seal(kKey);
        benchmark::DoNotOptimize(d.data());
        // Gives each datagram a new nonce, as the counter does in the other sealing benchmarks.
        ++p.header.nonce;
    }
}

// Input for the opening benchmarks, sealed once before their loops so that only opening is timed.
std::vector<std::uint8_t> sealedDatagram() {
    return Packet{headerFor(5), std::vector<std::uint8_t>(kSize, 0xAB)}.seal(kKey);
}

void BM_PacketOpen(benchmark::State& state) {
    PacketOpener opener(kKey);
    const auto datagram = sealedDatagram();
    std::vector<std::uint8_t> out(kSize);
    for (auto _ : state) {
        auto h = opener.tryOpen(datagram, out);
        benchmark::DoNotOptimize(h);
    }
}

void BM_BareOpen(benchmark::State& state) {
    const auto datagram = sealedDatagram();
    std::vector<std::uint8_t> out(kSize);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr);
    int len = 0;
    for (auto _ : state) {
        // The nonce is rebuilt from the big-endian number in header bytes 8 to 15, as a receiver
        // would have to do.
        const auto nonce = deriveNonce(nimbrel::core::loadBE64(datagram.data() + 8));
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
        EVP_DecryptUpdate(ctx, nullptr, &len, datagram.data(), 16);
        EVP_DecryptUpdate(ctx, out.data(), &len, datagram.data() + 16, static_cast<int>(kSize));
        std::array<std::uint8_t, 16> tag;
        // Copied out because the control call takes a non-const pointer and the datagram is const.
        std::copy(datagram.end() - 16, datagram.end(), tag.begin());
        // The expected tag has to be set before the final call, which compares it and returns 1
        // only on a match.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
        int ok = EVP_DecryptFinal_ex(ctx, out.data() + kSize, &len);
        benchmark::DoNotOptimize(ok);
    }
    EVP_CIPHER_CTX_free(ctx);
}

void BM_PacketOpenOneShot(benchmark::State& state) {
    const auto datagram = sealedDatagram();
    for (auto _ : state) {
        auto p = Packet::open(datagram, kKey);
        benchmark::DoNotOptimize(p.plaintext.data());
    }
}

}  // namespace

// Registered without arguments or real time, so the names used in main carry no suffix.
BENCHMARK(BM_PacketSeal);
BENCHMARK(BM_BareSeal);
BENCHMARK(BM_PacketSealOneShot);
BENCHMARK(BM_PacketOpen);
BENCHMARK(BM_BareOpen);
BENCHMARK(BM_PacketOpenOneShot);

// The one-shot forms are divided by the same bare baselines as the reusable objects, so the gap
// between the two ratios shows the cost of the per-call form.
int main(int argc, char** argv) {
    return nimbrel::bench::runWithRatios(
        argc, argv,
        {{"bench_packet/seal_1168", "BM_PacketSeal", "BM_BareSeal"},
         {"bench_packet/open_1168", "BM_PacketOpen", "BM_BareOpen"},
         {"bench_packet/seal_oneshot_1168", "BM_PacketSealOneShot", "BM_BareSeal"},
         {"bench_packet/open_oneshot_1168", "BM_PacketOpenOneShot", "BM_BareOpen"}});
}
