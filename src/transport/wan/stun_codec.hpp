#pragma once
// The STUN and TURN messages that travel over UDP (Binding for connectivity checks and reflexive
// discovery; Allocate, Refresh, CreatePermission, Send and Data for the TURN client), IPv4 only,
// long-term credentials with MESSAGE-INTEGRITY; and the relay-issued TURN credentials.
// Readers never throw: anything malformed yields nothing. Views returned by readers point into the
// datagram they were given.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace nimbrel::transport::wan {

// An IPv4 address as the system carries it: dotted-decimal text and a port.
struct HostPort {
    std::string host;
    int port = 0;
    bool operator==(const HostPort&) const = default;
};

// Relay-issued TURN credentials, read from and written as JSON with the four keys.
struct TurnCredentials {
    std::string username;
    std::string password;  // issued at run time, never stored
    std::int64_t ttlSeconds = 0;
    std::vector<std::string> uris;

    bool operator==(const TurnCredentials&) const = default;

    // All four keys with their JSON types, else nothing.
    static std::optional<TurnCredentials> fromJSON(const nlohmann::json& j);
    static std::optional<TurnCredentials> decode(std::string_view jsonText);
    nlohmann::json toJSON() const;
    std::string encode() const;

    // The first "turn:" URI that gives host:port with a port in 0...65535.
    std::optional<HostPort> turnUDPEndpoint() const;
};

