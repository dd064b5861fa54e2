#pragma once
// Wake-on-LAN: the 102-byte magic packet for a MAC address given as text, one UDP datagram to
// each target port. Reports nothing: a malformed address or a failed send sends nothing.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::transport::lan {

struct WakeTarget {
    std::string address = "255.255.255.255";
    std::vector<std::uint16_t> ports{9, 7};
};

namespace WakeOnLAN {

inline constexpr std::size_t kMagicPacketSize = 102;

// Sends the magic packet to every port of `target`; returns once each datagram went out or was
// given up (a datagram send never waits: there is no connection to become ready). The text is
// taken by value: the coroutine starts later, often on another thread, after the caller's
// argument is gone.
boost::asio::awaitable<void> send(std::string macAddress, WakeTarget target = {});

// Six colon-separated hexadecimal octets; empty pieces (doubled or trailing colons) count for
// nothing.
std::optional<std::array<std::uint8_t, 6>> parseMac(std::string_view text);
std::array<std::uint8_t, kMagicPacketSize> magicPacket(const std::array<std::uint8_t, 6>& mac);

}  // namespace WakeOnLAN

}  // namespace nimbrel::transport::lan
