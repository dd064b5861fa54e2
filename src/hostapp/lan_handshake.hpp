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
#include "transport/lan/handshake_datagrams.hpp"
#include "transport/udp_session.hpp"

namespace nimbrel::hostapp {

inline constexpr auto kMagicKnock = transport::lan::kMagicKnock;
inline constexpr auto kMagicHello = transport::lan::kMagicHello;
inline constexpr auto kMagicNoise1 = transport::lan::kMagicNoise1;
inline constexpr auto kMagicNoise2 = transport::lan::kMagicNoise2;
inline constexpr std::size_t kKnockSize = transport::lan::kKnockSize;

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
    // Noise message 1s accepted before, shared by every handshake of the server; none: the
    // process-wide memory.
    std::shared_ptr<transport::lan::Noise1ReplayGuard> replayGuard;
    protocol::PublicKey* admittedKey = nullptr;  // receives the client's key on success
};

// Runs the handshake; the started-nowhere session on success, nothing after a refusal (the
// connection is then cancelled). The hello goes out as soon as a valid knock is read. A flow of
// the session listener is marked established once the session is made, so that newcomers can
// no longer push it out.
boost::asio::awaitable<std::shared_ptr<transport::UDPSession>> runLANHandshake(
    std::shared_ptr<transport::DatagramConnection> connection, HandshakeContext ctx);

}  // namespace nimbrel::hostapp
