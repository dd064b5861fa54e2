#pragma once
// A video frame cut into equal slices that each fit one datagram, optionally with Reed-Solomon
// parity slices, every slice carrying the same frame header. Putting a frame back together is the
// receiver's half: client/video_reassembly.hpp.
#include <array>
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

// The frame header every slice of a frame of `frameDataLength` bytes, cut as `cut`, carries.
FrameHeader frameHeader(const Layout& cut, std::size_t frameDataLength, std::uint32_t frameID,
                        std::uint16_t displayID, bool isKeyframe, std::uint64_t captureTimestamp,
                        std::uint32_t encodeDurationUs);

// The slice header of slice `index` of the frame: data slices first, then parity slices.
inline SliceHeader sliceHeader(const FrameHeader& header, std::size_t index) {
    return SliceHeader{header.frameID, static_cast<std::uint16_t>(index),
                       index >= header.dataSliceCount};
}

// Where one slice is written: its two headers (FrameHeader::size + SliceHeader::size bytes; none
// for a caller that keeps them as values) and its payload (the layout's sliceLength bytes).
struct SliceSlot {
    std::uint8_t* headers = nullptr;
    std::uint8_t* payload = nullptr;
};

// The one slicing loop, for slices in memory (encode) and for the session's datagrams, which
// are written in place: slices [first, first + count) of the frame go to slotAt(0) ...
// slotAt(count - 1). Each data slice takes the frame's next sliceLength bytes from
// read(out, length), which zero-fills past the frame's end. Parity slices are computed over the
// data slices, so a frame with parity is written whole in one call (first 0, count k + m).
template <typename SlotAt, typename Read>
void writeSlices(const FrameHeader& header, const Layout& cut, std::size_t first, std::size_t count,
                 SlotAt&& slotAt, Read&& read) {
    const std::size_t k = cut.dataSlices;
    const std::size_t s = cut.sliceLength;
    const auto m = static_cast<std::size_t>(cut.paritySlices);
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t i = first + j;
        const SliceSlot slot = slotAt(j);
        if (slot.headers) {
            header.writeTo(slot.headers);
            sliceHeader(header, i).writeTo(slot.headers + FrameHeader::size);
        }
        if (i < k) read(slot.payload, s);
    }
    if (m == 0) return;
    // m > 0 only when k + m <= 255.
    std::array<const std::uint8_t*, 255> src;
    std::array<std::uint8_t*, 255> dst;
    for (std::size_t i = 0; i < k; ++i) src[i] = slotAt(i).payload;
    for (std::size_t j = 0; j < m; ++j) dst[j] = slotAt(k + j).payload;
    ReedSolomon(static_cast<int>(k), static_cast<int>(m)).encode(src.data(), dst.data(), s);
}

// No slices for an empty frame, and none for one longer than maxFrameDataLength (its slice
// count would not fit the header).
std::vector<VideoSlice> encode(core::ByteSpan frameData, std::uint32_t frameID,
                               std::uint16_t displayID, bool isKeyframe,
                               std::uint64_t captureTimestamp, std::uint32_t encodeDurationUs,
                               int parityCount);

}  // namespace VideoSlicer

}  // namespace nimbrel::transport