namespace STUNCodec {

using TxID = std::array<std::uint8_t, 12>;
using LongTermKey = std::array<std::uint8_t, 16>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kAllocationLifetime = 600;  // seconds asked for

// Message types.
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kAllocateRequest = 0x0003;
inline constexpr std::uint16_t kAllocateSuccess = 0x0103;
inline constexpr std::uint16_t kAllocateError = 0x0113;
inline constexpr std::uint16_t kRefreshRequest = 0x0004;
inline constexpr std::uint16_t kRefreshSuccess = 0x0104;
inline constexpr std::uint16_t kRefreshError = 0x0114;
inline constexpr std::uint16_t kCreatePermissionRequest = 0x0008;
inline constexpr std::uint16_t kCreatePermissionSuccess = 0x0108;
inline constexpr std::uint16_t kCreatePermissionError = 0x0118;
inline constexpr std::uint16_t kSendIndication = 0x0016;
inline constexpr std::uint16_t kDataIndication = 0x0017;

// Attribute types.
inline constexpr std::uint16_t kAttrUsername = 0x0006;
inline constexpr std::uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kAttrErrorCode = 0x0009;
inline constexpr std::uint16_t kAttrLifetime = 0x000D;
inline constexpr std::uint16_t kAttrXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kAttrData = 0x0013;
inline constexpr std::uint16_t kAttrRealm = 0x0014;
inline constexpr std::uint16_t kAttrNonce = 0x0015;
inline constexpr std::uint16_t kAttrXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kAttrRequestedTransport = 0x0019;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;

// ---- Writers -------------------------------------------------------------------------------

// 12 bytes from the secure random source.
TxID randomTxID();
// The 20-byte header followed by `body`; the length field is body's length (at most 65,535).
core::Bytes stunMsg(std::uint16_t type, const TxID& txID, core::ByteSpan body);
// One attribute with zero padding to a multiple of 4; the length field keeps the value's length.
core::Bytes attrTLV(std::uint16_t type, core::ByteSpan value);
inline core::Bytes attrTLV(std::uint16_t type, std::string_view value) {
    return attrTLV(
        type, core::ByteSpan(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}
core::Bytes u32be(std::uint32_t v);
// 00 01, port ^ 0x2112, octets ^ cookie; nothing unless the host gives exactly four decimal
// octets (empty and non-numeric pieces skipped) and the port lies in 0...65535.
std::optional<core::Bytes> encodeXorAddr(std::string_view host, std::int64_t port,
                                         const TxID& txID = {});
// MD5 of "user:realm:password" (the password unprepared).
LongTermKey longTermKey(std::string_view u, std::string_view r, std::string_view p);
// Appends MESSAGE-INTEGRITY (HMAC-SHA1 under `key`) after fixing the length field to include it.
core::Bytes withIntegrity(core::Bytes message, core::ByteSpan key);

// Binding request with no attributes; Binding success with XOR-MAPPED-ADDRESS or none.
core::Bytes bindingRequest(const TxID& txID);
core::Bytes bindingSuccess(const TxID& txID, const std::optional<HostPort>& mapped = std::nullopt);

// Allocate: REQUESTED-TRANSPORT UDP, LIFETIME 600, USERNAME, REALM, [NONCE], MESSAGE-INTEGRITY.
// The first form draws a fresh transaction identifier and carries no NONCE.
core::Bytes allocateRequest(const TurnCredentials& credentials, std::string_view realm);
core::Bytes allocateRequest(const TurnCredentials& credentials, std::string_view realm,
                            const TxID& txID, std::optional<std::string_view> nonce);
// Allocate without credentials (REQUESTED-TRANSPORT UDP, LIFETIME 600): what draws a server's
// challenge (REALM and NONCE) when a request with integrity but no nonce is simply refused.
core::Bytes bareAllocateRequest(const TxID& txID);
// Refresh: LIFETIME, USERNAME, REALM, [NONCE], MESSAGE-INTEGRITY (lifetime 0 releases).
core::Bytes refreshRequest(const TurnCredentials& credentials, std::string_view realm,
                           std::uint32_t lifetime, const TxID& txID,
                           std::optional<std::string_view> nonce);
// CreatePermission: XOR-PEER-ADDRESS (port 0), USERNAME, REALM, [NONCE], MESSAGE-INTEGRITY;
// nothing when the peer host does not encode.
std::optional<core::Bytes> createPermissionRequest(const TurnCredentials& credentials,
                                                   std::string_view realm,
                                                   std::string_view peerHost, const TxID& txID,
                                                   std::optional<std::string_view> nonce);
// Send indication: XOR-PEER-ADDRESS, DATA; no integrity. Written in one allocation into `out`
// (replacing its contents); false, and `out` untouched, when the peer does not encode.
bool writeSendIndication(core::Bytes& out, std::string_view peerHost, std::int64_t peerPort,
                         core::ByteSpan data, const TxID& txID);
std::optional<core::Bytes> sendIndication(std::string_view peerHost, std::int64_t peerPort,
                                          core::ByteSpan data);

// ---- Readers -------------------------------------------------------------------------------

// STUN shape of the first 8 bytes: at least 8 bytes, the cookie at bytes 4 to 7, and a first
// byte of 0 to 3 (the STUN range of the first-byte demultiplexing rule), so that a session
// datagram or a knock whose bytes 4 to 7 happen to equal the cookie is not taken for STUN.
bool isSTUN(core::ByteSpan d);
bool isBindingRequest(core::ByteSpan d);  // isSTUN and type 00 01
bool isBindingSuccess(core::ByteSpan d);  // isSTUN and type 01 01

struct Header {
    std::uint16_t type = 0;
    TxID txID{};
    core::ByteSpan attributes;  // the `length` bytes after the header
};
// At least 20 bytes, STUN shape, and at least 20 + length bytes; extra bytes are ignored.
std::optional<Header> parseHeader(core::ByteSpan d);
// The value of the first attribute of `type`; a truncated attribute hides itself and the rest.
std::optional<core::ByteSpan> findAttr(core::ByteSpan attributes, std::uint16_t type);
// IPv4 XOR address (family 0x01, at least 8 bytes) of the attribute `type`.
std::optional<HostPort> xorAddr(core::ByteSpan attributes, std::uint16_t type,
                                const TxID& txID = {});
// A 4-byte attribute as a 32-bit value (LIFETIME).
std::optional<std::uint32_t> u32Attr(core::ByteSpan attributes, std::uint16_t type);
// The text of an attribute (REALM, NONCE, USERNAME).
std::optional<std::string> textAttr(core::ByteSpan attributes, std::uint16_t type);
// ERROR-CODE as class * 100 + number (401, 438, ...).
std::optional<int> errorCode(core::ByteSpan attributes);
// Whether the message carries a MESSAGE-INTEGRITY that verifies under `key` (attributes after it,
// such as FINGERPRINT, are left out of the hash as the standard says).
bool checkIntegrity(core::ByteSpan message, core::ByteSpan key);

struct AllocateSuccess {
    HostPort relayed;
    HostPort mapped;
};
// Type 0x0103 with XOR-RELAYED-ADDRESS and XOR-MAPPED-ADDRESS.
std::optional<AllocateSuccess> parseAllocateSuccess(core::ByteSpan d);

struct DataIndication {
    HostPort from;
    core::ByteSpan data;  // may be empty
};
// Type 0x0017 with XOR-PEER-ADDRESS and DATA.
std::optional<DataIndication> parseDataIndication(core::ByteSpan d);

}  // namespace STUNCodec

}  // namespace nimbrel::transport::wan
