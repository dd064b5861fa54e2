// Cursor tracker on virtual time with a scripted cursor, and the cursor PNG encoder.
#include "hostkit/cursor_tracker.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <boost/asio/io_context.hpp>
#include <random>

#include "protocol/binary_coder.hpp"
#include "support/io_pump.hpp"

using nimbrel::testsupport::pollReady;

using namespace nimbrel;
using namespace nimbrel::hostkit;
using namespace std::chrono_literals;
using protocol::ControlMessage;

namespace {

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    int colorType = -1;
};

Decoded decodePng(const std::vector<std::uint8_t>& bytes) {
    Decoded d;
    if (bytes.size() > 25) d.colorType = bytes[25];  // IHDR colour type
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return d;
    img.format = PNG_FORMAT_RGBA;
    d.width = int(img.width);
    d.height = int(img.height);
    d.rgba.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) d.rgba.clear();
    return d;
}

std::uint32_t premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    auto pm = [a](std::uint8_t c) { return std::uint32_t((c * a + 127) / 255); };
    return (std::uint32_t(a) << 24) | (pm(r) << 16) | (pm(g) << 8) | pm(b);
}

CursorBitmap arrow(std::uint64_t serial, int size = 16) {
    CursorBitmap b{size, size, 1, 2, serial, {}};
    b.argb.resize(std::size_t(size * size));
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            b.argb[std::size_t(y * size + x)] =
                x <= y ? (x == y ? premultiplied(255, 255, 255, 255) : 0xFF000000u) : 0;
    return b;
}

CursorBitmap noise(int w, int h, std::uint64_t serial) {
    std::mt19937 rng(7);
    CursorBitmap b{w, h, 0, 0, serial, {}};
    for (int i = 0; i < w * h; ++i)
        b.argb.push_back(premultiplied(std::uint8_t(rng()), std::uint8_t(rng()),
                                       std::uint8_t(rng()), std::uint8_t(rng() | 1)));
    return b;
}

struct ScriptedCursor : CursorSource {
    std::uint64_t serial = 1;
    std::optional<CursorBitmap> bitmap = arrow(1);
    std::optional<Point> pointer = Point{0, 0};
    int imageCalls = 0;
    std::uint64_t currentSerial() override { return serial; }
    std::optional<CursorBitmap> image() override {
        ++imageCalls;
        return bitmap;
    }
    std::optional<Point> pointerLocation() override { return pointer; }
};

struct TrackerTest : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    std::shared_ptr<ScriptedCursor> cursor = std::make_shared<ScriptedCursor>();
    std::shared_ptr<CursorTracker> tracker = CursorTracker::make(io.get_executor(), cursor, clock);
    std::vector<ControlMessage> sent;

    TrackerTest() {
        clock->attach(io);
        tracker->onMessage = [this](ControlMessage m) { sent.push_back(std::move(m)); };
    }
    ~TrackerTest() override {
        tracker->stop();
        run();
    }
    void run() { pollReady(io); }
    void tick() { clock->advance(CursorTracker::kInterval); }
    std::vector<ControlMessage> take() { return std::exchange(sent, {}); }
};

}  // namespace

TEST_F(TrackerTest, FirstTickReportsImageAndPosition) {
    cursor->pointer = Point{100, 50};
    tracker->start(2, {0, 0, 400, 200});
    run();
    auto msgs = take();
    ASSERT_EQ(msgs.size(), 2u);
    auto* img = msgs[0].as<ControlMessage::cursorImage>();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->image.width, 16);
    EXPECT_EQ(img->image.hotspotX, 1);
    EXPECT_EQ(img->image.hotspotY, 2);
    const auto png = decodePng(img->image.pngData);
    EXPECT_EQ(png.width, 16);
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_PALETTE) << "three colours fit a palette";
    EXPECT_EQ(msgs[1], ControlMessage(ControlMessage::cursorPosition{0.25f, 0.25f, 2}));
    tick();
    tick();
    EXPECT_TRUE(sent.empty()) << "nothing changed";
}

