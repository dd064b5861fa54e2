/*
 * Picks one hardware address to stand for this machine. The system's interfaces are first copied
 * into a plain list, and the choice is then made on that list alone, without further system calls.
 */
#include "hostapp/mac_address.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>

namespace nimbrel::hostapp {

static std::string formatMAC(const std::vector<std::uint8_t>& a) {
    // Six pairs of digits, five colons and the closing NUL make 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
    return buf;
}

std::optional<std::string> chooseMACAddress(const std::vector<InterfaceHardwareAddress>& list) {
    // An interface of this name wins wherever it stands in the list, before the up and loopback
    // tests below.
    for (const auto& i : list)
        if (i.name == "en0" && i.address.size() == 6) return formatMAC(i.address);
    for (const auto& i : list) {
        if (!i.up || i.loopback || i.address.size() != 6) continue;
        if (std::all_of(i.address.begin(), i.address.end(), [](std::uint8_t b) { return b == 0; }))
            continue;
        return formatMAC(i.address);
    }
    return std::nullopt;
}

std::optional<std::string> primaryMACAddress() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return std::nullopt;
    std::vector<InterfaceHardwareAddress> list;
    for (ifaddrs* i = head; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        InterfaceHardwareAddress e;
        e.name = i->ifa_name ? i->ifa_name : "";
        // sll_addr holds 8 bytes, but a link may report more: a length of 20 is cut to 8, which
        // the six-byte test then rejects.
        e.address.assign(ll->sll_addr, ll->sll_addr + std::min<std::size_t>(ll->sll_halen, 8));
        e.up = (i->ifa_flags & IFF_UP) != 0;
        e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        list.push_back(std::move(e));
    }
    ::freeifaddrs(head);
    return chooseMACAddress(list);
}

}  // namespace nimbrel::hostapp
