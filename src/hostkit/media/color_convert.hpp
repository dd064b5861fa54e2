#pragma once
// BGRX (X's 32-bit little-endian ZPixmap) to 4:2:0 YCbCr, BT.709 limited range, for any
// rectangle: dirty-only updates convert just what changed.
#include <cstdint>

#include "hostkit/captured_frame.hpp"

namespace nimbrel::hostkit::media {

// Converts the rectangle (x, y, w, h) of `bgrx` (row stride in bytes) into the same place of
// `dst`. The rectangle is widened to even coordinates and clipped to the image. A rectangle of
// more than two megapixels is shared with helper threads; the call returns once all is written.
void convertBgrxToYuv420(const std::uint8_t* bgrx, int strideBytes, VideoImage& dst, int x, int y,
                         int w, int h);

// Copies all planes of `src` into `dst` (same size and format).
void copyImage(const VideoImage& src, VideoImage& dst);

}  // namespace nimbrel::hostkit::media