TEST_F(TrackerTest, PositionIsNormalisedToTheFrameFromItsTopLeft) {
    struct Case {
        Rect frame;
        Point at;
        float x, y;
    } cases[] = {
        {{100, 50, 400, 200}, {100, 50}, 0, 0},
        {{100, 50, 400, 200}, {500, 250}, 1, 1},
        {{100, 50, 400, 200}, {300, 100}, 0.5f, 0.25f},
        {{100, 50, 400, 200}, {900, 100}, 1, 0.25f},  // on a display to the right
        {{100, 50, 400, 200}, {0, 1000}, 0, 1},
        {{100, 50, 0, 200}, {300, 100}, 0, 0},  // empty frame
    };
    for (const auto& c : cases) {
        cursor->pointer = c.at;
        tracker->stop();
        tracker->start(7, c.frame);
        run();
        auto msgs = take();
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back(), ControlMessage(ControlMessage::cursorPosition{c.x, c.y, 7}))
            << c.at.x << "," << c.at.y;
    }
}

TEST_F(TrackerTest, TinyMovesAreNotReportedAndLargerOnesAre) {
    cursor->pointer = Point{500'000, 10};
    tracker->start(1, {0, 0, 1'000'000, 1'000'000});
    run();
    take();
    cursor->pointer = Point{500'010, 10};  // 1e-5 of the frame
    tick();
    EXPECT_TRUE(sent.empty());
    cursor->pointer = Point{500'050, 10};
    tick();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], ControlMessage(ControlMessage::cursorPosition{0.50005f, 0.00001f, 1}));
}

TEST_F(TrackerTest, ImageIdentityNotPixelsDecidesAndRestartReportsAgain) {
    tracker->start(1, {0, 0, 100, 100});
    run();
    take();
    cursor->bitmap = noise(16, 16, 1);  // same serial, other pixels
    tick();
    EXPECT_TRUE(sent.empty());
    cursor->serial = 2;
    cursor->bitmap = arrow(2, 24);
    tick();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].as<ControlMessage::cursorImage>()->image.width, 24);
    take();
    tracker->stop();
    tracker->start(1, {0, 0, 100, 100});
    run();
    EXPECT_EQ(take().size(), 2u);
    tracker->stop();
    run();
    cursor->serial = 3;
    cursor->pointer = Point{50, 50};
    for (int i = 0; i < 10; ++i) tick();
    EXPECT_TRUE(sent.empty()) << "stopped";
}

TEST_F(TrackerTest, ImageThatCannotBeConvertedIsNotRetried) {
    cursor->bitmap = CursorBitmap{0, 0, 0, 0, 1, {}};
    tracker->start(1, {0, 0, 100, 100});
    run();
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(cursor->imageCalls, 1);
    EXPECT_EQ(take().size(), 1u) << "position only";
    cursor->serial = 5;
    cursor->bitmap = CursorBitmap{70000, 1, 0, 0, 5, std::vector<std::uint32_t>(70000)};
    tick();
    EXPECT_TRUE(sent.empty()) << "a size beyond 16 bits is skipped";
}

TEST(CursorPng, EveryImageFitsOneControlMessage) {
    for (auto [w, h] :
         {std::pair{16, 16}, std::pair{32, 32}, std::pair{64, 64}, std::pair{256, 3}}) {
        SCOPED_TRACE(w);
        const auto img = noise(w, h, 1);
        auto png = encodeCursorPng(img, CursorTracker::kMaxPngBytes);
        ASSERT_TRUE(png);
        EXPECT_LE(png->size(), CursorTracker::kMaxPngBytes);
        const auto d = decodePng(*png);
        ASSERT_GT(d.width, 0);
        EXPECT_LE(d.width, w);
        EXPECT_GE(d.width * 8, w) << "halved no more than needed";
        protocol::CursorImage ci{std::uint16_t(w), std::uint16_t(h), 0, 0, *png};
        EXPECT_LE(
            protocol::BinaryEncoder::encode(ControlMessage(ControlMessage::cursorImage{ci})).size(),
            1168u);
    }
}

TEST(CursorPng, PixelsSurviveAsStraightAlpha) {
    CursorBitmap b{2,
                   2,
                   0,
                   0,
                   1,
                   {premultiplied(255, 0, 0, 255), premultiplied(0, 255, 255, 128), 0x00000000u,
                    premultiplied(255, 255, 0, 64)}};
    auto png = encodeCursorPng(b, 10'000);
    ASSERT_TRUE(png);
    const auto d = decodePng(*png);
    ASSERT_EQ(d.rgba.size(), 16u);
    const std::vector<std::uint8_t> want{255, 0, 0, 255, 0,   255, 255, 128,
                                         0,   0, 0, 0,   255, 255, 0,   64};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(d.rgba[i], want[i], 2) << i;
    EXPECT_FALSE(encodeCursorPng(CursorBitmap{}, 1000));
}
