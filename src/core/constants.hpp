#pragma once
// Values every layer shares: protocol version, largest datagram, the network path kind.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrel::core {

namespace Nimbrel {
inline constexpr std::uint8_t protocolVersion = 1;
// Largest datagram on the wire; less the 16-byte header and 16-byte tag it bounds a sealed payload.
inline constexpr std::int64_t maxDatagramSize = 1200;
}  // namespace Nimbrel

namespace NimbrelBuildVariant {
// This build offers local-network connections only; nothing starts a relay or WAN component.
inline constexpr bool isLANOnly = true;
}  // namespace NimbrelBuildVariant

enum class PathType : std::uint8_t { direct, directNAT, relay };

constexpr std::string_view rawValue(PathType p) {
    switch (p) {
        case PathType::direct:
            return "direct";
        case PathType::directNAT:
            return "directNAT";
        case PathType::relay:
            return "relay";
    }
    return {};
}

inline constexpr std::array<PathType, 3> pathTypeAllCases{PathType::direct, PathType::directNAT,
                                                          PathType::relay};

// Exact, case-sensitive match of a raw value.
constexpr std::optional<PathType> pathTypeFromRaw(std::string_view raw) {
    for (PathType p : pathTypeAllCases) {
        if (rawValue(p) == raw) return p;
    }
    return std::nullopt;
}

}  // namespace nimbrel::core
