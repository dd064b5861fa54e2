#pragma once
// One encoded video frame with what a decoder needs to start on it, in the byte form that is
// cut into slices.
#include <cstdint>
#include <optional>
#include <span>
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

// The byte form of an envelope read in order straight from the encoder's buffers, never joined
// into one: the slicer copies each slice's share once, into its datagram. Reused frame after
// frame, it allocates only when a frame brings more parameter sets than any before it.
class EnvelopeReader {
  public:
    // The referenced bytes must outlive the reads. Throws std::length_error where encode() does.
    void assign(bool isKeyframe, VideoFrameEnvelope::Codec codec, int nalLengthSize,
                std::span<const core::Bytes> parameterSets, core::ByteSpan data);
    std::size_t size() const { return size_; }
    // The next `len` bytes into `out`; zero bytes once the envelope is used up (slice padding).
    void read(std::uint8_t* out, std::size_t len);

  private:
    core::Bytes head_;  // fixed fields and every length field, in wire order
    std::vector<core::ByteSpan> parts_;
    std::size_t size_ = 0;
    std::size_t part_ = 0;
    std::size_t offset_ = 0;
};

}  // namespace nimbrel::transport
