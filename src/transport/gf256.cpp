/*
 * Multiplies byte slices by constants in GF(2^8), one constant at a time or as a whole coefficient
 * matrix. The public functions settle the trivial cases, then switch on one process-wide atomic
 * kernel choice, set from the processor's features at first use and replaceable through
 * forceKernel. The scalar code reads a 256-byte row of mulTable per constant, the vector code two
 * 16-entry nibble tables, all from the same lazily built Tables. Leftover bytes of a single slice
 * drop to narrower code, while the matrix path covers its remainder with one overlapping step.
 */
#include "transport/gf256.hpp"

#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace nimbrel::transport::GF256 {

namespace {

// The order matters: exp comes first, log inverts it, mulTable needs both, and nibbles is copied
// out of mulTable.
std::unique_ptr<Tables> buildTables() {
    auto t = std::make_unique<Tables>();
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
        t->exp[i] = static_cast<std::uint8_t>(x);
        x <<= 1;
        // Doubling past 8 bits is reduced by the polynomial: 0x80 becomes 0x100, then 0x1D, so
        // exp[7] = 0x80 and exp[8] = 0x1D.
        if (x >= 256) x ^= 0x11D;
    }
    // The powers repeat with period 255. Storing them twice lets a sum of two logs, at most 254 +
    // 254 = 508, index exp without a modulo.
    for (int i = 255; i < 512; ++i) t->exp[i] = t->exp[i - 255];
    // Zero has no logarithm; log[0] stays a placeholder, so code using log must handle a zero
    // operand first.
    t->log.fill(0);
    for (int i = 0; i < 255; ++i) t->log[t->exp[i]] = i;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // Multiplication adds logs: 2 * 0x80 gives 1 + 7 = 8, and exp[8] is 0x1D.
            t->mulTable[a * 256 + b] = (a == 0 || b == 0) ? 0 : t->exp[t->log[a] + t->log[b]];
        }
    }
    for (int c = 0; c < 256; ++c) {
        for (int n = 0; n < 16; ++n) {
            t->nibbles[c][n] = t->mulTable[c * 256 + n];
            // Multiplication distributes over XOR, so c * 0xB7 is c * 0x07 ^ c * 0xB0: entry 7 of
            // the first half XOR entry 16 + 11 of the row.
            t->nibbles[c][16 + n] = t->mulTable[c * 256 + (n << 4)];
        }
    }
    return t;
}

bool cpuHasAvx2() {
    return __builtin_cpu_supports("avx2");
}
bool cpuHasSsse3() {
    return __builtin_cpu_supports("ssse3");
}

Kernel bestKernel() {
    // Fills the feature data that __builtin_cpu_supports reads, which keeps the answer valid even
    // when the first use comes during static initialization.
    __builtin_cpu_init();
    if (cpuHasAvx2()) return Kernel::avx2;
    if (cpuHasSsse3()) return Kernel::ssse3;
    return Kernel::scalar;
}

// A function-local static, so detection runs once, on first use, even when several threads arrive
// together.
std::atomic<Kernel>& kernelChoice() {
    static std::atomic<Kernel> k{bestKernel()};
    return k;
}

// ---- scalar ----

void addMulScalarRaw(std::uint8_t c, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
    const std::uint8_t* row = tables().mulTable.data() + std::size_t{c} * 256;
    for (std::size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}

// The c = 1 case of addMul, where the product is the source byte itself. memcpy makes the 8-byte
// steps legal at any alignment; 19 bytes take two such steps and three single ones.
void xorRaw(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, src + i, 8);
        std::memcpy(&b, dst + i, 8);
        b ^= a;
        std::memcpy(dst + i, &b, 8);
    }
    for (; i < n; ++i) dst[i] ^= src[i];
}

// Clears each output over [from, len) and then accumulates into it, so an output must not overlap
// a source. `from` must not exceed len, or len - from wraps.
void mulMatrixScalar(const std::uint8_t* coeffs, std::size_t rows, std::size_t k,
                     const std::uint8_t* const* src, std::uint8_t* const* dst, std::size_t len,
                     std::size_t from) {
    for (std::size_t r = 0; r < rows; ++r) {
        std::memset(dst[r] + from, 0, len - from);
        for (std::size_t j = 0; j < k; ++j) {
            const std::uint8_t c = coeffs[r * k + j];
            if (c) addMulScalarRaw(c, src[j] + from, dst[r] + from, len - from);
        }
    }
}

