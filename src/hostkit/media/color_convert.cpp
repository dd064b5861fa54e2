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

    for (int row = y0; row < y1; ++row) {
        const std::uint8_t* s = bgrx + static_cast<std::ptrdiff_t>(row) * strideBytes + x0 * 4;
        std::uint8_t* d = dst.planes[0] + static_cast<std::ptrdiff_t>(row) * dst.strides[0] + x0;
        for (int col = x0; col < x1; ++col, s += 4) *d++ = lumaOf(s[2], s[1], s[0]);
    }
    for (int row = y0; row < y1; row += 2) {
        const std::uint8_t* s0 = bgrx + static_cast<std::ptrdiff_t>(row) * strideBytes;
        const std::uint8_t* s1 = row + 1 < dst.height ? s0 + strideBytes : s0;
        const int crow = row / 2;
        for (int col = x0; col < x1; col += 2) {
            const int c1 = col + 1 < dst.width ? col + 1 : col;
            const int b = (s0[col * 4] + s0[c1 * 4] + s1[col * 4] + s1[c1 * 4] + 2) >> 2;
            const int g = (s0[col * 4 + 1] + s0[c1 * 4 + 1] + s1[col * 4 + 1] + s1[c1 * 4 + 1] + 2) >> 2;
            const int r = (s0[col * 4 + 2] + s0[c1 * 4 + 2] + s1[col * 4 + 2] + s1[c1 * 4 + 2] + 2) >> 2;
            const int ccol = col / 2;
            if (dst.format == PixelFormat::nv12) {
                std::uint8_t* uv = dst.planes[1] + static_cast<std::ptrdiff_t>(crow) * dst.strides[1] + 2 * ccol;
                uv[0] = cbOf(r, g, b);
                uv[1] = crOf(r, g, b);
            } else {
                dst.planes[1][static_cast<std::ptrdiff_t>(crow) * dst.strides[1] + ccol] = cbOf(r, g, b);
                dst.planes[2][static_cast<std::ptrdiff_t>(crow) * dst.strides[2] + ccol] = crOf(r, g, b);
            }
        }
    }
}

void copyImage(const VideoImage& src, VideoImage& dst) {
    if (src.storage.size() == dst.storage.size() && !src.storage.empty())
        std::memcpy(dst.storage.data(), src.storage.data(), src.storage.size());
}

}  // namespace nimbrel::hostkit::media
