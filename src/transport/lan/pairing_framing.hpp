#pragma once
// Pairing stream framing: every frame on the pairing TCP stream is a 2-byte big-endian length N
// (1 to 65535) followed by N frame bytes. Prefix and frame go out in one write.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "core/bytes.hpp"
#include "core/clock.hpp"

namespace nimbrel::transport::lan::PairingFraming {

inline constexpr std::size_t kMaxFrameSize = 65535;

// The prefixed bytes of one frame; none for a frame longer than kMaxFrameSize.
std::optional<core::Bytes> encode(core::ByteSpan frame);

// True when the framed bytes were handed to the stack; a frame too long is refused unsent.
boost::asio::awaitable<bool> sendFrame(boost::asio::ip::tcp::socket& socket, core::ByteSpan frame);

// Exactly `count` bytes, or none on a short read, end of stream or error.
boost::asio::awaitable<std::optional<core::Bytes>> recvExact(boost::asio::ip::tcp::socket& socket,
                                                             std::size_t count);

// One frame, or none on any failure (a zero length included).
boost::asio::awaitable<std::optional<core::Bytes>> recvFrame(boost::asio::ip::tcp::socket& socket);

// One frame, or none when `timeout` passes first or the read fails. A read still pending at the
// deadline is abandoned; the caller closes the socket.
boost::asio::awaitable<std::optional<core::Bytes>> recvFrameWithTimeout(
    boost::asio::ip::tcp::socket& socket, core::Duration timeout, core::Clock& clock);

}  // namespace nimbrel::transport::lan::PairingFraming
