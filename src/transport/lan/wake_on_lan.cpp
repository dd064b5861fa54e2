/*
 * Turns a textual MAC address into a magic packet and sends it from a fresh UDP socket for each
 * target port. A bad MAC or target address ends the coroutine before a socket is opened; later
 * errors land in a shared error code and are not passed on.
 */
#include "transport/lan/wake_on_lan.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/lan/dns_sd.hpp"

namespace nimbrel::transport::lan::WakeOnLAN {

namespace asio = boost::asio;

std::optional<std::array<std::uint8_t, 6>> parseMac(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The bound includes text.size() so that empty text and a trailing colon still end the loop
    // normally; the last piece sets start to size + 1.
    while (start <= text.size()) {
        std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) colon = text.size();
        if (colon > start) pieces.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    if (pieces.size() != 6) return std::nullopt;
    std::array<std::uint8_t, 6> mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        auto b = parseUInt8(pieces[i], 16);
        if (!b) return std::nullopt;
        mac[i] = *b;
    }
    return mac;
}

std::array<std::uint8_t, kMagicPacketSize> magicPacket(const std::array<std::uint8_t, 6>& mac) {
    std::array<std::uint8_t, kMagicPacketSize> p{};
    for (std::size_t i = 0; i < 6; ++i) p[i] = 0xFF;
    // Sixteen copies follow the six 0xFF bytes: 6 + 16 * 6 = 102, so the last write lands on index
    // 101.
    for (std::size_t r = 0; r < 16; ++r)
        for (std::size_t i = 0; i < 6; ++i) p[6 + r * 6 + i] = mac[i];
    return p;
}

asio::awaitable<void> send(std::string macAddress, WakeTarget target) {
    auto mac = parseMac(macAddress);
    if (!mac) co_return;
    const auto packet = magicPacket(*mac);
    boost::system::error_code ec;
    // Accepts numeric addresses only; a host name fails here, as no lookup is made.
    const auto address = asio::ip::make_address(target.address, ec);
    if (ec) co_return;
    auto ex = co_await asio::this_coro::executor;
    // One socket per port, each on its own: a failure on one port leaves the other unaffected.
    for (std::uint16_t port : target.ports) {
        asio::ip::udp::socket socket(ex);
        socket.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
        if (ec) continue;
        socket.set_option(asio::socket_base::reuse_address(true), ec);
        // Sending to a broadcast address such as the default target needs this option.
        socket.set_option(asio::socket_base::broadcast(true), ec);
        socket.non_blocking(true, ec);
        socket.send_to(asio::buffer(packet), asio::ip::udp::endpoint(address, port), 0, ec);
    }
}

}  // namespace nimbrel::transport::lan::WakeOnLAN
