/*
 * Turns outgoing signalling records into compact JSON text and incoming text into typed relay
 * messages. Every encodeSignaling overload starts an object with its record's fixed type, adds the
 * fields it has and passes the result through dumpChecked. Incoming text takes two steps:
 * RawRelayMessage::parse checks the JSON types of the known keys, then decodeRelayMessage picks
 * the case and checks that its required fields are there. Failures come back as an empty optional.
 */
#include "transport/wan/relay_message.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace nimbrel::transport::wan {

using nlohmann::json;

namespace {

// The integer a JSON number holds, when it is an integer that fits in 64 signed bits.
std::optional<std::int64_t> integerOf(const json& v) {
    // Tested first because is_number_integer() is true for unsigned numbers as well. Without this
    // branch 9223372036854775808, one above the signed maximum, would turn into a negative number;
    // here it gives nothing. A number such as 3.0 is a float and gives nothing either.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// Reads an optional key: absent or null leaves `out` empty; a wrong type fails.
template <class T, class Read>
bool readOptional(const json& obj, const char* key, std::optional<T>& out, Read read) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    out = read(*it);
    // An empty result here means the key was present with an unusable value, unlike the early
    // return above, where a missing key counts as success.
    return out.has_value();
}

std::optional<std::string> stringOf(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

std::optional<std::string> dumpChecked(const json& j) {
    std::string text;
    try {
        text = j.dump();
    } catch (const json::exception&) {
        return std::nullopt;  // a string that is not valid UTF-8
    }
    // Forward slashes go out escaped, as the relay's other parties write them. Compact JSON has
    // a "/" only inside strings, where "\/" reads back as "/".
    std::string out;
    // The 8 spare bytes save a reallocation when the text has up to eight slashes; with more it
    // simply grows.
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        if (ch == '/') out += '\\';
        out += ch;
    }
    return out;
}

template <class Record>
json withType() {
    json j = json::object();
    j["type"] = std::string(Record::type);
    return j;
}

}  // namespace

std::optional<std::string> encodeSignaling(const SignalingRegister& m) {
    json j = withType<SignalingRegister>();
    j["publicKey"] = m.publicKey;
    j["rawPublicKey"] = m.rawPublicKey;
    return dumpChecked(j);
}

std::optional<std::string> encodeSignaling(const SignalingRegisterProof& m) {
    json j = withType<SignalingRegisterProof>();
    j["proof"] = m.proof;
    return dumpChecked(j);
}

std::optional<std::string> encodeSignaling(const SignalingLookup& m) {
    json j = withType<SignalingLookup>();
    j["publicKey"] = m.publicKey;
    return dumpChecked(j);
}

std::optional<std::string> encodeSignaling(const SignalingICE& m) {
    json j = withType<SignalingICE>();
    j["targetKey"] = m.targetKey;
    j["candidate"] = m.candidate;
    if (m.sdpMid) j["sdpMid"] = *m.sdpMid;
    return dumpChecked(j);
}

std::optional<std::string> encodeSignaling(const SignalingPing&) {
    return dumpChecked(withType<SignalingPing>());
}

std::optional<RawRelayMessage> RawRelayMessage::parse(std::string_view text) {
    // With exceptions off, malformed text gives a discarded value instead of a throw, so the next
    // test covers both bad syntax and a top level that is not an object.
    const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    RawRelayMessage m;
    auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return std::nullopt;
    m.type = type->get<std::string>();
    // The chain stops at the first key that fails and the whole message is refused, even if its
    // type has no use for that key: a "pong" whose "code" is a string is not accepted.
    const bool ok = readOptional(j, "turnToken", m.turnToken, TurnCredentials::fromJSON) &&
                    readOptional(j, "fromKey", m.fromKey, stringOf) &&
                    readOptional(j, "candidate", m.candidate, stringOf) &&
                    readOptional(j, "sdpMid", m.sdpMid, stringOf) &&
                    readOptional(j, "code", m.code, integerOf) &&
                    readOptional(j, "message", m.message, stringOf) &&
                    readOptional(j, "nonce", m.nonce, stringOf) &&
                    readOptional(j, "relayEphemeralPublicKey", m.relayEphemeralPublicKey, stringOf);
    if (!ok) return std::nullopt;
    return m;
}

std::optional<RelayMessage> decodeRelayMessage(const RawRelayMessage& raw) {
    const std::string& t = raw.type;
    if (t == "registered") {
        if (!raw.turnToken) return std::nullopt;
        return RelayMessage::registered{*raw.turnToken};
    }
    if (t == "found") {
        if (!raw.turnToken) return std::nullopt;
        return RelayMessage::found{*raw.turnToken};
    }
    if (t == "notFound") return RelayMessage::notFound{};
    if (t == "ice") {
        if (!raw.fromKey || !raw.candidate) return std::nullopt;
        return RelayMessage::ice{*raw.fromKey, *raw.candidate, raw.sdpMid};
    }
    if (t == "tokenRefreshed") {
        if (!raw.turnToken) return std::nullopt;
        return RelayMessage::tokenRefreshed{*raw.turnToken};
    }
    // An error is passed on even when it is bare: a missing code becomes 0 and a missing text
    // becomes empty.
    if (t == "error") return RelayMessage::error{raw.code.value_or(0), raw.message.value_or("")};
    if (t == "pong") return RelayMessage::pong{};
    return std::nullopt;
}

}  // namespace nimbrel::transport::wan
