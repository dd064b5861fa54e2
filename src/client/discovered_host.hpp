#pragma once
// What the browsers yield: a session service (DiscoveredHost) or a pairing service
// (DiscoveredPairingHost). Both are identified, compared and hashed by `id` alone.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "transport/lan/dns_sd.hpp"
#include "transport/lan/service_types.hpp"

namespace nimbrel::transport::lan {

struct DiscoveredHost {
    std::string id;  // name "." type "." domain
    std::string machineName;
    std::string fingerprint;
    std::uint8_t protocolVersion = 0;
    ServiceEndpoint endpoint;

    bool operator==(const DiscoveredHost& o) const { return id == o.id; }

    // Built from a resolved browse result; none for a result without TXT data.
    static std::optional<DiscoveredHost> from(const ServiceInstance& instance);
};

struct DiscoveredPairingHost {
    std::string id;
    std::string machineName;
    std::string fingerprint;
    ServiceEndpoint endpoint;

    bool operator==(const DiscoveredPairingHost& o) const { return id == o.id; }

    static std::optional<DiscoveredPairingHost> from(const ServiceInstance& instance);
};

}  // namespace nimbrel::transport::lan

template <>
struct std::hash<nimbrel::transport::lan::DiscoveredHost> {
    std::size_t operator()(const nimbrel::transport::lan::DiscoveredHost& h) const {
        return std::hash<std::string>{}(h.id);
    }
};
template <>
struct std::hash<nimbrel::transport::lan::DiscoveredPairingHost> {
    std::size_t operator()(const nimbrel::transport::lan::DiscoveredPairingHost& h) const {
        return std::hash<std::string>{}(h.id);
    }
};
