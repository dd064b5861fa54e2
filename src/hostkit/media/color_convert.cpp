#include "hostkit/media/color_convert.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NIMBREL_COLOR_AVX2 1
#endif

namespace nimbrel::hostkit::media {

namespace {
// BT.709 limited range in 8.8 fixed point: Y = 16 + (47R + 157G + 16B) / 256. Chroma comes from the
// sum of a 2x2 block, so its divisor is 1024. The vector path below computes exactly the same.
inline std::uint8_t lumaOf(int r, int g, int b) {
    return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}
inline std::uint8_t cbOfSum(int r4, int g4, int b4) {
    return static_cast<std::uint8_t>(((-26 * r4 - 87 * g4 + 113 * b4 + 512) >> 10) + 128);
}
inline std::uint8_t crOfSum(int r4, int g4, int b4) {
    return static_cast<std::uint8_t>(((112 * r4 - 102 * g4 - 10 * b4 + 512) >> 10) + 128);
}

#if defined(__SSE2__)
// Per-pixel dot product of BGRX 16-bit lanes with `coef`: two pixels in, two 32-bit sums in
// lanes 0 and 1 out.
inline __m128i dot2(__m128i bgrx16, __m128i coef) {
    __m128i t = _mm_madd_epi16(bgrx16, coef);  // [BG0, RX0, BG1, RX1]
    t = _mm_add_epi32(t, _mm_srli_epi64(t, 32));
    return _mm_shuffle_epi32(t, _MM_SHUFFLE(3, 1, 2, 0));
}

inline __m128i luma4(__m128i px, __m128i coef) {
    const __m128i z = _mm_setzero_si128();
    const __m128i s = _mm_unpacklo_epi64(dot2(_mm_unpacklo_epi8(px, z), coef),
                                         dot2(_mm_unpackhi_epi8(px, z), coef));
    return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(s, _mm_set1_epi32(128)), 8),
                         _mm_set1_epi32(16));
}

// Eight pixels of two rows: eight luma bytes per row and four Cb and Cr bytes.
inline void block8(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* d0,
                   std::uint8_t* d1, std::uint8_t* cb, std::uint8_t* cr, bool nv12) {
    const __m128i z = _mm_setzero_si128();
    const __m128i coefY = _mm_setr_epi16(16, 157, 47, 0, 16, 157, 47, 0);
    const __m128i coefCb = _mm_setr_epi16(113, -87, -26, 0, 113, -87, -26, 0);
    const __m128i coefCr = _mm_setr_epi16(-10, -102, 112, 0, -10, -102, 112, 0);
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 16));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 16));
    const __m128i y0 = _mm_packs_epi32(luma4(a0, coefY), luma4(b0, coefY));
    const __m128i y1 = _mm_packs_epi32(luma4(a1, coefY), luma4(b1, coefY));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d0), _mm_packus_epi16(y0, y0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d1), _mm_packus_epi16(y1, y1));

    // Column sums of the two rows, then sums of horizontal neighbours: one BGRX sum per block.
    const __m128i la = _mm_add_epi16(_mm_unpacklo_epi8(a0, z), _mm_unpacklo_epi8(a1, z));
    const __m128i ha = _mm_add_epi16(_mm_unpackhi_epi8(a0, z), _mm_unpackhi_epi8(a1, z));
    const __m128i lb = _mm_add_epi16(_mm_unpacklo_epi8(b0, z), _mm_unpacklo_epi8(b1, z));
    const __m128i hb = _mm_add_epi16(_mm_unpackhi_epi8(b0, z), _mm_unpackhi_epi8(b1, z));
    const __m128i q01 = _mm_unpacklo_epi64(_mm_add_epi16(la, _mm_srli_si128(la, 8)),
                                           _mm_add_epi16(ha, _mm_srli_si128(ha, 8)));
    const __m128i q23 = _mm_unpacklo_epi64(_mm_add_epi16(lb, _mm_srli_si128(lb, 8)),
                                           _mm_add_epi16(hb, _mm_srli_si128(hb, 8)));
    const __m128i r512 = _mm_set1_epi32(512), c128 = _mm_set1_epi32(128);
    auto chroma = [&](__m128i coef) {
        const __m128i s = _mm_unpacklo_epi64(dot2(q01, coef), dot2(q23, coef));
        const __m128i v = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(s, r512), 10), c128);
        const __m128i w = _mm_packs_epi32(v, v);
        return _mm_packus_epi16(w, w);  // four bytes in the low lane
    };
    const __m128i cbv = chroma(coefCb), crv = chroma(coefCr);
    if (nv12) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb), _mm_unpacklo_epi8(cbv, crv));
    } else {
        const int cbw = _mm_cvtsi128_si32(cbv), crw = _mm_cvtsi128_si32(crv);
        std::memcpy(cb, &cbw, 4);
        std::memcpy(cr, &crw, 4);
    }
}
#endif

