#pragma once
// Optional features a peer announces in hello / welcome, and how a session settles on them.
#include <cstdint>
#include <functional>

#include "protocol/control_message.hpp"
#include "protocol/option_set.hpp"

namespace nimbrel::protocol {

// Undefined bits are kept: a newer peer's word survives unchanged.
struct FeatureFlags : OptionSet<FeatureFlags, std::uint32_t> {
    using OptionSet::OptionSet;

    static const FeatureFlags audio;
    static const FeatureFlags pencilInput;
    static const FeatureFlags relativePointer;
    static const FeatureFlags clipboardSync;
    static const FeatureFlags fileTransfer;
    static const FeatureFlags wakeOnLAN;
    static const FeatureFlags v1Defined;  // all six above
};
inline constexpr FeatureFlags FeatureFlags::audio(0x01);
inline constexpr FeatureFlags FeatureFlags::pencilInput(0x02);
inline constexpr FeatureFlags FeatureFlags::relativePointer(0x04);
inline constexpr FeatureFlags FeatureFlags::clipboardSync(0x08);
inline constexpr FeatureFlags FeatureFlags::fileTransfer(0x10);
inline constexpr FeatureFlags FeatureFlags::wakeOnLAN(0x20);
inline constexpr FeatureFlags FeatureFlags::v1Defined(0x3F);

struct NegotiationResult {
    std::uint8_t negotiatedVersion = 0;
    FeatureFlags activeFeatures;
    bool versionAccepted = false;
    bool operator==(const NegotiationResult&) const = default;
};

// Both sides compute the features whatever the version check gives: look at versionAccepted
// before relying on the rest.
namespace SessionNegotiation {
// Host: the client's features that the host supports too.
NegotiationResult hostSide(const ClientProfile& hello, FeatureFlags supports);
// Client: the host's features as announced; the host already intersected them.
NegotiationResult clientSide(const HostProfile& welcome);
}  // namespace SessionNegotiation

}  // namespace nimbrel::protocol

NIMBREL_OPTION_SET_HASH(nimbrel::protocol::FeatureFlags)
