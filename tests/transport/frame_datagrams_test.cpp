#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "client/video_reassembly.hpp"
#include "core/clock.hpp"
#include "protocol/audio_packet.hpp"
#include "protocol/packet.hpp"
#include "support/fake_datagram_connection.hpp"
#include "transport/datagram_batch.hpp"
#include "transport/udp_session.hpp"
#include "transport/video_frame_envelope.hpp"
#include "transport/video_slicer.hpp"

using namespace nimbrel;
using namespace nimbrel::transport;
using namespace std::chrono_literals;
using core::Bytes;
using protocol::Channel;

namespace {

const std::array<std::uint8_t, 32> kSendKey{3, 1, 4, 1, 5, 9, 2, 6};
const std::array<std::uint8_t, 32> kRecvKey{2, 7, 1, 8};

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return b;
}

// An io_context running on a thread of its own: the test thread is outside every strand.
struct IoThread {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~IoThread() {
        work.reset();
        io.stop();
        thread.join();
    }
    // Runs `f` on `strand` and waits for it.
    template <typename Ex, typename F>
    void runOn(const Ex& strand, F f) {
        std::promise<void> done;
        boost::asio::post(strand, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
};

struct Capture {
    std::mutex mutex;
    std::vector<Bytes> datagrams;
    UDPSession::TransmitFn fn() {
        return [this](core::ByteSpan d) {
            std::lock_guard lock(mutex);
            datagrams.emplace_back(d.begin(), d.end());
        };
    }
};

struct FrameCase {
    const char* name;
    std::size_t dataSize;
    std::vector<Bytes> parameterSets;
    bool isKeyframe;
    int parityCount;
};

// The road frames took before: the envelope encoded into one buffer, cut by the slicer, every
// slice's wire bytes sent on video.
void sendTheOldWay(UDPSession& s, const FrameCase& c, const Bytes& data, std::uint32_t frameID) {
    VideoFrameEnvelope e{c.isKeyframe, VideoFrameEnvelope::Codec::hevc, 4, c.parameterSets, data};
    for (const auto& slice : VideoSlicer::encode(e.encode(), frameID, 0x0203, c.isKeyframe,
                                                 0x1122334455667788ull, 4321, c.parityCount))
        s.send(slice.wireBytes(), Channel::video);
}

VideoFrame frameOf(const FrameCase& c, const Bytes& data, std::uint32_t frameID) {
    VideoFrame f;
    f.frameID = frameID;
    f.displayID = 0x0203;
    f.isKeyframe = c.isKeyframe;
    f.captureTimestamp = 0x1122334455667788ull;
    f.encodeDurationUs = 4321;
    f.codec = VideoFrameEnvelope::Codec::hevc;
    f.nalLengthSize = 4;
    f.parameterSets = c.parameterSets;
    f.data = data;
    f.parityCount = c.parityCount;
    return f;
}

// Every frame twice, once per road, on two sessions with the same keys and counters; then one
// audio packet on each, which must also agree (the counters moved alike). The frame path is
// called from outside the strand, as a frame source on another thread would.
TEST(FramePath, DatagramsAreByteForByteThoseOfTheSlicerRoad) {
    const std::vector<FrameCase> cases = {
        {"keyframe of 255 slices with parameter sets",
         255 * 1134 - 200,
         {pattern(24, 1), pattern(40, 2), pattern(9, 3)},
         true,
         0},
        {"keyframe with parity", 100'000, {pattern(30, 4), pattern(12, 5)}, true, 12},
        {"parity capped at 255 slices in all", 250 * 1134, {}, true, 40},
        {"frame over one batch, carried in several", 700'000, {pattern(20, 6)}, true, 0},
        {"one-slice delta frame", 700, {}, false, 0},
        {"padding in the last slice", 1135, {}, false, 3},
        {"an empty parameter set travels as its length", 5000, {Bytes{}, pattern(8, 7)}, true, 0},
    };
    const protocol::AudioPacket audio{1000, 48000, 2, protocol::AudioPacket::Codec::aac, {7, 8, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoThread io;
        Capture oldWire, newWire;
        auto oldRoad = UDPSession::create(io.io.get_executor(), core::Clock::system(), 0xA1B2C3D4,
                                          kSendKey, kRecvKey, 77, oldWire.fn());
        auto newRoad = UDPSession::create(io.io.get_executor(), core::Clock::system(), 0xA1B2C3D4,
                                          kSendKey, kRecvKey, 77, newWire.fn());
        const Bytes first = pattern(c.dataSize, 11);
        const Bytes second = pattern(c.dataSize / 3 + 1, 12);
        io.runOn(oldRoad->executor(), [&] {
            sendTheOldWay(*oldRoad, c, first, 41);
            sendTheOldWay(*oldRoad, c, second, 42);
            oldRoad->send(audio.encode(), Channel::audio);
        });
        EXPECT_EQ(newRoad->sendVideoFrame(frameOf(c, first, 41)), FrameSendResult::sent);
        EXPECT_EQ(newRoad->sendVideoFrame(frameOf(c, second, 42)), FrameSendResult::sent);
        io.runOn(newRoad->executor(), [&] { newRoad->send(audio.encode(), Channel::audio); });

        ASSERT_GT(oldWire.datagrams.size(), 2u);
        ASSERT_EQ(newWire.datagrams.size(), oldWire.datagrams.size());
        for (std::size_t i = 0; i < oldWire.datagrams.size(); ++i)
            ASSERT_EQ(newWire.datagrams[i], oldWire.datagrams[i]) << "datagram " << i;
    }
}

// The audio datagram's plaintext is the packet's documented layout.
TEST(FramePath, AudioDatagramCarriesTheKnownPacketBytes) {
    IoThread io;
    Capture wire;
    auto s = UDPSession::create(io.io.get_executor(), core::Clock::system(), 5, kSendKey, kRecvKey,
                                0, wire.fn());
    const protocol::AudioPacket p{
        1000, 48000, 2, protocol::AudioPacket::Codec::aac, {0xAA, 0xBB, 0xCC}};
    io.runOn(s->executor(), [&] { s->send(p.encode(), Channel::audio); });
    ASSERT_EQ(wire.datagrams.size(), 1u);
    const auto opened = protocol::Packet::open(wire.datagrams[0], kSendKey);
    EXPECT_EQ(opened.header.channel, Channel::audio);
    const Bytes expected{0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0xBB, 0x80,
                         0x02, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(opened.plaintext, expected);
}

// A frame reaches a connection as whole batches, the largest the buffer pool holds.
TEST(FramePath, ConnectionGetsTheFrameAsBatches) {
    struct BatchCounter : testsupport::FakeDatagramConnection {
        using FakeDatagramConnection::FakeDatagramConnection;
        std::vector<std::size_t> batches;
        void sendBatch(std::span<const core::ByteSpan> datagrams) override {
            batches.push_back(datagrams.size());
            DatagramConnection::sendBatch(datagrams);
        }
    };
    IoThread io;
    auto conn = std::make_shared<BatchCounter>(io.io.get_executor());
    auto s = UDPSession::create(io.io.get_executor(), core::Clock::system(), conn, 9, kSendKey,
                                kRecvKey, 0);
    const Bytes data = pattern(300 * 1134, 3);  // with the envelope's header: 301 slices
    FrameCase c{"", 0, {}, true, 0};
    EXPECT_EQ(s->sendVideoFrame(frameOf(c, data, 1)), FrameSendResult::sent);
    io.runOn(s->executor(), [] {});
    EXPECT_EQ(conn->batches, (std::vector<std::size_t>{255, 46}));
    const auto sent = conn->takeSent();
    ASSERT_EQ(sent.size(), 301u);
    // Reassembled at the other end, the frame is the envelope of the data sent.
    std::vector<VideoSlice> slices;
    for (const auto& d : sent)
        slices.push_back(*VideoSlice::parse(protocol::Packet::open(d, kSendKey).plaintext));
    const auto envelope = VideoFrameEnvelope::parse(*VideoSlicer::reassemble(slices));
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->data, data);
}

TEST(FramePath, RefusesWhatItCannotCarry) {
    IoThread io;
    std::atomic<std::size_t> datagrams{0};
    auto s = UDPSession::create(io.io.get_executor(), core::Clock::system(), 5, kSendKey, kRecvKey,
                                0, [&](core::ByteSpan) { ++datagrams; });
    FrameCase c{"", 0, {}, false, 0};
    // One byte over the slice count's limit once the envelope's 9 header bytes are added.
    const Bytes tooLarge(VideoSlicer::maxFrameDataLength - 8);
    EXPECT_EQ(s->sendVideoFrame(frameOf(c, tooLarge, 1)), FrameSendResult::tooLarge);
    const Bytes fits(VideoSlicer::maxFrameDataLength - 9);
    EXPECT_EQ(s->sendVideoFrame(frameOf(c, fits, 2)), FrameSendResult::sent);
    EXPECT_EQ(datagrams.load(), 65535u);
    s->close();
    const Bytes small(100);
    EXPECT_EQ(s->sendVideoFrame(frameOf(c, small, 3)), FrameSendResult::closed);
    EXPECT_EQ(datagrams.load(), 65535u);
}

// Callers on many threads at once: one frame is handed over at a time, none is lost or mixed.
TEST(FramePath, ManyCallersAtOnceEachGetTheirFrameSent) {
    IoThread io;
    Capture wire;
    auto s = UDPSession::create(io.io.get_executor(), core::Clock::system(), 5, kSendKey, kRecvKey,
                                0, wire.fn());
    constexpr int kThreads = 8, kFrames = 50;
    const Bytes data = pattern(5000, 9);  // 5 slices each
    std::atomic<int> sent{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            FrameCase c{"", 0, {}, false, 0};
            for (int i = 0; i < kFrames; ++i)
                if (s->sendVideoFrame(frameOf(c, data, static_cast<std::uint32_t>(t * 1000 + i))) ==
                    FrameSendResult::sent)
                    ++sent;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(sent.load(), kThreads * kFrames);
    ASSERT_EQ(wire.datagrams.size(), static_cast<std::size_t>(kThreads * kFrames * 5));
    // The five slices of each frame stand together, in order.
    for (std::size_t i = 0; i < wire.datagrams.size(); i += 5) {
        const auto head =
            VideoSlice::parse(protocol::Packet::open(wire.datagrams[i], kSendKey).plaintext);
        for (std::size_t j = 0; j < 5; ++j) {
            const auto v = VideoSlice::parse(
                protocol::Packet::open(wire.datagrams[i + j], kSendKey).plaintext);
            EXPECT_EQ(v->frameHeader.frameID, head->frameHeader.frameID);
            EXPECT_EQ(v->sliceHeader.sliceIndex, j);
        }
    }
}

// A strand that never runs does not hold its caller: the frame is withdrawn after the time-out.
TEST(FramePath, CallerOutsideAStalledStrandTimesOut) {
    boost::asio::io_context idle;  // never run
    Capture wire;
    auto s = UDPSession::create(idle.get_executor(), core::Clock::system(), 5, kSendKey, kRecvKey,
                                0, wire.fn());
    FrameCase c{"", 0, {}, false, 0};
    const Bytes data(100);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s->sendVideoFrame(frameOf(c, data, 1)), FrameSendResult::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(wire.datagrams.empty());
}

// sendmmsg as the batch sender sees it: partial sends go on where the kernel stopped, a full
// socket stops the run for the caller to queue the rest, a refusal is retried once and then
// counted as a drop.
TEST(DatagramBatch, PartialSendsFullSocketsAndRefusals) {
    struct Step {
        int result;  // what the call returns: datagrams taken, or -1
        int error;   // errno when -1
    };
    struct Case {
        const char* name;
        std::size_t count;
        std::vector<Step> script;  // calls after the script take everything offered
        std::size_t sent, dropped, next;
        bool wouldBlock;
        std::vector<std::size_t> firsts;  // the first datagram of each call
    };
    const std::vector<Case> cases = {
        {"all at once in chunks", 150, {}, 150, 0, 150, false, {0, 64, 128}},
        {"partial send goes on", 10, {{3, 0}, {4, 0}}, 10, 0, 10, false, {0, 3, 7}},
        {"full socket stops the run", 10, {{6, 0}, {-1, EAGAIN}}, 6, 0, 6, true, {0, 6}},
        {"no buffer space counts as full", 4, {{-1, ENOBUFS}}, 0, 0, 0, true, {0}},
        {"nothing taken counts as full", 4, {{0, 0}}, 0, 0, 0, true, {0}},
        {"interrupted call is repeated", 5, {{-1, EINTR}}, 5, 0, 5, false, {0, 0}},
        {"refused once, then sent", 5, {{2, 0}, {-1, ECONNREFUSED}}, 5, 0, 5, false, {0, 2, 2}},
        {"refused twice: that one dropped",
         5,
         {{2, 0}, {-1, ECONNREFUSED}, {-1, ECONNREFUSED}},
         4,
         1,
         5,
         false,
         {0, 2, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t call = 0;
        std::vector<std::size_t> firsts;
        const auto out = sendBatched(c.count, 64, [&](std::size_t first, std::size_t n) -> int {
            firsts.push_back(first);
            EXPECT_LE(first + n, c.count);
            if (call < c.script.size()) {
                const Step st = c.script[call++];
                if (st.result < 0) errno = st.error;
                return st.result;
            }
            return static_cast<int>(n);
        });
        EXPECT_EQ(out.sent, c.sent);
        EXPECT_EQ(out.dropped, c.dropped);
        EXPECT_EQ(out.next, c.next);
        EXPECT_EQ(out.wouldBlock, c.wouldBlock);
        EXPECT_EQ(firsts, c.firsts);
    }
}

}  // namespace