#if defined(NIMBREL_COLOR_AVX2)
// The SSE2 block above, twice at once: each 128-bit lane of the 256-bit registers carries one
// eight-pixel block (pixels 0-7 in the low lane, 8-15 in the high one) through exactly the same
// per-lane operations, so both paths give the same bytes.
__attribute__((target("avx2"))) inline __m256i colorDot2Avx2(__m256i bgrx16, __m256i coef) {
    __m256i t = _mm256_madd_epi16(bgrx16, coef);
    t = _mm256_add_epi32(t, _mm256_srli_epi64(t, 32));
    return _mm256_shuffle_epi32(t, _MM_SHUFFLE(3, 1, 2, 0));
}

__attribute__((target("avx2"))) inline __m256i colorLuma4Avx2(__m256i px, __m256i coef) {
    const __m256i z = _mm256_setzero_si256();
    const __m256i s = _mm256_unpacklo_epi64(colorDot2Avx2(_mm256_unpacklo_epi8(px, z), coef),
                                            colorDot2Avx2(_mm256_unpackhi_epi8(px, z), coef));
    return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128)), 8),
                            _mm256_set1_epi32(16));
}

// Pixels 0-3 and 8-11 in `lo`-lane order for the first register, 4-7 and 12-15 for the second.
__attribute__((target("avx2"))) inline void colorLoad16Avx2(const std::uint8_t* s, __m256i& a,
                                                            __m256i& b) {
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i p3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    a = _mm256_inserti128_si256(_mm256_castsi128_si256(p0), p2, 1);
    b = _mm256_inserti128_si256(_mm256_castsi128_si256(p1), p3, 1);
}

// Four chroma bytes at the bottom of each lane from the 2x2 sums of two four-block groups.
__attribute__((target("avx2"))) inline __m256i colorChromaAvx2(__m256i q01, __m256i q23,
                                                               __m256i coef) {
    const __m256i s = _mm256_unpacklo_epi64(colorDot2Avx2(q01, coef), colorDot2Avx2(q23, coef));
    const __m256i v = _mm256_add_epi32(
        _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(512)), 10), _mm256_set1_epi32(128));
    const __m256i w = _mm256_packs_epi32(v, v);
    return _mm256_packus_epi16(w, w);
}

