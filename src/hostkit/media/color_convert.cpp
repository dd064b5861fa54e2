#include "hostkit/media/color_convert.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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
    return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(s, _mm_set1_epi32(128)), 8), _mm_set1_epi32(16));
}

// Eight pixels of two rows: eight luma bytes per row and four Cb and Cr bytes.
inline void block8(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* d0, std::uint8_t* d1,
                   std::uint8_t* cb, std::uint8_t* cr, bool nv12) {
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
}  // namespace

void convertBgrxToYuv420(const std::uint8_t* bgrx, int strideBytes, VideoImage& dst, int x, int y,
                         int w, int h) {
    int x0 = std::max(0, x) & ~1, y0 = std::max(0, y) & ~1;
    int x1 = std::min(dst.width, x + w), y1 = std::min(dst.height, y + h);
    x1 = std::min(dst.width, (x1 + 1) & ~1);
    y1 = std::min(dst.height, (y1 + 1) & ~1);
    if (x1 <= x0 || y1 <= y0) return;
    const bool nv12 = dst.format == PixelFormat::nv12;
    // Full 2x2 blocks in one pass over each pair of rows; a last odd row or column is handled by
    // repeating its neighbour.
    for (int row = y0; row < y1; row += 2) {
        const bool pair = row + 1 < dst.height;
        const std::uint8_t* s0 = bgrx + static_cast<std::ptrdiff_t>(row) * strideBytes;
        const std::uint8_t* s1 = pair ? s0 + strideBytes : s0;
        std::uint8_t* d0 = dst.planes[0] + static_cast<std::ptrdiff_t>(row) * dst.strides[0];
        std::uint8_t* d1 = pair ? d0 + dst.strides[0] : nullptr;
        const int crow = row / 2;
        std::uint8_t* cb = dst.planes[1] + static_cast<std::ptrdiff_t>(crow) * dst.strides[1];
        std::uint8_t* cr = nv12 ? cb + 1 : dst.planes[2] + static_cast<std::ptrdiff_t>(crow) * dst.strides[2];
        const int cstep = nv12 ? 2 : 1;
        int col = x0;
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

void copyImage(const VideoImage& src, VideoImage& dst) {
    if (src.storage.size() == dst.storage.size() && !src.storage.empty())
        std::memcpy(dst.storage.data(), src.storage.data(), src.storage.size());
}

}  // namespace nimbrel::hostkit::media