// ---- SSSE3: 16 bytes per step ----

__attribute__((target("ssse3"))) void addMulSsse3(std::uint8_t c, const std::uint8_t* src,
                                                  std::uint8_t* dst, std::size_t n) {
    const auto* nib = tables().nibbles[c].data();
    // The aligned loads rely on nibbles being alignas(32) with 32-byte rows, which puts both
    // halves of each row on a 16-byte boundary.
    const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(nib));
    const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(nib + 16));
    const __m128i mask = _mm_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        __m128i pl = _mm_shuffle_epi8(lo, _mm_and_si128(s, mask));
        // The shift works on 64-bit lanes and drags in bits of the neighbouring byte. The mask
        // drops them and leaves an index of 0..15; an index with its top bit set would make the
        // shuffle return 0.
        __m128i ph = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(s, 4), mask));
        d = _mm_xor_si128(d, _mm_xor_si128(pl, ph));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), d);
    }
    if (i < n) addMulScalarRaw(c, src + i, dst + i, n - i);
}

// Computes R output rows over whole 16-byte blocks and ignores any remainder, which
// mulMatrixVector handles. Outputs are overwritten, not accumulated into. A zero coefficient needs
// no branch because its nibble tables hold only zeros.
template <std::size_t R>
__attribute__((target("ssse3"))) void mulRowsSsse3(const std::uint8_t* coeffs, std::size_t k,
                                                   const std::uint8_t* const* src,
                                                   std::uint8_t* const* dst, std::size_t len) {
    const auto& nib = tables().nibbles;
    const __m128i mask = _mm_set1_epi8(0x0F);
    for (std::size_t i = 0; i + 16 <= len; i += 16) {
        __m128i acc[R];
        for (std::size_t r = 0; r < R; ++r) acc[r] = _mm_setzero_si128();
        for (std::size_t j = 0; j < k; ++j) {
            __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[j] + i));
            // The nibble split depends only on the source, so it is done once here and shared by
            // all R rows.
            __m128i sl = _mm_and_si128(s, mask);
            __m128i sh = _mm_and_si128(_mm_srli_epi64(s, 4), mask);
            for (std::size_t r = 0; r < R; ++r) {
                const auto* t = nib[coeffs[r * k + j]].data();
                __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(t));
                __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16));
                acc[r] = _mm_xor_si128(
                    acc[r], _mm_xor_si128(_mm_shuffle_epi8(lo, sl), _mm_shuffle_epi8(hi, sh)));
            }
        }
        for (std::size_t r = 0; r < R; ++r)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[r] + i), acc[r]);
    }
}

// ---- AVX2: 32 bytes per step ----

__attribute__((target("avx2"))) void addMulAvx2(std::uint8_t c, const std::uint8_t* src,
                                                std::uint8_t* dst, std::size_t n) {
    const auto* nib = tables().nibbles[c].data();
    // The 256-bit shuffle looks up within each 128-bit lane separately, so both lanes need their
    // own copy of the table.
    const __m256i lo =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nib)));
    const __m256i hi =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nib + 16)));
    const __m256i mask = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
        __m256i pl = _mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask));
        __m256i ph = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
        d = _mm256_xor_si256(d, _mm256_xor_si256(pl, ph));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), d);
    }
    // At most 31 bytes remain. For n = 61 this function handles 32, the SSSE3 one 16 and the
    // scalar loop the last 13.
    if (i < n) addMulSsse3(c, src + i, dst + i, n - i);
}

// buf = c * buf, in place.
__attribute__((target("ssse3"))) void scaleSsse3(std::uint8_t c, std::uint8_t* buf, std::size_t n) {
    const auto* nib = tables().nibbles[c].data();
    const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(nib));
    const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(nib + 16));
    const __m128i mask = _mm_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
        __m128i pl = _mm_shuffle_epi8(lo, _mm_and_si128(s, mask));
        __m128i ph = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(s, 4), mask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + i), _mm_xor_si128(pl, ph));
    }
    const std::uint8_t* row = tables().mulTable.data() + std::size_t{c} * 256;
    // The tail goes byte by byte: in place, an overlapping last step would multiply some bytes by
    // c twice.
    for (; i < n; ++i) buf[i] = row[buf[i]];
}

