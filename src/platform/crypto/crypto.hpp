#pragma once
// Cryptographic primitives over OpenSSL 3 libcrypto: X25519, ChaCha20-Poly1305 (IETF), SHA-256,
// HMAC-SHA256, MD5, HMAC-SHA1, random bytes, constant-time compare and secure wipe.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace nimbrel::platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;

class CryptoError : public std::runtime_error {
  public:
    enum class Code { invalidKey, allZeroSharedSecret, backendFailure };
    CryptoError(Code c, const char* what) : std::runtime_error(what), code(c) {}
    Code code;
};

void secureWipe(void* p, std::size_t n);
template <class T, std::size_t N>
void secureWipe(std::array<T, N>& a) {
    secureWipe(a.data(), sizeof(T) * N);
}
bool constantTimeEqual(ByteSpan a, ByteSpan b);

void randomBytes(std::span<std::uint8_t> out);
std::uint32_t randomU32();
std::uint64_t randomU64();

// A 32-byte secret that is wiped when it goes away.
class SecretKey32 {
  public:
    SecretKey32() { raw_.fill(0); }
    explicit SecretKey32(const Key32& raw) : raw_(raw) {}
    SecretKey32(const SecretKey32&) = default;
    SecretKey32& operator=(const SecretKey32&) = default;
    ~SecretKey32() { secureWipe(raw_); }
    const Key32& raw() const { return raw_; }
    Key32& raw() { return raw_; }
    const std::uint8_t* data() const { return raw_.data(); }

  private:
    Key32 raw_;
};

namespace x25519 {
SecretKey32 generatePrivateKey();
Key32 publicKey(const SecretKey32& privateKey);
// Throws CryptoError(allZeroSharedSecret) for a low-order peer key.
SecretKey32 sharedSecret(const SecretKey32& privateKey, const Key32& peerPublicKey);
}  // namespace x25519

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

// ChaCha20-Poly1305 with the key schedule set up once: keep one per key and direction.
class ChaChaPolyContext {
  public:
    explicit ChaChaPolyContext(std::span<const std::uint8_t, 32> key);
    ~ChaChaPolyContext();
    ChaChaPolyContext(const ChaChaPolyContext&) = delete;
    ChaChaPolyContext& operator=(const ChaChaPolyContext&) = delete;

    // Writes ciphertext then 16-byte tag to `out` (plaintext.size() + 16 bytes). `out` may equal
    // plaintext.data() for in-place sealing.
    void seal(std::span<const std::uint8_t, 12> nonce, ByteSpan aad, ByteSpan plaintext,
              std::uint8_t* out);
    // Verifies and decrypts ciphertext||tag into `out` (size - 16 bytes); false on a bad tag.
    bool open(std::span<const std::uint8_t, 12> nonce, ByteSpan aad, ByteSpan sealed,
              std::uint8_t* out);

  private:
    EVP_CIPHER_CTX* enc_ = nullptr;
    EVP_CIPHER_CTX* dec_ = nullptr;
};

Bytes chachaPolySeal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                     ByteSpan aad, ByteSpan plaintext);
std::optional<Bytes> chachaPolyOpen(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t, 12> nonce, ByteSpan aad,
                                    ByteSpan sealed);

Digest32 sha256(ByteSpan data);
inline Digest32 sha256(std::string_view s) {
    return sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteSpan data);
    Digest32 finalize();  // the object can be reused afterwards

  private:
    EVP_MD_CTX* ctx_;
};

Digest32 hmacSha256(ByteSpan key, ByteSpan data);
std::array<std::uint8_t, 16> md5(ByteSpan data);
std::array<std::uint8_t, 20> hmacSha1(ByteSpan key, ByteSpan data);

inline ByteSpan asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace nimbrel::platform::crypto
