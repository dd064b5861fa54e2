#pragma once
// The admission decision for a client key, taken before the Noise handshake begins.
#include <cstdint>
#include <span>

#include "core/bytes.hpp"
#include "protocol/noise_session.hpp"

namespace nimbrel::protocol::PeerAuthorization {

enum class Decision : std::uint8_t { authorized, noPairedDevices, unpairedKey };

// noPairedDevices when `authorized` is empty; authorized when one key's 32 raw bytes equal
// `clientKeyBytes` (same length, same bytes); otherwise unpairedKey.
Decision decide(core::ByteSpan clientKeyBytes, std::span<const PublicKey> authorized);

}  // namespace nimbrel::protocol::PeerAuthorization
