#pragma once
// The audio datagram's framing lives with the other wire formats in the protocol library; the
// transport keeps its name for the code that receives and parses audio.
#include "protocol/audio_packet.hpp"

namespace nimbrel::transport {
using protocol::AudioPacket;
}  // namespace nimbrel::transport
