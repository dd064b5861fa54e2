#include "transport/video_frame_envelope.hpp"

#include <algorithm>
#include <stdexcept>

namespace nimbrel::transport {

namespace {
constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
}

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
