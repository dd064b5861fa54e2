#pragma once
// The host's hardware address as the client is told it (for waking this machine later).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::hostapp {

struct InterfaceHardwareAddress {
    std::string name;
    std::vector<std::uint8_t> address;  // link-layer address
    bool up = false;
    bool loopback = false;
};

// "en0" when present with a 6-byte address, else the first interface that is up, not loopback
// and has a non-zero 6-byte address; "00:1a:2b:3c:4d:5e" form.
std::optional<std::string> chooseMACAddress(const std::vector<InterfaceHardwareAddress>& list);
std::optional<std::string> primaryMACAddress();

}  // namespace nimbrel::hostapp
