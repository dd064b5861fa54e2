// A full Noise IK handshake (both sides: message 1 written and read, message 2 written and read,
// both sessions split) against 10 bare X25519 derives through OpenSSL from raw key bytes.
// A handshake does 8 key agreements and 4 public-key derivations; through OpenSSL each agreement
// from raw bytes also computes the private key's public half, so both sides of the comparison
// cost about 20 scalar multiplications. A ratio near 1 means the handshake adds little beyond its
// X25519 work; lower is better.
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "protocol/noise_handshake.hpp"
#include "ratio_main.hpp"

using namespace nimbrel::protocol;
namespace crypto = nimbrel::platform::crypto;

namespace {

void BM_NoiseHandshake(benchmark::State& state) {
    const PrivateKey clientStatic = crypto::x25519::generatePrivateKey();
    const PrivateKey hostStatic = crypto::x25519::generatePrivateKey();
    const PublicKey hostPub = crypto::x25519::publicKey(hostStatic);
    const PublicKey authorized[] = {crypto::x25519::publicKey(clientStatic)};
    for (auto _ : state) {
        NoiseInitiator initiator(clientStatic, hostPub);
        NoiseResponder responder(hostStatic, authorized);
        responder.readMessage1(initiator.writeMessage1());
        auto r2 = responder.writeMessage2();
        auto i2 = initiator.readMessage2(r2.message);
        benchmark::DoNotOptimize(i2.session.sendKey.raw().data());
    }
}

void BM_BareX25519Derive10(benchmark::State& state) {
    std::array<std::uint8_t, 32> priv{}, peer{}, out{};
    crypto::randomBytes(priv);
    const auto peerKey = crypto::x25519::publicKey(crypto::x25519::generatePrivateKey());
    std::copy(peerKey.begin(), peerKey.end(), peer.begin());
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            EVP_PKEY* mine =
                EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
            EVP_PKEY* theirs =
                EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
            std::size_t len = out.size();
            EVP_PKEY_derive_init(ctx);
            EVP_PKEY_derive_set_peer(ctx, theirs);
            EVP_PKEY_derive(ctx, out.data(), &len);
            EVP_PKEY_CTX_free(ctx);
            EVP_PKEY_free(theirs);
            EVP_PKEY_free(mine);
            benchmark::DoNotOptimize(out.data());
        }
    }
}

}  // namespace

BENCHMARK(BM_NoiseHandshake);
BENCHMARK(BM_BareX25519Derive10);

int main(int argc, char** argv) {
    return nimbrel::bench::runWithRatios(
        argc, argv,
        {{"bench_noise/handshake_vs_10_derives", "BM_NoiseHandshake", "BM_BareX25519Derive10"}});
}
