/*
 * Cuts a frame into equal slices and converts slices and their headers to and from big-endian wire
 * bytes. encode() asks layout() for the cut, builds one frame header shared by all slices, then
 * lets writeSlices fill the payloads and compute parity. On the wire a slice is the 27-byte frame
 * header, the 7-byte slice header and the payload, at most 1168 bytes with a payload of
 * maxSlicePayload.
 */
#include "transport/video_slicer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace nimbrel::transport {

// Fields are packed without padding, so the 64-bit timestamp starts at offset 11 and the last
// field ends at 27. parse() must mirror these offsets.
void FrameHeader::writeTo(std::uint8_t* p) const {
    core::storeBE32(p, frameID);
    core::storeBE16(p + 4, displayID);
    core::storeBE16(p + 6, dataSliceCount);
    core::storeBE16(p + 8, paritySliceCount);
    p[10] = isKeyframe ? 1 : 0;
    core::storeBE64(p + 11, captureTimestamp);
    core::storeBE32(p + 19, encodeDurationUs);
    core::storeBE32(p + 23, frameDataLength);
}

core::Bytes FrameHeader::encode() const {
    core::Bytes out(size);
    writeTo(out.data());
    return out;
}

std::optional<FrameHeader> FrameHeader::parse(core::ByteSpan b) {
    if (b.size() < size) return std::nullopt;
    FrameHeader h;
    h.frameID = core::loadBE32(b.data());
    h.displayID = core::loadBE16(b.data() + 4);
    h.dataSliceCount = core::loadBE16(b.data() + 6);
    h.paritySliceCount = core::loadBE16(b.data() + 8);
    h.isKeyframe = b[10] != 0;
    h.captureTimestamp = core::loadBE64(b.data() + 11);
    h.encodeDurationUs = core::loadBE32(b.data() + 19);
    h.frameDataLength = core::loadBE32(b.data() + 23);
    return h;
}

void SliceHeader::writeTo(std::uint8_t* p) const {
    core::storeBE32(p, frameID);
    core::storeBE16(p + 4, sliceIndex);
    p[6] = isParity ? 1 : 0;
}

core::Bytes SliceHeader::encode() const {
    core::Bytes out(size);
    writeTo(out.data());
    return out;
}

std::optional<SliceHeader> SliceHeader::parse(core::ByteSpan b) {
    if (b.size() < size) return std::nullopt;
    return SliceHeader{core::loadBE32(b.data()), core::loadBE16(b.data() + 4), b[6] != 0};
}

core::Bytes VideoSlice::wireBytes() const {
    core::Bytes out(FrameHeader::size + SliceHeader::size + payload.size());
    frameHeader.writeTo(out.data());
    sliceHeader.writeTo(out.data() + FrameHeader::size);
    std::copy(payload.begin(), payload.end(), out.begin() + FrameHeader::size + SliceHeader::size);
    return out;
}

std::optional<VideoSlice> VideoSlice::parse(core::ByteSpan b) {
    constexpr std::size_t headers = FrameHeader::size + SliceHeader::size;
    // A slice without payload is rejected. The check also covers both header sizes, so the two
    // parses below cannot come back empty.
    if (b.size() < headers + 1) return std::nullopt;
    return VideoSlice{*FrameHeader::parse(b), *SliceHeader::parse(b.subspan(FrameHeader::size)),
                      core::Bytes(b.begin() + headers, b.end())};
}

namespace VideoSlicer {

// Rounds up twice: 2500 bytes need (2500 + 1133) / 1134 = 3 slices of (2500 + 2) / 3 = 834 bytes,
// which leaves two bytes of padding. With parityCount 4, k = 254 leaves room for 1 parity slice
// and k = 300 for none.
std::optional<Layout> layout(std::size_t n, int parityCount) {
    if (n == 0 || n > maxFrameDataLength) return std::nullopt;
    Layout cut;
    cut.dataSlices = (n + maxSlicePayload - 1) / maxSlicePayload;
    cut.sliceLength = (n + cut.dataSlices - 1) / cut.dataSlices;
    // k <= 65535 here, so the difference cannot overflow.
    cut.paritySlices = std::max(0, std::min(parityCount, 255 - static_cast<int>(cut.dataSlices)));
    return cut;
}

// The narrowing casts rely on cut and frameDataLength having passed layout(), which keeps k within
// 65535 and the length within 32 bits.
FrameHeader frameHeader(const Layout& cut, std::size_t frameDataLength, std::uint32_t frameID,
                        std::uint16_t displayID, bool isKeyframe, std::uint64_t captureTimestamp,
                        std::uint32_t encodeDurationUs) {
    return FrameHeader{frameID,
                       displayID,
                       static_cast<std::uint16_t>(cut.dataSlices),
                       static_cast<std::uint16_t>(cut.paritySlices),
                       isKeyframe,
                       captureTimestamp,
                       encodeDurationUs,
                       static_cast<std::uint32_t>(frameDataLength)};
}

std::vector<VideoSlice> encode(core::ByteSpan frameData, std::uint32_t frameID,
                               std::uint16_t displayID, bool isKeyframe,
                               std::uint64_t captureTimestamp, std::uint32_t encodeDurationUs,
                               int parityCount) {
    const std::size_t n = frameData.size();
    const auto cut = layout(n, parityCount);
    if (!cut) return {};
    const FrameHeader header =
        frameHeader(*cut, n, frameID, displayID, isKeyframe, captureTimestamp, encodeDurationUs);
    const std::size_t total = cut->dataSlices + static_cast<std::size_t>(cut->paritySlices);
    std::vector<VideoSlice> slices(total);
    // Payloads get their final size before writeSlices runs, because it writes through raw
    // pointers and asks for the same slots again when it computes parity.
    for (std::size_t j = 0; j < total; ++j) {
        slices[j].frameHeader = header;
        slices[j].sliceHeader = sliceHeader(header, j);
        slices[j].payload.resize(cut->sliceLength);
    }
    std::size_t at = 0;
    writeSlices(
        header, *cut, 0, total,
        [&](std::size_t j) {
            // Null headers make writeSlices skip them, as they are already stored as values.
            return SliceSlot{nullptr, slices[j].payload.data()};
        },
        [&](std::uint8_t* out, std::size_t length) {
            // at carries over between calls, which works because data slices are read in ascending
            // order. For 2500 bytes the third call copies 832 and zeroes 2.
            const std::size_t take = std::min(length, n - at);
            std::memcpy(out, frameData.data() + at, take);
            std::memset(out + take, 0, length - take);
            at += take;
        });
    return slices;
}

}  // namespace VideoSlicer

}  // namespace nimbrel::transport
