#include "hostkit/media/color_convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace nimbrel::hostkit;
using namespace nimbrel::hostkit::media;

namespace {
std::vector<std::uint8_t> solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 4));
    for (int i = 0; i < w * h; ++i) {
        px[i * 4] = b;
        px[i * 4 + 1] = g;
        px[i * 4 + 2] = r;
        px[i * 4 + 3] = 0;
    }
    return px;
}
}  // namespace

TEST(ColorConvert, Bt709LimitedRangeReferenceColours) {
    struct Case {
        std::uint8_t r, g, b;
        int y, cb, cr;
    };
    // BT.709 limited range: white 235/128/128, black 16/128/128, red 63/102/240, green 173/42/26,
    // blue 32/240/118.
    const Case cases[] = {{255, 255, 255, 235, 128, 128},
                          {0, 0, 0, 16, 128, 128},
                          {255, 0, 0, 63, 102, 240},
                          {0, 255, 0, 173, 42, 26},
                          {0, 0, 255, 32, 240, 118}};
    for (auto format : {PixelFormat::i420, PixelFormat::nv12}) {
        for (const auto& c : cases) {
            VideoImage img;
            img.allocate(4, 4, format);
            auto px = solid(4, 4, c.r, c.g, c.b);
            convertBgrxToYuv420(px.data(), 16, img, 0, 0, 4, 4);
            const int cb = format == PixelFormat::nv12 ? img.planes[1][0] : img.planes[1][0];
            const int cr = format == PixelFormat::nv12 ? img.planes[1][1] : img.planes[2][0];
            EXPECT_NEAR(img.planes[0][5], c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
            EXPECT_NEAR(cb, c.cb, 1);
            EXPECT_NEAR(cr, c.cr, 1);
        }
    }
}

TEST(ColorConvert, RectUpdateTouchesOnlyItsEvenAlignedArea) {
    VideoImage img;
    img.allocate(8, 8, PixelFormat::i420);
    auto black = solid(8, 8, 0, 0, 0);
    convertBgrxToYuv420(black.data(), 32, img, 0, 0, 8, 8);
    auto white = solid(8, 8, 255, 255, 255);
    convertBgrxToYuv420(white.data(), 32, img, 3, 3, 1, 1);  // widened to (2,2)-(4,4)
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const bool inside = x >= 2 && x < 4 && y >= 2 && y < 4;
            EXPECT_EQ(img.planes[0][y * 8 + x], inside ? 235 : 16) << x << "," << y;
        }
}

TEST(FramePool, GivesOutAtMostItsCapacityAndTakesBuffersBack) {
    auto pool = FramePool::make(2, 16, 16, PixelFormat::i420);
    auto a = pool->acquire();
    auto b = pool->acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool->acquire(), nullptr);
    a.reset();
    EXPECT_EQ(pool->available(), 1u);
    auto c = pool->acquire();
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(c->width, 16);
    pool.reset();
    c.reset();  // an image may outlive the pool handle
}

TEST(ColorConvert, WideAndNarrowUpdatesGiveTheSameImage) {
    // Wide rows take the vector paths, two-pixel columns the scalar one, and a frame of more than
    // two megapixels is split over threads in bands of rows: all must agree exactly, or
    // dirty-rectangle updates would leave seams.
    for (auto format : {PixelFormat::i420, PixelFormat::nv12}) {
        for (auto [w, h] :
             {std::pair{37, 21}, std::pair{64, 16}, std::pair{88, 6}, std::pair{2050, 1101}}) {
            std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 4));
            std::uint32_t seed = 12345;
            for (auto& b : px) {
                seed = seed * 1103515245u + 12345u;
                b = static_cast<std::uint8_t>(seed >> 16);
            }
            VideoImage wide, narrow;
            wide.allocate(w, h, format);
            narrow.allocate(w, h, format);
            convertBgrxToYuv420(px.data(), w * 4, wide, 0, 0, w, h);
            for (int x = 0; x < w; x += 2)
                convertBgrxToYuv420(px.data(), w * 4, narrow, x, 0, 2, h);
            EXPECT_EQ(wide.storage, narrow.storage) << w << "x" << h;
        }
    }
}

TEST(ColorConvert, LargeFramesConvertedAtOnceFromSeveralThreadsStayExact) {
    // Two sessions' captures converting at the same time: one gets the helper threads, the other
    // converts alone; neither may see the other's rows.
    constexpr int w = 2050, h = 1101;
    std::vector<std::uint8_t> px[2];
    VideoImage expected[2];
    for (int k = 0; k < 2; ++k) {
        px[k].resize(static_cast<std::size_t>(w) * h * 4);
        std::uint32_t seed = 777u + static_cast<std::uint32_t>(k);
        for (auto& b : px[k]) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(seed >> 24);
        }
        expected[k].allocate(w, h, PixelFormat::nv12);
        for (int x = 0; x < w; x += 2)
            convertBgrxToYuv420(px[k].data(), w * 4, expected[k], x, 0, 2, h);
    }
    bool same[2] = {true, true};
    std::thread threads[2];
    for (int k = 0; k < 2; ++k)
        threads[k] = std::thread([&, k] {
            VideoImage img;
            img.allocate(w, h, PixelFormat::nv12);
            for (int round = 0; round < 6; ++round) {
                std::fill(img.storage.begin(), img.storage.end(), std::uint8_t{0});
                convertBgrxToYuv420(px[k].data(), w * 4, img, 0, 0, w, h);
                if (img.storage != expected[k].storage) same[k] = false;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(same[0]);
    EXPECT_TRUE(same[1]);
}
