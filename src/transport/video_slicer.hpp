#pragma once
// A video frame cut into equal slices that each fit one datagram, optionally with Reed-Solomon
// parity slices, every slice carrying the same frame header. Putting a frame back together is the
// receiver's half: client/video_reassembly.hpp.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "transport/reed_solomon.hpp"

namespace nimbrel::transport {

struct FrameHeader {
    static constexpr std::size_t size = 27;

    std::uint32_t frameID = 0;
    std::uint16_t displayID = 0;
    std::uint16_t dataSliceCount = 0;
    std::uint16_t paritySliceCount = 0;
    bool isKeyframe = false;
    std::uint64_t captureTimestamp = 0;
    std::uint32_t encodeDurationUs = 0;
    std::uint32_t frameDataLength = 0;

    core::Bytes encode() const;
    void writeTo(std::uint8_t* out) const;  // exactly 27 bytes
    static std::optional<FrameHeader> parse(core::ByteSpan bytes);
    bool operator==(const FrameHeader&) const = default;
};

struct SliceHeader {
    static constexpr std::size_t size = 7;

    std::uint32_t frameID = 0;
    std::uint16_t sliceIndex = 0;
    bool isParity = false;

    core::Bytes encode() const;
    void writeTo(std::uint8_t* out) const;  // exactly 7 bytes
    static std::optional<SliceHeader> parse(core::ByteSpan bytes);
    bool operator==(const SliceHeader&) const = default;
};

struct VideoSlice {
    FrameHeader frameHeader;
    SliceHeader sliceHeader;
    core::Bytes payload;

    core::Bytes wireBytes() const;
    // Needs both headers and at least one payload byte.
    static std::optional<VideoSlice> parse(core::ByteSpan bytes);
    bool operator==(const VideoSlice&) const = default;
};

namespace VideoSlicer {

inline constexpr std::size_t maxSlicePayload = 1134;
// k must fit its 16-bit field.
inline constexpr std::size_t maxFrameDataLength = 65535 * maxSlicePayload;

// How a frame of n bytes is cut: k data slices of s bytes each (the last one zero-padded) and m
// parity slices. Nothing for an empty frame or one longer than maxFrameDataLength.
struct Layout {
    std::size_t dataSlices = 0;   // k
    std::size_t sliceLength = 0;  // s
    int paritySlices = 0;         // m: min(parityCount, 255 - k), never negative
};
std::optional<Layout> layout(std::size_t frameDataLength, int parityCount);

// No slices for an empty frame, and none for one longer than maxFrameDataLength (its slice
// count would not fit the header).
std::vector<VideoSlice> encode(core::ByteSpan frameData, std::uint32_t frameID,
                               std::uint16_t displayID, bool isKeyframe,
                               std::uint64_t captureTimestamp, std::uint32_t encodeDurationUs,
                               int parityCount);

}  // namespace VideoSlicer

}  // namespace nimbrel::transport
