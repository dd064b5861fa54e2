#pragma once
// The LAN handshake on one new connection of the session listener: knock ("QXG0" + client key),
// hello ("QXG1" + host key), admission, Noise IK ("QXN1" / "QXN2"), then a UDP session on the
// same connection.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "protocol/noise_session.hpp"
#include "transport/datagram_connection.hpp"
#include "transport/udp_session.hpp"

namespace nimbrel::hostapp {

inline constexpr std::array<std::uint8_t, 4> kMagicKnock{'Q', 'X', 'G', '0'};
inline constexpr std::array<std::uint8_t, 4> kMagicHello{'Q', 'X', 'G', '1'};
inline constexpr std::array<std::uint8_t, 4> kMagicNoise1{'Q', 'X', 'N', '1'};
inline constexpr std::array<std::uint8_t, 4> kMagicNoise2{'Q', 'X', 'N', '2'};
inline constexpr std::size_t kKnockSize = 36;

// A silent peer must not hold a flow open: every handshake receive waits at most this long.
inline constexpr auto kHandshakeReceiveTimeout = std::chrono::seconds(10);

// Lowercase hex SHA-256 of the 32 raw key bytes.
std::string makeFingerprint(const protocol::PublicKey& key);

// 1 ... 0xFFFFFFFE, uniformly, from the secure random source.
std::uint32_t drawSessionID();

struct HandshakeContext {
    boost::asio::any_io_executor executor;
    std::shared_ptr<core::Clock> clock;
    const protocol::PrivateKey* staticKey = nullptr;
    std::filesystem::path keyFolder;  // where the paired clients' keys are read from
    protocol::PublicKey* admittedKey = nullptr;  // receives the client's key on success
};

// Runs the handshake; the started-nowhere session on success, nothing after a refusal (the
// connection is then cancelled).
boost::asio::awaitable<std::shared_ptr<transport::UDPSession>> runLANHandshake(
    std::shared_ptr<transport::DatagramConnection> connection, HandshakeContext ctx);

}  // namespace nimbrel::hostapp
