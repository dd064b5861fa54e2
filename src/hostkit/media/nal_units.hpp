#pragma once
// NAL unit handling between the encoder's Annex B output and the length-prefixed form that the
// video envelope carries.
#include <cstdint>
#include <span>
#include <vector>

#include "hostkit/encode_session.hpp"

namespace nimbrel::hostkit::media {

// The NAL units of an Annex B stream, without their start codes.
std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> stream);

int nalType(VideoCodec codec, std::span<const std::uint8_t> nal);
bool isParameterSet(VideoCodec codec, std::span<const std::uint8_t> nal);

// Parameter sets of an encoder's global header in the order VPS, SPS, PPS (HEVC) or SPS, PPS.
std::vector<std::vector<std::uint8_t>> parameterSetsFromExtradata(
    VideoCodec codec, std::span<const std::uint8_t> extradata);

// An access unit as 4-byte big-endian length-prefixed NAL units, without access-unit delimiters,
// encoder-information SEI or in-band parameter sets (they travel separately).
std::vector<std::uint8_t> toLengthPrefixed(VideoCodec codec, std::span<const std::uint8_t> annexB);

// Back to Annex B: parameter sets first, then every length-prefixed NAL unit. Empty when a length
// runs past the end.
std::vector<std::uint8_t> toAnnexB(const std::vector<std::vector<std::uint8_t>>& parameterSets,
                                   std::span<const std::uint8_t> lengthPrefixed);

}  // namespace nimbrel::hostkit::media
