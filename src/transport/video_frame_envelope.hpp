#pragma once
// One encoded video frame with what a decoder needs to start on it, in the byte form that is
// cut into slices.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.hpp"

namespace nimbrel::transport {

struct VideoFrameEnvelope {
    enum class Codec : std::uint8_t { h264 = 1, hevc = 2 };
    static std::optional<Codec> codecFromRaw(std::uint8_t raw) {
        if (raw == 1 || raw == 2) return static_cast<Codec>(raw);
        return std::nullopt;
    }

    bool isKeyframe = false;
    Codec codec = Codec::hevc;
    int nalLengthSize = 4;
    std::vector<core::Bytes> parameterSets;
    core::Bytes data;

    // Throws std::length_error for more than 65535 parameter sets or a set or data of 4 GiB or
    // more: the length fields cannot hold them and a truncated length would corrupt the frame.
    core::Bytes encode() const;
    std::size_t encodedSize() const;
    static std::optional<VideoFrameEnvelope> parse(core::ByteSpan bytes);

    bool operator==(const VideoFrameEnvelope&) const = default;
};

}  // namespace nimbrel::transport
