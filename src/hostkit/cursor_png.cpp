/*
 * Turns premultiplied ARGB cursor pixels into a PNG within a byte limit. encodeCursorPng()
 * converts the pixels to straight RGBA, lets smallestPng() choose between a truecolour and a
 * palette file, and halves the image until the result fits or a single pixel is left. The halving
 * works on the premultiplied pixels, so the conversion is repeated in each round. writePng()
 * drives libpng into a memory buffer and reports library errors as an empty optional.
 */
#include "hostkit/cursor_png.hpp"

#include <png.h>

#include <algorithm>
#include <map>

namespace nimbrel::hostkit {

namespace {

void appendToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// A null flush function would make libpng fall back to its default, which treats the io pointer as
// a FILE.
void noFlush(png_structp) {}

// One PNG of straight RGBA pixels; palette form when `palette` is given (indices in `indexed`).
std::optional<std::vector<std::uint8_t>> writePng(int w, int h,
                                                  const std::vector<std::uint8_t>& rgba,
                                                  const std::vector<std::uint32_t>* palette,
                                                  const std::vector<std::uint8_t>* indexed) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(h));
    std::vector<std::uint8_t> packed;
    // An error in a later libpng call jumps back to this point with a nonzero result.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::nullopt;
    }
    png_set_write_fn(png, &out, appendToVector, noFlush);
    png_set_compression_level(png, 9);
    png_set_compression_mem_level(png, 9);
    if (palette) {
        const std::size_t n = palette->size();
        // The smallest bit depth PNG allows that can index n colours: 3 colours take 2 bits, 17
        // take 8.
        const int depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
        png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), depth, PNG_COLOR_TYPE_PALETTE,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // Palette indices are labels, not intensities, so differences between neighbours seldom
        // help compression.
        png_set_filter(png, 0, PNG_FILTER_NONE);
        std::vector<png_color> plte(n);
        std::vector<png_byte> trns(n);
        bool anyTransparent = false;
        for (std::size_t i = 0; i < n; ++i) {
            // Entries hold red in the top byte down to alpha in the lowest, as smallestPng() packs
            // them.
            const std::uint32_t c = (*palette)[i];
            plte[i] = {png_byte(c >> 24), png_byte(c >> 16), png_byte(c >> 8)};
            trns[i] = png_byte(c);
            anyTransparent = anyTransparent || trns[i] != 255;
        }
        png_set_PLTE(png, info, plte.data(), int(n));
        // Without this chunk a decoder takes every entry as opaque, so an opaque image can save
        // its bytes.
        if (anyTransparent) png_set_tRNS(png, info, trns.data(), int(n), nullptr);
        // Pack the indices at the chosen depth, most significant bits first.
        const std::size_t rowBytes = (std::size_t(w) * std::size_t(depth) + 7) / 8;
        packed.assign(rowBytes * std::size_t(h), 0);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::uint8_t v = (*indexed)[std::size_t(y) * std::size_t(w) + std::size_t(x)];
                // At depth 2, pixel 5 starts at bit 10: byte 1, bit 2 within it, so its value is
                // shifted left by 8 - 2 - 2 = 4.
                const std::size_t bit = std::size_t(x) * std::size_t(depth);
                packed[std::size_t(y) * rowBytes + bit / 8] |=
                    std::uint8_t(v << (8 - depth - int(bit % 8)));
            }
            rows[std::size_t(y)] = packed.data() + std::size_t(y) * rowBytes;
        }
    } else {
        png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // Lets libpng pick a filter for each row.
        png_set_filter(png, 0, PNG_ALL_FILTERS);
        for (int y = 0; y < h; ++y)
            rows[std::size_t(y)] =
                const_cast<png_bytep>(rgba.data() + std::size_t(y) * std::size_t(w) * 4);
    }
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The smallest PNG of these straight RGBA pixels we know how to make.
std::optional<std::vector<std::uint8_t>> smallestPng(int w, int h,
                                                     const std::vector<std::uint8_t>& rgba) {
    // Made first, so it is ready as the answer when a 257th colour rules out a palette.
    auto best = writePng(w, h, rgba, nullptr, nullptr);
    std::map<std::uint32_t, std::uint8_t> colours;
    std::vector<std::uint8_t> indexed(std::size_t(w) * std::size_t(h));
    for (std::size_t i = 0; i < indexed.size(); ++i) {
        const std::uint8_t* p = rgba.data() + 4 * i;
        // Fully transparent pixels are all the same colour.
        const std::uint32_t c = p[3] == 0
                                    ? 0u
                                    : (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                          (std::uint32_t(p[2]) << 8) | p[3];
        auto it = colours.find(c);
        if (it == colours.end()) {
            if (colours.size() == 256) return best;
            // The size before the insertion is the new index, so the first colour gets 0 and the
            // 256th gets 255, which still fits the byte.
            it = colours.emplace(c, std::uint8_t(colours.size())).first;
        }
        indexed[i] = it->second;
    }
    std::vector<std::uint32_t> palette(colours.size());
    // Inverts the map, so that palette[i] is the colour the pixels refer to as i.
    for (const auto& [c, i] : colours) palette[i] = c;
    auto pal = writePng(w, h, rgba, &palette, &indexed);
    // On equal size the truecolour file wins; if one of the two failed, the other is returned.
    if (pal && (!best || pal->size() < best->size())) return pal;
    return best;
}

// Halves each side (rounding up), averaging premultiplied pixels so edges do not darken.
std::vector<std::uint32_t> halve(const std::vector<std::uint32_t>& argb, int w, int h, int& nw,
                                 int& nh) {
    // A side of 5 becomes 3, and a side of 1 stays 1.
    nw = std::max(1, (w + 1) / 2);
    nh = std::max(1, (h + 1) / 2);
    std::vector<std::uint32_t> out(std::size_t(nw) * std::size_t(nh));
    for (int y = 0; y < nh; ++y) {
        for (int x = 0; x < nw; ++x) {
            std::uint32_t sum[4] = {0, 0, 0, 0};
            int n = 0;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    const int sx = 2 * x + dx, sy = 2 * y + dy;
                    // On an odd side the last block hangs over the edge and is averaged over the
                    // pixels that exist. Its first pixel is always inside, so n is at least 1 and
                    // the division below is defined.
                    if (sx >= w || sy >= h) continue;
                    const std::uint32_t p =
                        argb[std::size_t(sy) * std::size_t(w) + std::size_t(sx)];
                    for (int k = 0; k < 4; ++k) sum[k] += (p >> (8 * k)) & 0xFF;
                    ++n;
                }
            }
            std::uint32_t v = 0;
            // Adding n / 2 rounds to nearest: a sum of 510 over 4 pixels gives 512 / 4 = 128. All
            // four channels round alike, so colour does not exceed alpha if it did not in the
            // input.
            for (int k = 0; k < 4; ++k)
                v |= ((sum[k] + std::uint32_t(n) / 2) / std::uint32_t(n)) << (8 * k);
            out[std::size_t(y) * std::size_t(nw) + std::size_t(x)] = v;
        }
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> straightRGBA(const std::vector<std::uint32_t>& argb) {
    std::vector<std::uint8_t> out(argb.size() * 4);
    for (std::size_t i = 0; i < argb.size(); ++i) {
        const std::uint32_t p = argb[i];
        const std::uint32_t a = p >> 24;
        std::uint8_t* o = out.data() + 4 * i;
        // Zero alpha holds no recoverable colour and would divide by zero below.
        if (a == 0) {
            o[0] = o[1] = o[2] = o[3] = 0;
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            // Shifts of 16, 8 and 0 take red, green and blue in turn.
            const std::uint32_t c = (p >> (16 - 8 * k)) & 0xFF;
            // Undoes the premultiplication with rounding: colour 64 at alpha 128 gives (16320 +
            // 64) / 128 = 128. The cap catches colours larger than their alpha, which would
            // otherwise overflow the byte.
            o[k] = std::uint8_t(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
        }
        o[3] = std::uint8_t(a);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> encodeCursorPng(const CursorBitmap& image,
                                                         std::size_t maxBytes) {
    // The later loops index the pixels by width and height alone, so the count must match exactly.
    if (image.width <= 0 || image.height <= 0 ||
        image.argb.size() != std::size_t(image.width) * std::size_t(image.height))
        return std::nullopt;
    int w = image.width, h = image.height;
    std::vector<std::uint32_t> argb = image.argb;
    for (;;) {
        auto png = smallestPng(w, h, straightRGBA(argb));
        if (png && png->size() <= maxBytes) return png;
        // A single pixel cannot shrink further. Any larger side gets smaller in each round, such
        // as 6, 3, 2, 1, so the loop ends.
        if (w == 1 && h == 1) return std::nullopt;
        int nw = 0, nh = 0;
        argb = halve(argb, w, h, nw, nh);
        w = nw;
        h = nh;
    }
}

}  // namespace nimbrel::hostkit
