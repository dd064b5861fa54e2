#pragma once
// The JSON messages of the relay signalling connection: the records this side sends, the TURN
// credentials the relay hands out, and the rule that turns an incoming text into a RelayMessage.
// Each message is one compact JSON object, sent as one WebSocket text message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transport/wan/stun_codec.hpp"

namespace nimbrel::transport::wan {

// What the "sdpMid" of an "ice" message says its "candidate" carries.
inline constexpr std::string_view kSdpMidCandidate = "ice";      // one transport candidate
inline constexpr std::string_view kSdpMidDone = "done";          // empty: all candidates sent
inline constexpr std::string_view kSdpMidFail = "nimbrel:fail";  // a failure reason
inline constexpr std::string_view kSdpMidPair = "nimbrel:pair";  // a base64 pairing frame or "init"
inline constexpr std::string_view kPairInit = "init";

// Outgoing records; the "type" of each is fixed.
struct SignalingRegister {
    static constexpr std::string_view type = "register";
    std::string publicKey;     // fingerprint: 64 lowercase hex digits
    std::string rawPublicKey;  // the 32 raw key bytes in standard base64
};
struct SignalingRegisterProof {
    static constexpr std::string_view type = "registerProof";
    std::string proof;  // standard base64 of the 32-byte challenge answer
};
struct SignalingLookup {
    static constexpr std::string_view type = "lookup";
    std::string publicKey;
};
struct SignalingICE {
    static constexpr std::string_view type = "ice";
    std::string targetKey;
    std::string candidate;
    std::optional<std::string> sdpMid;  // left out of the object when absent
};
struct SignalingPing {
    static constexpr std::string_view type = "ping";
};

// Compact JSON text of one record; nothing when it cannot be encoded (text that is not UTF-8).
std::optional<std::string> encodeSignaling(const SignalingRegister& m);
std::optional<std::string> encodeSignaling(const SignalingRegisterProof& m);
std::optional<std::string> encodeSignaling(const SignalingLookup& m);
std::optional<std::string> encodeSignaling(const SignalingICE& m);
std::optional<std::string> encodeSignaling(const SignalingPing& m);

namespace relay_cases {
struct registered {
    TurnCredentials turnToken;
    bool operator==(const registered&) const = default;
};
struct found {
    TurnCredentials turnToken;
    bool operator==(const found&) const = default;
};
struct ice {
    std::string fromKey;
    std::string candidate;
    std::optional<std::string> sdpMid;
    bool operator==(const ice&) const = default;
};
struct tokenRefreshed {
    TurnCredentials turnToken;
    bool operator==(const tokenRefreshed&) const = default;
};
struct error {
    std::int64_t code = 0;
    std::string message;
    bool operator==(const error&) const = default;
};
struct notFound {
    bool operator==(const notFound&) const = default;
};
struct pong {
    bool operator==(const pong&) const = default;
};
}  // namespace relay_cases

// What the signalling client yields for every usable incoming message.
struct RelayMessage {
    using registered = relay_cases::registered;
    using found = relay_cases::found;
    using ice = relay_cases::ice;
    using tokenRefreshed = relay_cases::tokenRefreshed;
    using error = relay_cases::error;
    using notFound = relay_cases::notFound;
    using pong = relay_cases::pong;

    using Value = std::variant<registered, found, ice, tokenRefreshed, error, notFound, pong>;
    Value value;

    RelayMessage() = default;
    template <class Case>
    requires std::is_constructible_v<Value, Case&&> RelayMessage(Case&& c)
        : value(std::forward<Case>(c)) {}  // NOLINT: a case is a message

    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }
    bool operator==(const RelayMessage&) const = default;
};

// Any JSON object from the relay, with the keys this side reads. An optional key that is absent
// or null is missing.
struct RawRelayMessage {
    std::string type;
    std::optional<TurnCredentials> turnToken;
    std::optional<std::string> fromKey;
    std::optional<std::string> candidate;
    std::optional<std::string> sdpMid;
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    std::optional<std::string> nonce;
    std::optional<std::string> relayEphemeralPublicKey;

    // Nothing for text that is not a JSON object, has no "type", or has a known key of the
    // wrong JSON type.
    static std::optional<RawRelayMessage> parse(std::string_view text);
};

// The decode rule: nothing for an unknown type or a known type without the fields it needs.
// "challenge" is not a RelayMessage; the signalling client answers it itself.
std::optional<RelayMessage> decodeRelayMessage(const RawRelayMessage& raw);

}  // namespace nimbrel::transport::wan
