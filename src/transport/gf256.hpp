#pragma once
// Arithmetic in GF(2^8) with the polynomial 0x11D and generator 2, table driven. The
// multiply-accumulate over whole slices runs on a split-nibble PSHUFB kernel (AVX2, SSSE3)
// picked once at run time; the scalar table path is the reference it must match.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nimbrel::transport::GF256 {

struct Tables {
    std::array<std::uint8_t, 512> exp;
    std::array<int, 256> log;
    std::array<std::uint8_t, 65536> mulTable;
    // Split-nibble tables: lo[c][x] = c*x, hi[c][x] = c*(x<<4), for x in 0..15.
    alignas(32) std::array<std::array<std::uint8_t, 32>, 256> nibbles;
};

// Built once, thread-safe, read-only afterwards.
const Tables& tables();

inline std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
    return tables().mulTable[std::size_t{a} * 256 + b];
}
// a must not be 0.
inline std::uint8_t inv(std::uint8_t a) {
    return tables().exp[255 - tables().log[a]];
}
// b must not be 0; 0 when a is 0.
std::uint8_t div(std::uint8_t a, std::uint8_t b);

// dst[i] ^= c * src[i] for i < src.size(); dst must not be shorter than src.
void addMul(std::uint8_t c, std::span<const std::uint8_t> src, std::span<std::uint8_t> dst);
// buf[i] = c * buf[i].
void scaleMul(std::uint8_t c, std::span<std::uint8_t> buf);

// The table-lookup reference of addMul, one byte at a time.
void addMulScalar(std::uint8_t c, std::span<const std::uint8_t> src, std::span<std::uint8_t> dst);

enum class Kernel { scalar, ssse3, avx2 };
// The kernel chosen for this processor.
Kernel activeKernel();
// Tests pin a kernel (never one the processor lacks); returns false when it is unavailable.
bool forceKernel(Kernel k);

// dst[r][i] = XOR over j of coeffs[r*k + j] * src[j][i], for r < rows, i < len: the encoder's
// inner loop, every source byte loaded once per group of output rows.
void mulMatrix(const std::uint8_t* coeffs, std::size_t rows, std::size_t k,
               const std::uint8_t* const* src, std::uint8_t* const* dst, std::size_t len);

}  // namespace nimbrel::transport::GF256
