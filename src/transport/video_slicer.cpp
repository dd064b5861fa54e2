#include "transport/video_slicer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace nimbrel::transport {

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
    if (b.size() < headers + 1) return std::nullopt;
    return VideoSlice{*FrameHeader::parse(b), *SliceHeader::parse(b.subspan(FrameHeader::size)),
                      core::Bytes(b.begin() + headers, b.end())};
}

namespace VideoSlicer {

std::optional<Layout> layout(std::size_t n, int parityCount) {
    if (n == 0 || n > maxFrameDataLength) return std::nullopt;
    Layout cut;
    cut.dataSlices = (n + maxSlicePayload - 1) / maxSlicePayload;
    cut.sliceLength = (n + cut.dataSlices - 1) / cut.dataSlices;
    // k <= 65535 here, so the difference cannot overflow.
    cut.paritySlices = std::max(0, std::min(parityCount, 255 - static_cast<int>(cut.dataSlices)));
    return cut;
}

std::vector<VideoSlice> encode(core::ByteSpan frameData, std::uint32_t frameID,
                               std::uint16_t displayID, bool isKeyframe,
                               std::uint64_t captureTimestamp, std::uint32_t encodeDurationUs,
                               int parityCount) {
    const std::size_t n = frameData.size();
    const auto cut = layout(n, parityCount);
    if (!cut) return {};
    const std::size_t k = cut->dataSlices;
    const std::size_t s = cut->sliceLength;
    const int m = cut->paritySlices;

    const FrameHeader header{frameID,
                             displayID,
                             static_cast<std::uint16_t>(k),
                             static_cast<std::uint16_t>(m),
                             isKeyframe,
                             captureTimestamp,
                             encodeDurationUs,
                             static_cast<std::uint32_t>(n)};
    std::vector<VideoSlice> slices(k + static_cast<std::size_t>(m));
    for (std::size_t i = 0; i < k; ++i) {
        VideoSlice& v = slices[i];
        v.frameHeader = header;
        v.sliceHeader = {frameID, static_cast<std::uint16_t>(i), false};
        const std::size_t from = i * s;
        const std::size_t to = std::min(n, from + s);
        v.payload.resize(s);  // zero padding past `to`
        std::memcpy(v.payload.data(), frameData.data() + from, to - from);
    }
    if (m > 0) {
        std::array<const std::uint8_t*, 255> src;
        std::array<std::uint8_t*, 255> dst;
        for (std::size_t i = 0; i < k; ++i) src[i] = slices[i].payload.data();
        for (int j = 0; j < m; ++j) {
            VideoSlice& v = slices[k + j];
            v.frameHeader = header;
            v.sliceHeader = {frameID, static_cast<std::uint16_t>(k + j), true};
            v.payload.resize(s);
            dst[j] = v.payload.data();
        }
        ReedSolomon(static_cast<int>(k), m).encode(src.data(), dst.data(), s);
    }
    return slices;
}

}  // namespace VideoSlicer

}  // namespace nimbrel::transport
