#pragma once
// The steps the LAN handshake and the WAN paths take alike: a bounded wait for the peer's next
// handshake datagram, the paired clients' keys read afresh, and the session identifier draw.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "protocol/noise_session.hpp"
#include "transport/datagram_connection.hpp"

namespace nimbrel::transport {

// The next datagram of the flow, or nothing at its end, on an error or after `limit`.
boost::asio::awaitable<std::optional<core::Bytes>> receiveWithin(DatagramConnection& connection,
                                                                 core::Clock& clock,
                                                                 core::Duration limit);

// The paired clients' keys as the key folder holds them now; an unreadable store counts as none.
std::vector<protocol::PublicKey> loadPairedKeys(const std::filesystem::path& keyFolder);

// 1 ... 0xFFFFFFFE, uniformly, from the secure random source.
std::uint32_t drawSessionID();

}  // namespace nimbrel::transport
