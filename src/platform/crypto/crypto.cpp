/*
 * Wraps libcrypto calls so that callers deal in spans, arrays and exceptions, not in handles and
 * return codes. A failing library call throws CryptoError, except in the authenticated open path,
 * where failures once the context exists come back as false or an empty optional. X25519 key
 * objects live for a single call, while the cipher and hash classes keep a context between calls
 * and change it, so one instance must not be used from two threads at once. The one-shot seal and
 * open functions build a temporary cipher context and go through the same code.
 */
#include "platform/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace nimbrel::platform::crypto {

namespace {

// Being noreturn, it lets callers use it as the last statement of a failed check and carry on
// below as if the check had passed.
[[noreturn]] void backendFailure(const char* what) {
    throw CryptoError(CryptoError::Code::backendFailure, what);
}

// Deleters for the smart pointers below, so that a throw halfway through a key agreement still
// releases the objects made before it.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Builds a new library key object on each call; the caller owns it, and a refused key surfaces as
// invalidKey, not as backendFailure.
PkeyPtr privateKeyObject(const SecretKey32& k) {
    PkeyPtr p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), 32));
    if (!p) throw CryptoError(CryptoError::Code::invalidKey, "invalid X25519 private key");
    return p;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory that is about to die may be optimised
// away.
void secureWipe(void* p, std::size_t n) {
    OPENSSL_cleanse(p, n);
}

// The time taken does not depend on where the contents differ, but unequal lengths return at once,
// so the length itself is not hidden. Empty spans are settled before the compare because their
// data pointers may be null.
bool constantTimeEqual(ByteSpan a, ByteSpan b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void randomBytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) backendFailure("RAND_bytes");
}

// The first byte becomes the highest: 01 02 03 04 gives 0x01020304.
std::uint32_t randomU32() {
    std::uint8_t b[4];
    randomBytes(b);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}

// Two independent draws fill the high and low halves, so it does not matter which operand is
// evaluated first.
std::uint64_t randomU64() {
    return (std::uint64_t{randomU32()} << 32) | randomU32();
}

namespace x25519 {

// Any 32 random bytes will do as a key, since X25519 clamps the scalar when it is used.
SecretKey32 generatePrivateKey() {
    SecretKey32 k;
    randomBytes(k.raw());
    return k;
}

Key32 publicKey(const SecretKey32& privateKey) {
    PkeyPtr p = privateKeyObject(privateKey);
    Key32 pub{};
    // In and out parameter: the room in the buffer going in, the bytes written coming back.
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(p.get(), pub.data(), &len) != 1 || len != 32)
        backendFailure("X25519 public key");
    return pub;
}

SecretKey32 sharedSecret(const SecretKey32& privateKey, const Key32& peerPublicKey) {
    PkeyPtr mine = privateKeyObject(privateKey);
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), 32));
    if (!peer) throw CryptoError(CryptoError::Code::invalidKey, "invalid X25519 public key");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) backendFailure("X25519 derive init");
    // Holding the result in a SecretKey32 means that partial output is wiped too when one of the
    // throws below is taken.
    SecretKey32 out;
    std::size_t len = 32;
    // OpenSSL itself refuses an all-zero result; either way it is a low-order peer key.
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.raw().data(), &len) != 1 || len != 32) {
        throw CryptoError(CryptoError::Code::allZeroSharedSecret, "X25519 shared secret is zero");
    }
    static constexpr Key32 zero{};
    // Compared in constant time because the value is secret until proven to be zero.
    if (constantTimeEqual(out.raw(), zero))
        throw CryptoError(CryptoError::Code::allZeroSharedSecret, "X25519 shared secret is zero");
    return out;
}

}  // namespace x25519

// Cipher and key are set here without a nonce; seal and open then supply only the nonce. Sealing
// and opening have separate contexts, so neither disturbs the other's state.
ChaChaPolyContext::ChaChaPolyContext(std::span<const std::uint8_t, 32> key) {
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    if (!enc_ || !dec_ ||
        EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so both contexts are released
        // here; freeing a null one does nothing.
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
        backendFailure("ChaCha20-Poly1305 init");
    }
}

ChaChaPolyContext::~ChaChaPolyContext() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}