__attribute__((target("avx2"))) void scaleAvx2(std::uint8_t c, std::uint8_t* buf, std::size_t n) {
    const auto* nib = tables().nibbles[c].data();
    const __m256i lo =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nib)));
    const __m256i hi =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nib + 16)));
    const __m256i mask = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i));
        __m256i pl = _mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask));
        __m256i ph = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + i), _mm256_xor_si256(pl, ph));
    }
    if (i < n) scaleSsse3(c, buf + i, n - i);
}

// The 32-byte counterpart of mulRowsSsse3, with the same contract: whole blocks only, outputs
// overwritten.
template <std::size_t R>
__attribute__((target("avx2"))) void mulRowsAvx2(const std::uint8_t* coeffs, std::size_t k,
                                                 const std::uint8_t* const* src,
                                                 std::uint8_t* const* dst, std::size_t len) {
    const auto& nib = tables().nibbles;
    const __m256i mask = _mm256_set1_epi8(0x0F);
    for (std::size_t i = 0; i + 32 <= len; i += 32) {
        __m256i acc[R];
        for (std::size_t r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
        for (std::size_t j = 0; j < k; ++j) {
            __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[j] + i));
            __m256i sl = _mm256_and_si256(s, mask);
            __m256i sh = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
            for (std::size_t r = 0; r < R; ++r) {
                const auto* t = nib[coeffs[r * k + j]].data();
                __m256i lo = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(t)));
                __m256i hi = _mm256_broadcastsi128_si256(
                    _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16)));
                acc[r] = _mm256_xor_si256(acc[r], _mm256_xor_si256(_mm256_shuffle_epi8(lo, sl),
                                                                   _mm256_shuffle_epi8(hi, sh)));
            }
        }
        for (std::size_t r = 0; r < R; ++r)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[r] + i), acc[r]);
    }
}

using RowsFn = void (*)(const std::uint8_t*, std::size_t, const std::uint8_t* const*,
                        std::uint8_t* const*, std::size_t);

// Groups of up to six output rows keep the accumulators in registers.
constexpr std::size_t kGroup = 6;

// fns is indexed by group size, 1 to kGroup, and width is the block size of those functions.
// Outputs must not overlap sources, since later groups and the tail step read the sources again.
// With a ragged len, k must be at most 256, the capacity of tailSrc.
void mulMatrixVector(const RowsFn* fns, std::size_t width, const std::uint8_t* coeffs,
                     std::size_t rows, std::size_t k, const std::uint8_t* const* src,
                     std::uint8_t* const* dst, std::size_t len) {
    if (len < width) return mulMatrixScalar(coeffs, rows, k, src, dst, len, 0);
    // For len = 100 and width = 32, body is 96 and tail is 68: the last step covers bytes 68..99
    // and rewrites 68..95. Shorter inputs returned above, so len - width cannot wrap.
    const std::size_t body = len / width * width;
    // The outputs are written, not accumulated, so a ragged tail is one more full-width step
    // ending at the last byte, overlapping bytes already written with the same values.
    const std::size_t tail = len - width;
    std::array<const std::uint8_t*, 256> tailSrc;
    std::array<std::uint8_t*, kGroup> tailDst;
    if (body < len) {
        for (std::size_t j = 0; j < k; ++j) tailSrc[j] = src[j] + tail;
    }
    for (std::size_t r = 0; r < rows;) {
        // 14 rows run as groups of 6, 6 and 2. g is at least 1 inside the loop, so the null entry
        // fns[0] is not called.
        const std::size_t g = rows - r >= kGroup ? kGroup : rows - r;
        fns[g](coeffs + r * k, k, src, dst + r, body);
        if (body < len) {
            for (std::size_t q = 0; q < g; ++q) tailDst[q] = dst[r + q] + tail;
            fns[g](coeffs + r * k, k, tailSrc.data(), tailDst.data(), width);
        }
        r += g;
    }
}

}  // namespace

