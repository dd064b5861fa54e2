// Relay signalling JSON: what this side writes (compared as parsed JSON) and which incoming texts
// become which RelayMessage.
#include "transport/wan/relay_message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace nimbrel::transport::wan;
using nlohmann::json;

namespace {

// Encode tests build an outgoing record, run it through encodeSignaling and compare the parsed
// result, so key order plays no part. Decode tests send text through decodeText, which chains
// RawRelayMessage::parse and decodeRelayMessage and gives nullopt when either stage refuses. The
// same TURN credentials exist as text in kCreds and as a struct in creds(), and the two must
// change together. Text that was not encoded is reported here as a failure and becomes JSON null,
// so an empty optional is never dereferenced.
json parsed(const std::optional<std::string>& text) {
    EXPECT_TRUE(text.has_value());
    return text ? json::parse(*text) : json();
}

// Spliced into larger messages as the value of "turnToken", so it has to remain one complete JSON
// object.
const char* kCreds =
    R"({"username":"u1","password":"p/w","ttlSeconds":600,"uris":["turn:127.0.0.1:3478?transport=udp"]})";

TurnCredentials creds() {
    return {"u1", "p/w", 600, {"turn:127.0.0.1:3478?transport=udp"}};
}

// Both refusals end as nullopt, so a test using this cannot tell which stage turned the text down.
std::optional<RelayMessage> decodeText(const std::string& text) {
    auto raw = RawRelayMessage::parse(text);
    if (!raw) return std::nullopt;
    return decodeRelayMessage(*raw);
}

TEST(RelayMessageEncode, OutgoingRecordsAreCompactObjectsWithExactlyTheirKeys) {
    // Whole objects are compared, so a surplus key fails as surely as a missing one.
    EXPECT_EQ(parsed(encodeSignaling(SignalingRegister{"ab12", "AAEC/+=="})),
              (json{{"type", "register"}, {"publicKey", "ab12"}, {"rawPublicKey", "AAEC/+=="}}));
    EXPECT_EQ(parsed(encodeSignaling(SignalingRegisterProof{"cHJvb2Y="})),
              (json{{"type", "registerProof"}, {"proof", "cHJvb2Y="}}));
    EXPECT_EQ(parsed(encodeSignaling(SignalingLookup{"ff00"})),
              (json{{"type", "lookup"}, {"publicKey", "ff00"}}));
    EXPECT_EQ(parsed(encodeSignaling(SignalingPing{})), (json{{"type", "ping"}}));
    // Without sdpMid the key is absent, not null.
    EXPECT_EQ(parsed(encodeSignaling(SignalingICE{"t", "candidate:1 1 udp", std::nullopt})),
              (json{{"type", "ice"}, {"targetKey", "t"}, {"candidate", "candidate:1 1 udp"}}));
    // "done" keeps its empty candidate.
    EXPECT_EQ(parsed(encodeSignaling(SignalingICE{"t", "", "done"})),
              (json{{"type", "ice"}, {"targetKey", "t"}, {"candidate", ""}, {"sdpMid", "done"}}));
    // Parsing discards whitespace, so compactness is checked on the raw text. A ping has no spaces
    // in its values, so one found here could only be formatting.
    const auto compact = encodeSignaling(SignalingPing{});
    EXPECT_EQ(compact->find(' '), std::string::npos);
    EXPECT_EQ(compact->find('\n'), std::string::npos);
    // Quotes and control characters are escaped so the text stays one JSON object.
    EXPECT_EQ(parsed(encodeSignaling(SignalingICE{"t", "a\"b\n\\c", std::nullopt}))["candidate"],
              "a\"b\n\\c");
}

// Base64 text carries "/": every one goes out as "\/", which readers turn back into "/".
TEST(RelayMessageEncode, ForwardSlashesAreWrittenEscaped) {
    // The values put slashes at the start, side by side, before the padding and right after a
    // backslash.
    const struct {
        std::optional<std::string> text;
        const char* key;
        const char* value;
    } cases[] = {
        {encodeSignaling(SignalingRegister{"ab12", "AAEC/+/="}), "rawPublicKey", "AAEC/+/="},
        {encodeSignaling(SignalingRegisterProof{"//8="}), "proof", "//8="},
        {encodeSignaling(SignalingICE{"t", "a\\/b", "nimbrel:pair"}), "candidate", "a\\/b"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.text);
        SCOPED_TRACE(*c.text);
        // The encoded object opens with a brace, so a slash is never at index 0 and i - 1 stays in
        // range.
        for (std::size_t i = c.text->find('/'); i != std::string::npos;
             i = c.text->find('/', i + 1))
            EXPECT_EQ((*c.text)[i - 1], '\\');
        // Escaping must not change the value: the four characters a\/b travel as a\\\/b and have
        // to read back as the same four.
        EXPECT_EQ(parsed(c.text)[c.key], c.value);
    }
    // Adjacent slashes each need their own backslash, so //8= becomes \/\/8= on the wire.
    EXPECT_NE(encodeSignaling(SignalingRegisterProof{"//8="})->find(R"("\/\/8=")"),
              std::string::npos);
}

// The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here.
// Both must give an empty optional; an exception escaping the encoder would fail the test.
TEST(RelayMessageEncode, TextThatIsNotUtf8IsNotEncoded) {
    EXPECT_FALSE(
        encodeSignaling(SignalingICE{"t", std::string("\xff\xfe"), std::nullopt}).has_value());
    EXPECT_FALSE(encodeSignaling(SignalingLookup{std::string("\xc3")}).has_value());
}

TEST(RelayMessageDecode, EachTypeWithWhatItNeeds) {
    // A std::string is needed because the table joins it to literals with +, which two char
    // pointers do not support.
    const std::string c = kCreds;
    struct Case {
        std::string text;
        std::optional<RelayMessage> expected;
    };
    // Optional fields may be absent or null with the same result: sdpMid becomes nullopt, code
    // becomes 0 and message becomes empty. Unneeded keys such as "extra", or "fromKey" on found,
    // do not stop decoding.
    const Case cases[] = {
        {R"({"type":"registered","turnToken":)" + c + "}", RelayMessage::registered{creds()}},
        {R"({"type":"found","turnToken":)" + c + R"(,"fromKey":"x"})",
         RelayMessage::found{creds()}},
        {R"({"type":"tokenRefreshed","turnToken":)" + c + "}",
         RelayMessage::tokenRefreshed{creds()}},
        {R"({"type":"notFound"})", RelayMessage::notFound{}},
        {R"({"type":"pong","extra":[1,2]})", RelayMessage::pong{}},
        {R"({"type":"ice","fromKey":"k","candidate":"c","sdpMid":"done"})",
         RelayMessage::ice{"k", "c", "done"}},
        {R"({"type":"ice","fromKey":"k","candidate":"c"})",
         RelayMessage::ice{"k", "c", std::nullopt}},
        {R"({"type":"ice","fromKey":"k","candidate":"c","sdpMid":null})",
         RelayMessage::ice{"k", "c", std::nullopt}},
        {R"({"type":"error","code":409,"message":"taken"})", RelayMessage::error{409, "taken"}},
        {R"({"type":"error"})", RelayMessage::error{0, ""}},
        {R"({"type":"error","code":null,"message":null})", RelayMessage::error{0, ""}},
        {R"({"type":"error","code":-3})", RelayMessage::error{-3, ""}},
        // Needed fields missing: nothing, never empty credentials.
        {R"({"type":"registered"})", std::nullopt},
        {R"({"type":"found","turnToken":null})", std::nullopt},
        {R"({"type":"ice","fromKey":"k"})", std::nullopt},
        {R"({"type":"ice","candidate":"c"})", std::nullopt},
        // Unknown or differently spelled types.
        {R"({"type":"Pong"})", std::nullopt},
        {R"({"type":"challenge","nonce":"AA==","relayEphemeralPublicKey":"AA=="})", std::nullopt},
        {R"({"type":""})", std::nullopt},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(decodeText(tc.text), tc.expected) << tc.text;
    }
}

TEST(RelayMessageDecode, WrongTypesOrShapesDropTheWholeMessage) {
    // Each of these four credential texts has a single defect, so a rejection points at that one
    // check.
    const std::string noTtl = R"({"username":"u","password":"p","uris":[]})";
    const std::string badUri =
        R"({"username":"u","password":"p","ttlSeconds":1,"uris":["a",null]})";
    // Converting 1.5 to an integer would quietly give 1, so a fractional lifetime has to be
    // refused.
    const std::string floatTtl = R"({"username":"u","password":"p","ttlSeconds":1.5,"uris":[]})";
    const std::string nullUser = R"({"username":null,"password":"p","ttlSeconds":1,"uris":[]})";
    // A field of the wrong type is not treated like a missing one: an error without a code decodes
    // to 0, but a code of "409" loses the message. The last entry is an ordinary literal because a
    // raw one would keep \xff as four characters.
    const std::string texts[] = {
        R"({"type":"error","code":"409"})",                 // digits in a string
        R"({"type":"error","code":4.5})",                   // not an integer
        R"({"type":"error","code":18446744073709551615})",  // does not fit
        R"({"type":"error","message":7})",
        R"({"type":"registered","turnToken":)" + noTtl + "}",
        R"({"type":"registered","turnToken":)" + badUri + "}",
        R"({"type":"registered","turnToken":)" + floatTtl + "}",
        R"({"type":"registered","turnToken":)" + nullUser + "}",
        R"({"type":"registered","turnToken":"token"})",
        R"({"type":"pong","fromKey":5})",  // a wrong type anywhere drops it
        R"({"type":"pong","nonce":false})",
        R"({"type":null})",
        R"({"type":1})",
        R"({"code":1})",
        R"(["pong"])",
        R"("pong")",
        "not json",
        R"({"type":"pong")",
        "",
        "{\"type\":\"pong\",\"message\":\"\xff\"}",  // invalid UTF-8
    };
    for (const auto& text : texts) EXPECT_FALSE(decodeText(text).has_value()) << text;
}

TEST(RelayMessageDecode, ChallengeFieldsAreRead) {
    // Only the first stage is used, since decodeRelayMessage yields nothing for a challenge, as
    // the table of types above shows. Its fields are therefore read from the raw message.
    auto raw = RawRelayMessage::parse(
        R"({"type":"challenge","nonce":"bm9uY2U=","relayEphemeralPublicKey":"a2V5"})");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, "challenge");
    EXPECT_EQ(raw->nonce, "bm9uY2U=");
    EXPECT_EQ(raw->relayEphemeralPublicKey, "a2V5");
}

TEST(TurnCredentialsJson, WritesTheFourKeysAndReadsThemBack) {
    const json j = creds().toJSON();
    // Compared with fixed text first, because a key misspelled the same way in toJSON and fromJSON
    // would survive the round trip.
    EXPECT_EQ(j, json::parse(kCreds));
    EXPECT_EQ(TurnCredentials::fromJSON(j), creds());
}

}  // namespace