// A nonce must never be used twice with the same key, and nothing here checks that. The order is
// fixed by the cipher: nonce, associated data, plaintext, final, and then the tag.
void ChaChaPolyContext::seal(std::span<const std::uint8_t, 12> nonce, ByteSpan aad,
                             ByteSpan plaintext, std::uint8_t* out) {
    int len = 0;
    // Null cipher and key keep those from the constructor, and the new nonce starts a fresh
    // message.
    if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) != 1)
        backendFailure("seal nonce");
    // A null output pointer marks the input as associated data, which is authenticated but not
    // encrypted.
    if (!aad.empty() &&
        EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        backendFailure("seal aad");
    if (!plaintext.empty() && EVP_EncryptUpdate(enc_, out, &len, plaintext.data(),
                                                static_cast<int>(plaintext.size())) != 1)
        backendFailure("seal");
    if (EVP_EncryptFinal_ex(enc_, out + plaintext.size(), &len) != 1) backendFailure("seal final");
    // The ciphertext is as long as the plaintext, so 100 bytes of input put the tag at offsets 100
    // to 115.
    if (EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + plaintext.size()) != 1)
        backendFailure("seal tag");
}

bool ChaChaPolyContext::open(std::span<const std::uint8_t, 12> nonce, ByteSpan aad, ByteSpan sealed,
                             std::uint8_t* out) {
    // Also keeps the subtraction below from wrapping. Exactly 16 bytes is valid: an empty message
    // with its tag, for which n is 0.
    if (sealed.size() < kAeadTagSize) return false;
    const std::size_t n = sealed.size() - kAeadTagSize;
    int len = 0;
    if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    if (!aad.empty() &&
        EVP_DecryptUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (n > 0 && EVP_DecryptUpdate(dec_, out, &len, sealed.data(), static_cast<int>(n)) != 1)
        return false;
    std::uint8_t tag[kAeadTagSize];
    // Copied because the control call takes a non-const pointer, while the sealed input is
    // read-only.
    std::copy(sealed.begin() + n, sealed.end(), tag);
    if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) return false;
    // The tag is compared here, after the plaintext has already been written to the output, so the
    // result may be used only once this returns true.
    if (EVP_DecryptFinal_ex(dec_, out + n, &len) != 1) {
        secureWipe(out, n);  // never hand out unauthenticated plaintext
        return false;
    }
    return true;
}

Bytes chachaPolySeal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                     ByteSpan aad, ByteSpan plaintext) {
    ChaChaPolyContext ctx(key);
    Bytes out(plaintext.size() + kAeadTagSize);
    ctx.seal(nonce, aad, plaintext, out.data());
    return out;
}

std::optional<Bytes> chachaPolyOpen(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t, 12> nonce, ByteSpan aad,
                                    ByteSpan sealed) {
    // Checked before allocating as well, since 10 bytes of input would make the size below wrap to
    // a huge number.
    if (sealed.size() < kAeadTagSize) return std::nullopt;
    ChaChaPolyContext ctx(key);
    Bytes out(sealed.size() - kAeadTagSize);
    // Too short an input and a failed open look the same to the caller; failing to set up the
    // context throws instead.
    if (!ctx.open(nonce, aad, sealed, out.data())) return std::nullopt;
    return out;
}

Digest32 sha256(ByteSpan data) {
    Digest32 d{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1)
        backendFailure("sha256");
    return d;
}

// As the destructor will not run after a throw, the context is freed here first.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        backendFailure("sha256 init");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

// Pieces add up: "ab" followed by "c" hashes the same as "abc" in one call.
void Sha256::update(ByteSpan data) {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) backendFailure("sha256 update");
}

Digest32 Sha256::finalize() {
    Digest32 d{};
    unsigned int len = 0;
    // Starting a new hash straight after the final step is what makes the object reusable, with
    // nothing carried over.
    if (EVP_DigestFinal_ex(ctx_, d.data(), &len) != 1 ||
        EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        backendFailure("sha256 final");
    return d;
}

Digest32 hmacSha256(ByteSpan key, ByteSpan data) {
    Digest32 d{};
    unsigned int len = 0;
    // An empty span may hold a null pointer, so a dummy byte with length zero gives the library a
    // valid address.
    static const std::uint8_t none = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
              data.empty() ? &none : data.data(), data.size(), d.data(), &len))
        backendFailure("hmac-sha256");
    return d;
}

std::array<std::uint8_t, 16> md5(ByteSpan data) {
    std::array<std::uint8_t, 16> d{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_md5(), nullptr) != 1)
        backendFailure("md5");
    return d;
}

std::array<std::uint8_t, 20> hmacSha1(ByteSpan key, ByteSpan data) {
    std::array<std::uint8_t, 20> d{};
    unsigned int len = 0;
    // Stands in for empty input, as in hmacSha256.
    static const std::uint8_t none = 0;
    if (!HMAC(EVP_sha1(), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
              data.empty() ? &none : data.data(), data.size(), d.data(), &len))
        backendFailure("hmac-sha1");
    return d;
}

}  // namespace nimbrel::platform::crypto
