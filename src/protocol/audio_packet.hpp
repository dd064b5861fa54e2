#pragma once
// One encoded audio packet with the 12-byte header that says when and how it plays.
#include <cstdint>
#include <optional>

#include "core/bytes.hpp"

namespace nimbrel::protocol {

struct AudioPacket {
    enum class Codec : std::uint8_t { aac = 0 };
    static std::optional<Codec> codecFromRaw(std::uint8_t raw) {
        if (raw == 0) return Codec::aac;
        return std::nullopt;
    }
    static constexpr std::size_t headerSize = 12;

    std::uint32_t timestampMs = 0;
    std::uint32_t sampleRate = 0;
    std::uint8_t channels = 0;
    Codec codec = Codec::aac;
    core::Bytes payload;

    // Throws std::length_error for a payload over 65535 bytes (the length field's limit).
    core::Bytes encode() const;
    static std::optional<AudioPacket> parse(core::ByteSpan bytes);

    bool operator==(const AudioPacket&) const = default;
};

}  // namespace nimbrel::protocol
