/*
 * Turns a video frame and its parameter sets into one big-endian byte sequence and back. The form
 * is five fixed bytes (keyframe flag, codec, NAL length size, 16-bit set count), then the sets and
 * last the frame data, each behind a 32-bit length. encode() joins it in one buffer,
 * EnvelopeReader yields the same bytes piece by piece, and parse() reads them back, so a format
 * change must touch all three.
 */
#include "transport/video_frame_envelope.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nimbrel::transport {

namespace {
constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
}

// Sets of 20 and 6 bytes with 1000 bytes of data give 5 + 4 + 1000 + 24 + 10 = 1043.
std::size_t VideoFrameEnvelope::encodedSize() const {
    std::size_t n = 5 + 4 + data.size();
    for (const auto& s : parameterSets) n += 4 + s.size();
    return n;
}

core::Bytes VideoFrameEnvelope::encode() const {
    if (parameterSets.size() > 0xFFFF) throw std::length_error("too many parameter sets");
    if (data.size() > kMax32) throw std::length_error("frame data too long");
    for (const auto& s : parameterSets)
        if (s.size() > kMax32) throw std::length_error("parameter set too long");
    core::Bytes out(encodedSize());
    std::uint8_t* p = out.data();
    p[0] = isKeyframe ? 1 : 0;
    p[1] = static_cast<std::uint8_t>(codec);
    // The field is one byte on the wire: 300 is stored as 255 and -1 as 0.
    p[2] = static_cast<std::uint8_t>(std::clamp(nalLengthSize, 0, 255));
    core::storeBE16(p + 3, static_cast<std::uint16_t>(parameterSets.size()));
    p += 5;
    for (const auto& s : parameterSets) {
        core::storeBE32(p, static_cast<std::uint32_t>(s.size()));
        std::copy(s.begin(), s.end(), p + 4);
        p += 4 + s.size();
    }
    core::storeBE32(p, static_cast<std::uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), p + 4);
    return out;
}

// Writes the fixed and length fields into head_ and lists spans over them and the caller's buffers
// in wire order; two sets give a 17-byte head_ and 7 parts. The checks come first, so a
// length_error leaves the previous frame's state untouched.
void EnvelopeReader::assign(bool isKeyframe, VideoFrameEnvelope::Codec codec, int nalLengthSize,
                            std::span<const core::Bytes> parameterSets, core::ByteSpan data) {
    if (parameterSets.size() > 0xFFFF) throw std::length_error("too many parameter sets");
    if (data.size() > kMax32) throw std::length_error("frame data too long");
    for (const auto& s : parameterSets)
        if (s.size() > kMax32) throw std::length_error("parameter set too long");
    // Sized before any part points into it.
    head_.resize(5 + 4 * parameterSets.size() + 4);
    parts_.clear();
    std::uint8_t* p = head_.data();
    p[0] = isKeyframe ? 1 : 0;
    p[1] = static_cast<std::uint8_t>(codec);
    p[2] = static_cast<std::uint8_t>(std::clamp(nalLengthSize, 0, 255));
    core::storeBE16(p + 3, static_cast<std::uint16_t>(parameterSets.size()));
    parts_.push_back(core::ByteSpan(p, 5));
    p += 5;
    size_ = 5;
    for (const auto& s : parameterSets) {
        core::storeBE32(p, static_cast<std::uint32_t>(s.size()));
        parts_.push_back(core::ByteSpan(p, 4));
        parts_.push_back(core::ByteSpan(s));
        p += 4;
        size_ += 4 + s.size();
    }
    core::storeBE32(p, static_cast<std::uint32_t>(data.size()));
    parts_.push_back(core::ByteSpan(p, 4));
    parts_.push_back(data);
    size_ += 4 + data.size();
    part_ = 0;
    offset_ = 0;
}

// With parts of 5, 4 and 20 bytes, a first read of 7 takes 5 + 2 and stops at part_ 1, offset_ 2,
// where the next read goes on.
void EnvelopeReader::read(std::uint8_t* out, std::size_t len) {
    while (len > 0 && part_ < parts_.size()) {
        const core::ByteSpan part = parts_[part_];
        const std::size_t take = std::min(len, part.size() - offset_);
        // An empty part may have a null data pointer, so the copy is skipped and the loop moves to
        // the next part.
        if (take > 0) std::memcpy(out, part.data() + offset_, take);
        out += take;
        len -= take;
        offset_ += take;
        if (offset_ == part.size()) {
            ++part_;
            offset_ = 0;
        }
    }
    if (len > 0) std::memset(out, 0, len);
}

std::optional<VideoFrameEnvelope> VideoFrameEnvelope::parse(core::ByteSpan bytes) {
    if (bytes.size() < 5) return std::nullopt;
    auto codec = codecFromRaw(bytes[1]);
    if (!codec) return std::nullopt;
    VideoFrameEnvelope e;
    e.isKeyframe = bytes[0] != 0;
    e.codec = *codec;
    e.nalLengthSize = bytes[2];
    const std::uint16_t count = core::loadBE16(bytes.data() + 3);
    std::size_t off = 5;
    auto take = [&](core::Bytes& out) {
        // off never passes bytes.size(), so this subtraction cannot wrap, and comparing the
        // remainder with len avoids computing an end beyond the buffer.
        if (bytes.size() - off < 4) return false;
        const std::uint32_t len = core::loadBE32(bytes.data() + off);
        off += 4;
        if (bytes.size() - off < len) return false;
        out.assign(bytes.begin() + off, bytes.begin() + off + len);
        off += len;
        return true;
    };
    e.parameterSets.resize(count);
    for (auto& s : e.parameterSets)
        if (!take(s)) return std::nullopt;
    if (!take(e.data)) return std::nullopt;
    return e;
}

}  // namespace nimbrel::transport
