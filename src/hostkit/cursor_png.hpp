#pragma once
// Cursor images: premultiplied ARGB as X hands them out, turned into a PNG small enough for one
// control message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace nimbrel::hostkit {

struct CursorBitmap {
    int width = 0;
    int height = 0;
    int hotspotX = 0;
    int hotspotY = 0;
    std::uint64_t serial = 0;         // identity of the image: a new image has a new serial
    std::vector<std::uint32_t> argb;  // premultiplied, row-major, width * height
};

// Straight-alpha RGBA bytes of premultiplied ARGB pixels.
std::vector<std::uint8_t> straightRGBA(const std::vector<std::uint32_t>& argb);

// A PNG of the image no larger than `maxBytes`: best compression, a palette when at most 256
// colours occur, and the image halved (averaging) until it fits. Nothing for an empty image.
std::optional<std::vector<std::uint8_t>> encodeCursorPng(const CursorBitmap& image,
                                                         std::size_t maxBytes);

}  // namespace nimbrel::hostkit
