/*
 * Converts an audio packet to and from a big-endian header followed by its payload. Timestamp,
 * sample rate, channels, codec and payload length sit at offsets 0, 4, 8, 9 and 10. A 300-byte
 * payload stores 01 2C as its length and makes 312 bytes in total.
 */
#include "protocol/audio_packet.hpp"

#include <algorithm>
#include <stdexcept>

namespace nimbrel::protocol {

core::Bytes AudioPacket::encode() const {
    if (payload.size() > 0xFFFF) throw std::length_error("audio payload too long");
    core::Bytes out(headerSize + payload.size());
    core::storeBE32(out.data(), timestampMs);
    core::storeBE32(out.data() + 4, sampleRate);
    out[8] = channels;
    out[9] = static_cast<std::uint8_t>(codec);
    core::storeBE16(out.data() + 10, static_cast<std::uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + headerSize);
    return out;
}

std::optional<AudioPacket> AudioPacket::parse(core::ByteSpan bytes) {
    if (bytes.size() < headerSize) return std::nullopt;
    auto codec = codecFromRaw(bytes[9]);
    if (!codec) return std::nullopt;
    const std::size_t len = core::loadBE16(bytes.data() + 10);
    // The claimed length is checked before the payload is copied. Bytes beyond it are ignored, so
    // parse accepts a longer buffer.
    if (bytes.size() < headerSize + len) return std::nullopt;
    AudioPacket p;
    p.timestampMs = core::loadBE32(bytes.data());
    p.sampleRate = core::loadBE32(bytes.data() + 4);
    p.channels = bytes[8];
    p.codec = *codec;
    p.payload.assign(bytes.begin() + headerSize, bytes.begin() + headerSize + len);
    return p;
}

}  // namespace nimbrel::protocol
