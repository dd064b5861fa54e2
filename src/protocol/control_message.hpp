#pragma once
// Messages of the control channel. Each one is the whole plaintext of one control datagram:
// [u16 item count][u8 tag][payload items], the count covering the tag and each payload item.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "protocol/binary_coder.hpp"

namespace nimbrel::protocol {

enum class DisconnectReason : std::uint8_t {
    userRequested = 0,
    timeout = 1,
    authFailed = 2,
    protocolError = 3,
    permissionDenied = 4,
};
constexpr bool isKnownCase(DisconnectReason r) {
    return static_cast<std::uint8_t>(r) <= 4;
}

enum class PriorityMode : std::uint8_t { balanced = 0, smoothness = 1, clarity = 2 };
constexpr bool isKnownCase(PriorityMode m) {
    return static_cast<std::uint8_t>(m) <= 2;
}

// A display as the client is told of it.
struct DisplayDescriptor {
    std::uint16_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float refreshRate = 0;
    std::string name;
    NIMBREL_CODING_FIELDS(id, width, height, refreshRate, name)
    bool operator==(const DisplayDescriptor&) const = default;
};

struct ClientProfile {
    std::uint16_t screenWidth = 0;
    std::uint16_t screenHeight = 0;
    float scale = 0;
    std::uint8_t protocolVersion = 0;
    std::uint32_t featureBits = 0;
    NIMBREL_CODING_FIELDS(screenWidth, screenHeight, scale, protocolVersion, featureBits)
    bool operator==(const ClientProfile&) const = default;
};

// Field order differs from ClientProfile: feature bits before the version.
struct HostProfile {
    std::vector<DisplayDescriptor> displays;
    std::string hostVersion;
    std::uint32_t featureBits = 0;
    std::uint8_t protocolVersion = 0;
    NIMBREL_CODING_FIELDS(displays, hostVersion, featureBits, protocolVersion)
    bool operator==(const HostProfile&) const = default;
};

struct ClientDisplayProfile {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    float scale = 0;
    NIMBREL_CODING_FIELDS(width, height, scale)
    bool operator==(const ClientDisplayProfile&) const = default;
};

struct CursorImage {
    std::uint16_t width = 0;  // points
    std::uint16_t height = 0;
    std::uint16_t hotspotX = 0;
    std::uint16_t hotspotY = 0;
    std::vector<std::uint8_t> pngData;
    NIMBREL_CODING_FIELDS(width, height, hotspotX, hotspotY, pngData)
    bool operator==(const CursorImage&) const = default;
};

struct SessionStats {
    std::uint32_t roundTripTimeMs = 0;
    std::uint32_t receivedBytesPerSec = 0;
    std::uint16_t lostPacketsPerMille = 0;
    std::uint16_t decodedFramesPerSec = 0;
    NIMBREL_CODING_FIELDS(roundTripTimeMs, receivedBytesPerSec, lostPacketsPerMille,
                          decodedFramesPerSec)
    bool operator==(const SessionStats&) const = default;
};

// The cases of ControlMessage, named as on the wire; defined outside it so that each is complete
// before the variant asks whether it can be default-constructed.
namespace control_cases {
#define NIMBREL_CONTROL_CASE(name, ...) \
    NIMBREL_CODING_FIELDS(__VA_ARGS__)  \
    bool operator==(const name&) const = default;

struct hello {
    ClientProfile profile;
    NIMBREL_CONTROL_CASE(hello, profile)
};
struct welcome {
    HostProfile profile;
    NIMBREL_CONTROL_CASE(welcome, profile)
};
struct selectDisplay {
    std::uint16_t displayID = 0;
    ClientDisplayProfile profile;
    NIMBREL_CONTROL_CASE(selectDisplay, displayID, profile)
};
struct goodbye {
    DisconnectReason reason = DisconnectReason::userRequested;
    NIMBREL_CONTROL_CASE(goodbye, reason)
};
struct requestKeyframe {
    std::uint16_t displayID = 0;
    NIMBREL_CONTROL_CASE(requestKeyframe, displayID)
};
struct setTargetBitrate {
    std::uint32_t bitsPerSecond = 0;
    NIMBREL_CONTROL_CASE(setTargetBitrate, bitsPerSecond)
};
struct setPriorityMode {
    PriorityMode mode = PriorityMode::balanced;
    NIMBREL_CONTROL_CASE(setPriorityMode, mode)
};
struct cursorImage {
    CursorImage image;
    NIMBREL_CONTROL_CASE(cursorImage, image)
};
struct cursorPosition {
    float x = 0;  // 0 to 1 across the display, y = 0 at the top
    float y = 0;
    std::uint16_t displayID = 0;
    NIMBREL_CONTROL_CASE(cursorPosition, x, y, displayID)
};
struct cursorVisibility {
    bool visible = false;
    NIMBREL_CONTROL_CASE(cursorVisibility, visible)
};
struct clipboardOffer {
    std::vector<std::string> types;
    std::uint32_t generation = 0;
    NIMBREL_CONTROL_CASE(clipboardOffer, types, generation)
};
struct clipboardRequest {
    std::string type;
    std::uint32_t generation = 0;
    NIMBREL_CONTROL_CASE(clipboardRequest, type, generation)
};
struct displaysChanged {
    std::vector<DisplayDescriptor> displays;
    NIMBREL_CONTROL_CASE(displaysChanged, displays)
};
struct statsReport {
    SessionStats stats;
    NIMBREL_CONTROL_CASE(statsReport, stats)
};
struct ping {
    std::uint32_t id = 0;
    std::uint64_t sentAt = 0;  // the sender's own clock, opaque to the receiver
    NIMBREL_CONTROL_CASE(ping, id, sentAt)
};
struct pong {
    std::uint32_t id = 0;
    std::uint64_t sentAt = 0;
    std::uint64_t echoedAt = 0;  // responder's monotonic clock, microseconds
    NIMBREL_CONTROL_CASE(pong, id, sentAt, echoedAt)
};
struct audioMute {
    bool muted = false;
    NIMBREL_CONTROL_CASE(audioMute, muted)
};
struct wakeHost {
    std::string macAddress;
    NIMBREL_CONTROL_CASE(wakeHost, macAddress)
};
struct hostMACInfo {
    std::string macAddress;
    NIMBREL_CONTROL_CASE(hostMACInfo, macAddress)
};
#undef NIMBREL_CONTROL_CASE
}  // namespace control_cases

// One message; the index of its case in Value is the tag.
struct ControlMessage {
    using hello = control_cases::hello;
    using welcome = control_cases::welcome;
    using selectDisplay = control_cases::selectDisplay;
    using goodbye = control_cases::goodbye;
    using requestKeyframe = control_cases::requestKeyframe;
    using setTargetBitrate = control_cases::setTargetBitrate;
    using setPriorityMode = control_cases::setPriorityMode;
    using cursorImage = control_cases::cursorImage;
    using cursorPosition = control_cases::cursorPosition;
    using cursorVisibility = control_cases::cursorVisibility;
    using clipboardOffer = control_cases::clipboardOffer;
    using clipboardRequest = control_cases::clipboardRequest;
    using displaysChanged = control_cases::displaysChanged;
    using statsReport = control_cases::statsReport;
    using ping = control_cases::ping;
    using pong = control_cases::pong;
    using audioMute = control_cases::audioMute;
    using wakeHost = control_cases::wakeHost;
    using hostMACInfo = control_cases::hostMACInfo;

    using Value = std::variant<hello, welcome, selectDisplay, goodbye, requestKeyframe,
                               setTargetBitrate, setPriorityMode, cursorImage, cursorPosition,
                               cursorVisibility, clipboardOffer, clipboardRequest, displaysChanged,
                               statsReport, ping, pong, audioMute, wakeHost, hostMACInfo>;
    Value value;

    ControlMessage() = default;
    template <class Case>
    requires std::is_constructible_v<Value, Case&&> ControlMessage(Case&& c)
        : value(std::forward<Case>(c)) {}  // NOLINT: a case is a message

    std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }

    void encode(BinaryWriter& w) const;
    static ControlMessage decode(BinaryReader& r);
    // The forward-compatible reader: a message kind or enumeration value this side does not know
    // gives nothing; every other decoding error is thrown on.
    static std::optional<ControlMessage> decodeSkipping(core::ByteSpan bytes);

    bool operator==(const ControlMessage&) const = default;
};

}  // namespace nimbrel::protocol
