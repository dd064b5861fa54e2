#include "client/discovered_host.hpp"

namespace nimbrel::transport::lan {

namespace {

std::string txtOr(const TxtRecord& txt, const char* key, std::string fallback) {
    auto it = txt.find(key);
    return it == txt.end() ? std::move(fallback) : it->second;
}

std::string idOf(const ServiceEndpoint& ep) {
    return ep.name + "." + ep.type + "." + ep.domain;
}

}  // namespace

std::optional<DiscoveredHost> DiscoveredHost::from(const ServiceInstance& instance) {
    if (!instance.txt) return std::nullopt;
    const auto& ep = instance.endpoint;
    DiscoveredHost h;
    h.id = idOf(ep);
    h.machineName = txtOr(*instance.txt, "name", ep.name);
    h.fingerprint = txtOr(*instance.txt, "fp", "");
    h.protocolVersion = parseUInt8(txtOr(*instance.txt, "v", "0"), 10).value_or(0);
    h.endpoint = ep;
    return h;
}

std::optional<DiscoveredPairingHost> DiscoveredPairingHost::from(const ServiceInstance& instance) {
    if (!instance.txt) return std::nullopt;
    const auto& ep = instance.endpoint;
    DiscoveredPairingHost h;
    h.id = idOf(ep);
    h.machineName = txtOr(*instance.txt, "name", ep.name);
    h.fingerprint = txtOr(*instance.txt, "fp", "");
    h.endpoint = ep;
    return h;
}

}  // namespace nimbrel::transport::lan