// Sixteen pixels of two rows: sixteen luma bytes per row and eight Cb and Cr bytes.
__attribute__((target("avx2"))) void colorBlock16Avx2(const std::uint8_t* s0,
                                                      const std::uint8_t* s1, std::uint8_t* d0,
                                                      std::uint8_t* d1, std::uint8_t* cb,
                                                      std::uint8_t* cr, bool nv12) {
    const __m256i z = _mm256_setzero_si256();
    const __m256i coefY =
        _mm256_setr_epi16(16, 157, 47, 0, 16, 157, 47, 0, 16, 157, 47, 0, 16, 157, 47, 0);
    const __m256i coefCb =
        _mm256_setr_epi16(113, -87, -26, 0, 113, -87, -26, 0, 113, -87, -26, 0, 113, -87, -26, 0);
    const __m256i coefCr = _mm256_setr_epi16(-10, -102, 112, 0, -10, -102, 112, 0, -10, -102, 112,
                                             0, -10, -102, 112, 0);
    __m256i a0, b0, a1, b1;
    colorLoad16Avx2(s0, a0, b0);
    colorLoad16Avx2(s1, a1, b1);
    const __m256i y0 = _mm256_packs_epi32(colorLuma4Avx2(a0, coefY), colorLuma4Avx2(b0, coefY));
    const __m256i y1 = _mm256_packs_epi32(colorLuma4Avx2(a1, coefY), colorLuma4Avx2(b1, coefY));
    // Eight luma bytes at the bottom of each lane: gather them into the low 16 bytes.
    const __m256i yb0 =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(y0, y0), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i yb1 =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(y1, y1), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d0), _mm256_castsi256_si128(yb0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d1), _mm256_castsi256_si128(yb1));

    const __m256i la = _mm256_add_epi16(_mm256_unpacklo_epi8(a0, z), _mm256_unpacklo_epi8(a1, z));
    const __m256i ha = _mm256_add_epi16(_mm256_unpackhi_epi8(a0, z), _mm256_unpackhi_epi8(a1, z));
    const __m256i lb = _mm256_add_epi16(_mm256_unpacklo_epi8(b0, z), _mm256_unpacklo_epi8(b1, z));
    const __m256i hb = _mm256_add_epi16(_mm256_unpackhi_epi8(b0, z), _mm256_unpackhi_epi8(b1, z));
    const __m256i q01 = _mm256_unpacklo_epi64(_mm256_add_epi16(la, _mm256_srli_si256(la, 8)),
                                              _mm256_add_epi16(ha, _mm256_srli_si256(ha, 8)));
    const __m256i q23 = _mm256_unpacklo_epi64(_mm256_add_epi16(lb, _mm256_srli_si256(lb, 8)),
                                              _mm256_add_epi16(hb, _mm256_srli_si256(hb, 8)));
    const __m256i cbv = colorChromaAvx2(q01, q23, coefCb), crv = colorChromaAvx2(q01, q23, coefCr);
    if (nv12) {
        const __m256i uv =
            _mm256_permute4x64_epi64(_mm256_unpacklo_epi8(cbv, crv), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cb), _mm256_castsi256_si128(uv));
    } else {
        const int cb0 = _mm256_extract_epi32(cbv, 0), cb1 = _mm256_extract_epi32(cbv, 4);
        const int cr0 = _mm256_extract_epi32(crv, 0), cr1 = _mm256_extract_epi32(crv, 4);
        std::memcpy(cb, &cb0, 4);
        std::memcpy(cb + 4, &cb1, 4);
        std::memcpy(cr, &cr0, 4);
        std::memcpy(cr + 4, &cr1, 4);
    }
}

// Rows [y0, y1) of one pair-row band with the AVX2 block; returns the first column it left.
__attribute__((target("avx2"))) int colorRowPairAvx2(const std::uint8_t* s0, const std::uint8_t* s1,
                                                     std::uint8_t* d0, std::uint8_t* d1,
                                                     std::uint8_t* cb, std::uint8_t* cr, int cstep,
                                                     int col, int x1, bool nv12) {
    for (; col + 16 <= x1; col += 16)
        colorBlock16Avx2(s0 + col * 4, s1 + col * 4, d0 + col, d1 + col, cb + (col / 2) * cstep,
                         cr + (col / 2) * cstep, nv12);
    return col;
}

bool colorHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif
}  // namespace

