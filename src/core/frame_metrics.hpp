/*
 * Carries one frame's timings, sizes and path details as a plain value that starts out zeroed and
 * empty, and hands it to a sink through an awaitable call.
 */
#pragma once
// Per-frame measurements. Nothing in the host produces or consumes them yet.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

namespace nimbrel::core {

struct FrameMetrics {
    std::uint32_t frameID = 0;
    std::uint64_t captureTimestampUs = 0;
    std::uint64_t receiveTimestampUs = 0;
    std::uint32_t encodeDurationUs = 0;
    std::uint32_t decodeDurationUs = 0;
    std::uint32_t rttUs = 0;
    std::uint32_t jitterUs = 0;
    float lossRate = 0;  // fraction, 0...1
    std::int64_t frameByteCount = 0;
    std::uint16_t queueDepth = 0;
    std::uint32_t framesDropped = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::string codec;
    std::string pathType;
    bool isKeyframe = false;
};

class MetricsSink {
  public:
    virtual ~MetricsSink() = default;
    // Taken by value, so an implementation that is a coroutine keeps its own copy across
    // suspensions.
    virtual boost::asio::awaitable<void> record(FrameMetrics metrics) = 0;
};

}  // namespace nimbrel::core