const Tables& tables() {
    // The first caller pays for the build; concurrent first callers wait for it.
    static const std::unique_ptr<Tables> t = buildTables();
    return *t;
}

std::uint8_t div(std::uint8_t a, std::uint8_t b) {
    if (a == 0) return 0;
    const auto& t = tables();
    // The log difference lies in -254..254; adding 255 makes it positive before the modulo. 1 / 2
    // gives 0 - 1 + 255 = 254, and exp[254] is 0x8E, the inverse of 2.
    return t.exp[(t.log[a] - t.log[b] + 255) % 255];
}

Kernel activeKernel() {
    // Relaxed order is enough: the value stands alone, and the tables have their own synchronized
    // initialization.
    return kernelChoice().load(std::memory_order_relaxed);
}

// A refused kernel leaves the current choice in place; scalar is accepted on every processor.
// Calls already past their switch finish on the kernel they read.
bool forceKernel(Kernel k) {
    if (k == Kernel::avx2 && !cpuHasAvx2()) return false;
    if (k == Kernel::ssse3 && !cpuHasSsse3()) return false;
    kernelChoice().store(k);
    return true;
}

void addMulScalar(std::uint8_t c, std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
    if (c == 0 || src.empty()) return;
    addMulScalarRaw(c, src.data(), dst.data(), src.size());
}

void addMul(std::uint8_t c, std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
    if (c == 0 || src.empty()) return;
    const std::size_t n = src.size();
    // This shortcut comes before the switch, so a pinned kernel has no effect on c = 1.
    if (c == 1) return xorRaw(src.data(), dst.data(), n);
    switch (activeKernel()) {
        case Kernel::avx2:
            return addMulAvx2(c, src.data(), dst.data(), n);
        case Kernel::ssse3:
            return addMulSsse3(c, src.data(), dst.data(), n);
        case Kernel::scalar:
            return addMulScalarRaw(c, src.data(), dst.data(), n);
    }
}

void scaleMul(std::uint8_t c, std::span<std::uint8_t> buf) {
    if (c == 1 || buf.empty()) return;
    // Unlike addMul, where c = 0 changes nothing, scaling by 0 must clear the buffer.
    if (c == 0) {
        std::memset(buf.data(), 0, buf.size());
        return;
    }
    switch (activeKernel()) {
        case Kernel::avx2:
            return scaleAvx2(c, buf.data(), buf.size());
        case Kernel::ssse3:
            return scaleSsse3(c, buf.data(), buf.size());
        case Kernel::scalar:
            break;
    }
    const std::uint8_t* row = tables().mulTable.data() + std::size_t{c} * 256;
    for (auto& b : buf) b = row[b];
}

void mulMatrix(const std::uint8_t* coeffs, std::size_t rows, std::size_t k,
               const std::uint8_t* const* src, std::uint8_t* const* dst, std::size_t len) {
    // k = 0 is not an early return: the sum is then empty and the outputs are filled with zeros.
    if (rows == 0 || len == 0) return;
    switch (activeKernel()) {
        case Kernel::avx2: {
            // The position equals the row count the function was instantiated for, as
            // mulMatrixVector expects.
            static const RowsFn fns[kGroup + 1] = {nullptr,        mulRowsAvx2<1>, mulRowsAvx2<2>,
                                                   mulRowsAvx2<3>, mulRowsAvx2<4>, mulRowsAvx2<5>,
                                                   mulRowsAvx2<6>};
            return mulMatrixVector(fns, 32, coeffs, rows, k, src, dst, len);
        }
        case Kernel::ssse3: {
            static const RowsFn fns[kGroup + 1] = {
                nullptr,         mulRowsSsse3<1>, mulRowsSsse3<2>, mulRowsSsse3<3>,
                mulRowsSsse3<4>, mulRowsSsse3<5>, mulRowsSsse3<6>};
            return mulMatrixVector(fns, 16, coeffs, rows, k, src, dst, len);
        }
        case Kernel::scalar:
            return mulMatrixScalar(coeffs, rows, k, src, dst, len, 0);
    }
}

}  // namespace nimbrel::transport::GF256