namespace {

// Rows [rowBegin, rowEnd) (both even, or rowEnd the image height) and columns [x0, x1) of the
// conversion.
void colorConvertRows(const std::uint8_t* bgrx, int strideBytes, VideoImage& dst, int x0, int x1,
                      int rowBegin, int rowEnd) {
    const bool nv12 = dst.format == PixelFormat::nv12;
#if defined(NIMBREL_COLOR_AVX2)
    const bool avx2 = colorHasAvx2();
#endif
    // Full 2x2 blocks in one pass over each pair of rows; a last odd row or column is handled by
    // repeating its neighbour.
    for (int row = rowBegin; row < rowEnd; row += 2) {
        const bool pair = row + 1 < dst.height;
        const std::uint8_t* s0 = bgrx + static_cast<std::ptrdiff_t>(row) * strideBytes;
        const std::uint8_t* s1 = pair ? s0 + strideBytes : s0;
        std::uint8_t* d0 = dst.planes[0] + static_cast<std::ptrdiff_t>(row) * dst.strides[0];
        std::uint8_t* d1 = pair ? d0 + dst.strides[0] : nullptr;
        const int crow = row / 2;
        std::uint8_t* cb = dst.planes[1] + static_cast<std::ptrdiff_t>(crow) * dst.strides[1];
        std::uint8_t* cr =
            nv12 ? cb + 1 : dst.planes[2] + static_cast<std::ptrdiff_t>(crow) * dst.strides[2];
        const int cstep = nv12 ? 2 : 1;
        int col = x0;
#if defined(NIMBREL_COLOR_AVX2)
        if (pair && avx2) col = colorRowPairAvx2(s0, s1, d0, d1, cb, cr, cstep, col, x1, nv12);
#endif
#if defined(__SSE2__)
        if (pair)
            for (; col + 8 <= x1; col += 8)
                block8(s0 + col * 4, s1 + col * 4, d0 + col, d1 + col, cb + (col / 2) * cstep,
                       cr + (col / 2) * cstep, nv12);
#endif
        for (; col < x1; col += 2) {
            const int c1 = col + 1 < dst.width ? col + 1 : col;
            const std::uint8_t* a = s0 + col * 4;
            const std::uint8_t* b = s0 + c1 * 4;
            const std::uint8_t* c = s1 + col * 4;
            const std::uint8_t* d = s1 + c1 * 4;
            d0[col] = lumaOf(a[2], a[1], a[0]);
            if (c1 != col) d0[c1] = lumaOf(b[2], b[1], b[0]);
            if (d1) {
                d1[col] = lumaOf(c[2], c[1], c[0]);
                if (c1 != col) d1[c1] = lumaOf(d[2], d[1], d[0]);
            }
            const int bs = a[0] + b[0] + c[0] + d[0];
            const int gs = a[1] + b[1] + c[1] + d[1];
            const int rs = a[2] + b[2] + c[2] + d[2];
            const int ci = (col / 2) * cstep;
            cb[ci] = cbOfSum(rs, gs, bs);
            cr[ci] = crOfSum(rs, gs, bs);
        }
    }
}

// Helper threads for large conversions. A conversion is cut into chunks of rows that the caller
// and the helpers take one at a time, so a helper that the scheduler keeps waiting costs at most
// the chunk it has taken: on a busy machine the caller simply converts most of the frame itself.
// One conversion uses the helpers at a time; a second caller meanwhile (another session's
// capture) converts alone rather than wait.
class ColorConvertHelpers {
  public:
    static constexpr int kMaxThreads = 4;

