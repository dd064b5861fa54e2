#pragma once
// What the client asks the host to favour when bandwidth is short; one byte on the wire.
#include <cstdint>
#include <optional>

namespace nimbrel::protocol {

enum class PriorityMode : std::uint8_t { balanced = 0, smoothness = 1, clarity = 2 };

constexpr std::optional<PriorityMode> priorityModeFromRaw(std::uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return static_cast<PriorityMode>(raw);
}

}  // namespace nimbrel::protocol
