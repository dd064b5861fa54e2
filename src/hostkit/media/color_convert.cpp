#include "hostkit/media/color_convert.hpp"

#include <algorithm>
#include <cstring>

namespace nimbrel::hostkit::media {

namespace {
// BT.709 limited range in 8.8 fixed point: Y = 16 + (47R + 157G + 16B) / 256, and so on.
inline std::uint8_t lumaOf(int r, int g, int b) {
    return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}
inline std::uint8_t cbOf(int r, int g, int b) {
    return static_cast<std::uint8_t>(((-26 * r - 87 * g + 113 * b + 128) >> 8) + 128);
}
inline std::uint8_t crOf(int r, int g, int b) {
    return static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
}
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
        for (int col = x0; col < x1; col += 2) {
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
            const int bs = (a[0] + b[0] + c[0] + d[0] + 2) >> 2;
            const int gs = (a[1] + b[1] + c[1] + d[1] + 2) >> 2;
            const int rs = (a[2] + b[2] + c[2] + d[2] + 2) >> 2;
            const int ci = (col / 2) * cstep;
            cb[ci] = cbOf(rs, gs, bs);
            cr[ci] = crOf(rs, gs, bs);
        }
    }
}

void copyImage(const VideoImage& src, VideoImage& dst) {
    if (src.storage.size() == dst.storage.size() && !src.storage.empty())
        std::memcpy(dst.storage.data(), src.storage.data(), src.storage.size());
}

}  // namespace nimbrel::hostkit::media