    ColorConvertHelpers() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const int helpers = std::min(kMaxThreads - 1, static_cast<int>(cores) - 1);
        for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { run(); });
    }
    ~ColorConvertHelpers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    ColorConvertHelpers(const ColorConvertHelpers&) = delete;
    ColorConvertHelpers& operator=(const ColorConvertHelpers&) = delete;

    int helperCount() const { return static_cast<int>(threads_.size()); }

    // Runs chunk(i) for every i in [0, chunks), on this thread and the helpers; returns when all
    // are done. False (and nothing run) when another conversion holds the helpers.
    bool tryRun(int chunks, const std::function<void(int)>& chunk) {
        std::unique_lock owner(busy_, std::try_to_lock);
        if (!owner.owns_lock()) return false;
        std::uint32_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            generation = ++generation_;
            job_ = &chunk;
            chunks_ = chunks;
            completed_.store(0, std::memory_order_relaxed);
            claim_.store(std::uint64_t{generation} << 32, std::memory_order_release);
        }
        wake_.notify_all();
        work(generation, chunks, &chunk);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return completed_.load(std::memory_order_acquire) == chunks; });
        job_ = nullptr;
        return true;
    }

  private:
    // Takes chunks of job `generation` until none is left. The claim word holds the generation
    // in its high half, so a late helper cannot take a chunk of a later job for this one.
    void work(std::uint32_t generation, int chunks, const std::function<void(int)>* chunk) {
        for (;;) {
            std::uint64_t word = claim_.load(std::memory_order_acquire);
            int index = 0;
            do {
                if (static_cast<std::uint32_t>(word >> 32) != generation) return;
                index = static_cast<int>(word & 0xFFFFFFFFu);
                if (index >= chunks) return;
            } while (!claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel));
            (*chunk)(index);
            if (completed_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
                std::lock_guard lock(mutex_);
                done_.notify_all();
            }
        }
    }

    void run() {
        std::uint32_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (job_ && generation_ != seen); });
            if (stopping_) return;
            seen = generation_;
            const std::function<void(int)>* job = job_;
            const int chunks = chunks_;
            lock.unlock();
            // The caller waits for every claimed chunk, so `job` lives while a claim succeeds.
            work(seen, chunks, job);
            lock.lock();
        }
    }

    std::mutex busy_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int)>* job_ = nullptr;
    int chunks_ = 0;
    std::uint32_t generation_ = 0;
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<int> completed_{0};
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

ColorConvertHelpers& colorConvertHelpers() {
    static ColorConvertHelpers helpers;
    return helpers;
}

// Below about a megapixel more threads are not worth the hand-over: 1080p takes two, 4K four.
constexpr long kColorPixelsPerThread = 1'000'000;
// Chunks per thread: small enough that a thread the scheduler holds back delays little.
constexpr int kColorChunksPerThread = 4;

}  // namespace

void convertBgrxToYuv420(const std::uint8_t* bgrx, int strideBytes, VideoImage& dst, int x, int y,
                         int w, int h) {
    int x0 = std::max(0, x) & ~1, y0 = std::max(0, y) & ~1;
    int x1 = std::min(dst.width, x + w), y1 = std::min(dst.height, y + h);
    x1 = std::min(dst.width, (x1 + 1) & ~1);
    y1 = std::min(dst.height, (y1 + 1) & ~1);
    if (x1 <= x0 || y1 <= y0) return;
    const long pixels = static_cast<long>(x1 - x0) * (y1 - y0);
    const int wanted = static_cast<int>(
        std::clamp<long>(pixels / kColorPixelsPerThread, 1, ColorConvertHelpers::kMaxThreads));
    if (wanted > 1) {
        auto& helpers = colorConvertHelpers();
        const int threads = std::min(wanted, helpers.helperCount() + 1);
        // Chunks of whole row pairs, so no two of them write the same chroma row.
        const int pairs = (y1 - y0 + 1) / 2;
        const int chunks = std::min(pairs, threads * kColorChunksPerThread);
        const std::function<void(int)> chunk = [&](int i) {
            const int from = y0 + 2 * (pairs * i / chunks);
            const int to = std::min(y1, y0 + 2 * (pairs * (i + 1) / chunks));
            colorConvertRows(bgrx, strideBytes, dst, x0, x1, from, to);
        };
        if (threads > 1 && helpers.tryRun(chunks, chunk)) return;
    }
    colorConvertRows(bgrx, strideBytes, dst, x0, x1, y0, y1);
}

void copyImage(const VideoImage& src, VideoImage& dst) {
    if (src.storage.size() == dst.storage.size() && !src.storage.empty())
        std::memcpy(dst.storage.data(), src.storage.data(), src.storage.size());
}

}  // namespace nimbrel::hostkit::media
