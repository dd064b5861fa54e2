// STUN codec against the published STUN test vectors (RFC 5769) and the layouts the TURN client
// and the ICE agent depend on; TURN credentials and their UDP endpoint.
#include "transport/wan/stun_codec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/packet.hpp"
#include "support/hex.hpp"

namespace nimbrel::transport::wan {
namespace {

using core::Bytes;
using core::ByteSpan;
using testsupport::hex;
namespace S = STUNCodec;

// RFC 5769 section 2.1: a request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME,
// MESSAGE-INTEGRITY and FINGERPRINT, short-term password "VOgYmcXo6WrTqBz/QlBxDz".
const char* kRfc5769Request =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e7400240004"
    "6e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020000800149aeaa70cbfd8cb56"
    "781ef2b5b2d3f249c1b571a280280004e57a3bcf";
// Section 2.2: IPv4 response, XOR-MAPPED-ADDRESS 192.0.2.1:32853, same password.
const char* kRfc5769Response =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147"
    "e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96";
// Section 2.4: long-term credentials, USERNAME, NONCE, REALM, MESSAGE-INTEGRITY.
const char* kRfc5769LongTermRequest =
    "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe382b90000"
    "0015001c662f2f3439396b39353464364f4c33346f4c394653547679363473410014000b6578616d706c652e"
    "6f72670000080014f67024656dd64a3e02b8e0712e85c9a28ca89666";
// Serves both short-term vectors, where the password itself is the key. The long-term vector uses
// a key derived from name, realm and password instead.
const char* kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// A view without a copy: the characters must outlive the returned span, which holds for the
// literals and constants passed here.
ByteSpan text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The hex must not decode to more bytes than a transaction id has, 12 in STUN, because the copy
// does not check; a shorter text would leave zeros at the end.
S::TxID txid(std::string_view h) {
    const Bytes b = hex(h);
    S::TxID id{};
    std::copy(b.begin(), b.end(), id.begin());
    return id;
}

TEST(StunVectors, MessageIntegrityOfShortTermRequestAndResponseVerifies) {
    // In both vectors FINGERPRINT follows MESSAGE-INTEGRITY, so the check may hash only what comes
    // before the integrity attribute, with the header length counted to that attribute's end: for
    // the request 88 less the 8 bytes of FINGERPRINT, so 80.
    for (const char* vector : {kRfc5769Request, kRfc5769Response}) {
        const Bytes msg = hex(vector);
        EXPECT_TRUE(S::checkIntegrity(msg, text(kShortTermPassword))) << vector;
        // Differs from the right password in the last character only.
        EXPECT_FALSE(S::checkIntegrity(msg, text("VOkJxbRl1RmTxUk/WvJxBu"))) << vector;
        Bytes tampered = msg;
        // Byte 30 lies in the SOFTWARE text of both vectors: 20 bytes of header, 4 of attribute
        // header, then the seventh character. The structure stays valid, so only the hash can
        // reveal the change.
        tampered[30] ^= 0x01;
        EXPECT_FALSE(S::checkIntegrity(tampered, text(kShortTermPassword))) << vector;
    }
}

TEST(StunVectors, ResponseMappedAddressReads) {
    const Bytes msg = hex(kRfc5769Response);
    ASSERT_TRUE(S::isBindingSuccess(msg));
    const auto h = S::parseHeader(msg);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, S::kBindingSuccess);
    EXPECT_EQ(h->txID, txid("b7e7a701bc34d686fa87dfae"));
    // The address is stored XORed with the magic cookie 2112a442: port a147 ^ 2112 = 8055, which
    // is 32853, and e112a643 ^ 2112a442 = c0000201, which is 192.0.2.1.
    EXPECT_EQ(S::xorAddr(h->attributes, S::kAttrXorMappedAddress), (HostPort{"192.0.2.1", 32853}));
}

TEST(StunVectors, LongTermRequestRebuildsByteForByte) {
    // The long-term key is the 16-byte MD5 of username, realm and password joined by colons. The
    // escaped name is the same 18 bytes of UTF-8 that go into USERNAME as hex below.
    const auto key = S::longTermKey(
        "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf"
        "\xe3\x82\xb9",
        "example.org", "TheMatrIX");
    EXPECT_EQ(Bytes(key.begin(), key.end()), hex("e8ca7ad59d5eb0518e312911d2dab2a9"));

    // The order must follow the vector, since the result is compared byte by byte. With headers
    // and padding the three attributes take 24 + 32 + 16 = 72 bytes.
    Bytes body;
    auto add = [&](const Bytes& a) { body.insert(body.end(), a.begin(), a.end()); };
    add(S::attrTLV(S::kAttrUsername, hex("e3839ee38388e383aae38383e382afe382b9")));
    add(S::attrTLV(S::kAttrNonce, std::string_view("f//499k954d6OL34oL9FSTvy64sA")));
    add(S::attrTLV(S::kAttrRealm, std::string_view("example.org")));
    // The integrity attribute adds 24 bytes, and the header length has to grow from 72 to 96 (hex
    // 60) before the hash is taken, because the hash covers the header.
    const Bytes built = S::withIntegrity(
        S::stunMsg(S::kBindingRequest, txid("78ad3433c6ad72c029da412e"), body), key);
    EXPECT_EQ(built, hex(kRfc5769LongTermRequest));
    EXPECT_TRUE(S::checkIntegrity(built, key));
}

TEST(StunWriters, AttributesArePaddedAndKeepTheirLength) {
    for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 5u}) {
        const Bytes value(len, 0xAB);
        const Bytes a = S::attrTLV(0x1234, value);
        // The value is padded to a multiple of four behind a 4-byte header: length 5 gives 4 + 8 =
        // 12 bytes, length 0 just the header.
        EXPECT_EQ(a.size(), 4 + ((len + 3) / 4) * 4) << len;
        // The length field holds the size without padding, so a reader can tell the value from the
        // zeros after it: for length 5 it says 5, and bytes 9 to 11 are zero.
        EXPECT_EQ(core::loadBE16(a.data() + 2), len) << len;
        for (std::size_t i = 4 + len; i < a.size(); ++i) EXPECT_EQ(a[i], 0) << len;
    }
}

TEST(StunWriters, XorAddressEncoding) {
    struct Case {
        std::string host;
        // Wider than a port, so that -1 and 65536 reach the encoder as they are and can be
        // refused; a 16-bit field would have wrapped them into valid ports.
        std::int64_t port;
        // Empty when the encoder must refuse the input.
        std::optional<const char*> expected;
    };
    const Case cases[] = {
        {"192.0.2.1", 3478, "00012c84e112a643"},
        {"10.0.0.7", 1,
         "00012113"
         "2b12a445"},
        {"10..0.0.7", 1, "000121132b12a445"},   // empty pieces ignored
        {"10.0.x.0.7", 1, "000121132b12a445"},  // non-numeric pieces skipped
        {"1.2.3.4.5", 1, std::nullopt},         // five octets
        {"relay.example.org", 3478, std::nullopt},
        {"1.2.3", 3478, std::nullopt},
        {"192.0.2.1", -1, std::nullopt},
        {"192.0.2.1", 65536, std::nullopt},
        {"192.0.2.1", 65535, "0001deede112a643"},
    };
    for (const auto& c : cases) {
        const auto v = S::encodeXorAddr(c.host, c.port);
        if (c.expected) {
            ASSERT_TRUE(v) << c.host;
            EXPECT_EQ(*v, hex(*c.expected)) << c.host;
            // And it reads back.
            const Bytes attrs = S::attrTLV(S::kAttrXorPeerAddress, *v);
            const auto back = S::xorAddr(attrs, S::kAttrXorPeerAddress);
            ASSERT_TRUE(back);
            // Only the port is compared: the odd spellings such as "10..0.0.7" cannot read back as
            // the text they were given as.
            EXPECT_EQ(back->port, c.port);
        } else {
            EXPECT_FALSE(v) << c.host << ":" << c.port;
        }
    }
}

TEST(StunWriters, AllocateRequestLayoutAndIntegrity) {
    const TurnCredentials creds{"1700000000:abc", "s3cret", 600, {}};
    const Bytes req = S::allocateRequest(creds, "nimbrel-relay");
    const auto h = S::parseHeader(req);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, S::kAllocateRequest);
    // The header's length field leaves out the 20 bytes of the header itself.
    EXPECT_EQ(req.size(), 20 + core::loadBE16(req.data() + 2));
    // 20 bytes of header and 24 of integrity attribute; stopping here keeps the slices taken from
    // the end below within the buffer.
    ASSERT_GE(req.size(), 44u);
    // The integrity attribute comes last: type 0008, length 0014 (20), then the 20 bytes of
    // HMAC-SHA1, with no FINGERPRINT after it.
    EXPECT_EQ(Bytes(req.end() - 24, req.end() - 20), hex("00080014"));
    const auto key = S::longTermKey(creds.username, "nimbrel-relay", creds.password);
    EXPECT_TRUE(S::checkIntegrity(req, key));

    // Attributes in their order: REQUESTED-TRANSPORT, LIFETIME, USERNAME, REALM, MI; no NONCE.
    const Bytes expectedHead = [&] {
        Bytes b;
        // The transport value starts with hex 11, which is 17, the IP protocol number of UDP,
        // followed by three zero bytes. The lifetime is the 600 from the credentials.
        for (const Bytes& a : {S::attrTLV(S::kAttrRequestedTransport, hex("11000000")),
                               S::attrTLV(S::kAttrLifetime, S::u32be(600)),
                               S::attrTLV(S::kAttrUsername, creds.username),
                               S::attrTLV(S::kAttrRealm, std::string_view("nimbrel-relay"))})
            b.insert(b.end(), a.begin(), a.end());
        return b;
    }();
    // The last 24 bytes are left out because the hash depends on the random transaction id; all
    // before them must match exactly, which also fixes the order.
    EXPECT_EQ(Bytes(h->attributes.begin(), h->attributes.end() - 24), expectedHead);
    EXPECT_FALSE(S::findAttr(h->attributes, S::kAttrNonce));

    // The retry with a nonce carries it before the integrity, and a fresh request a fresh id.
    const auto id = S::randomTxID();
    const Bytes retry = S::allocateRequest(creds, "nimbrel-relay", id, "n0nce");
    const auto rh = S::parseHeader(retry);
    ASSERT_TRUE(rh);
    EXPECT_EQ(rh->txID, id);
    EXPECT_EQ(S::textAttr(rh->attributes, S::kAttrNonce), "n0nce");
    EXPECT_TRUE(S::checkIntegrity(retry, key));
    // Without an id from the caller each request draws its own, so two otherwise equal requests
    // still differ.
    EXPECT_NE(S::parseHeader(S::allocateRequest(creds, "nimbrel-relay"))->txID, h->txID);
}

TEST(StunWriters, PermissionAndSendIndicationLayouts) {
    const TurnCredentials creds{"u", "p", 1, {}};
    const auto id = S::randomTxID();
    // A host name cannot be written as an address attribute, so there is no request at all and not
    // one without a peer.
    EXPECT_FALSE(S::createPermissionRequest(creds, "r", "peer.example", id, std::nullopt));
    const auto perm = S::createPermissionRequest(creds, "r", "198.51.100.4", id, "abc");
    ASSERT_TRUE(perm);
    const auto ph = S::parseHeader(*perm);
    ASSERT_TRUE(ph);
    EXPECT_EQ(ph->type, S::kCreatePermissionRequest);
    // A TURN permission is given to an address and not to a port, so the port is written as 0.
    EXPECT_EQ(S::xorAddr(ph->attributes, S::kAttrXorPeerAddress), (HostPort{"198.51.100.4", 0}));
    EXPECT_TRUE(S::checkIntegrity(*perm, S::longTermKey("u", "r", "p")));

    // An empty payload, one that needs three bytes of padding, and a large one that needs none.
    for (std::size_t len : {0u, 1u, 1200u}) {
        const Bytes payload(len, 0x5A);
        const auto ind = S::sendIndication("198.51.100.4", 40000, payload);
        ASSERT_TRUE(ind);
        const auto h = S::parseHeader(*ind);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->type, S::kSendIndication);
        EXPECT_EQ(ind->size(), 20 + h->attributes.size());
        EXPECT_EQ(S::xorAddr(h->attributes, S::kAttrXorPeerAddress),
                  (HostPort{"198.51.100.4", 40000}));
        const auto data = S::findAttr(h->attributes, S::kAttrData);
        ASSERT_TRUE(data);
        // The data comes back without its padding: for the payload of one byte, one byte and not
        // four.
        EXPECT_EQ(Bytes(data->begin(), data->end()), payload);
        // Indications carry no integrity in TURN, so sendIndication needs neither credentials nor
        // a key.
        EXPECT_FALSE(S::findAttr(h->attributes, S::kAttrMessageIntegrity));
    }
    EXPECT_FALSE(S::sendIndication("198.51.100.4", 70000, Bytes{1}));
}

TEST(StunReaders, DemultiplexingNeedsCookieAndStunFirstByte) {
    const Bytes cookie = hex("2112a442");
    // Puts the cookie at offset 4, where STUN has it, behind a head of four bytes, then brings the
    // datagram to the given size with filler. A total of 8 leaves just head and cookie.
    auto with = [&](Bytes head, std::size_t total) {
        head.insert(head.end(), cookie.begin(), cookie.end());
        head.resize(total, 0x77);
        return head;
    };
    // A knock whose static key begins with the cookie bytes.
    Bytes knock = {'Q', 'X', 'G', '0'};
    knock.insert(knock.end(), cookie.begin(), cookie.end());
    knock.resize(36, 0x01);
    EXPECT_FALSE(S::isSTUN(knock));
    EXPECT_FALSE(S::parseHeader(knock));

    // A session datagram whose session identifier equals the cookie.
    protocol::PacketHeader ph;
    ph.channel = protocol::Channel::video;
    ph.sessionID = S::kMagicCookie;
    const auto sh = ph.bytes();
    Bytes session(sh.begin(), sh.end());
    session.resize(64, 0);
    EXPECT_FALSE(S::isSTUN(session));
    EXPECT_FALSE(S::parseHeader(session));

    // Hex 40 is the smallest first byte with one of the top two bits set, so this is the edge of
    // the rule, cookie and size being right.
    EXPECT_FALSE(S::isSTUN(with({0x40, 0x01, 0x00, 0x00}, 20)));
    EXPECT_FALSE(S::isSTUN(Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4}));  // 7 bytes
    // Type 0117 is TURN's Data indication, so the test for STUN is not limited to binding
    // messages.
    EXPECT_TRUE(S::isSTUN(with({0x01, 0x17, 0x00, 0x00}, 20)));

    // Eight bytes pass the quick predicates, not the header parse.
    const Bytes eight = with({0x00, 0x01, 0x00, 0x00}, 8);
    EXPECT_TRUE(S::isBindingRequest(eight));
    EXPECT_FALSE(S::isBindingSuccess(eight));
    EXPECT_FALSE(S::parseHeader(eight));
    EXPECT_TRUE(S::isBindingSuccess(with({0x01, 0x01, 0x00, 0x00}, 8)));

    // The announced length must be present; extra bytes beyond it are ignored.
    Bytes msg = S::bindingSuccess(S::randomTxID(), HostPort{"10.1.2.3", 5000});
    EXPECT_TRUE(S::parseHeader(msg));
    msg.push_back(0xFF);
    EXPECT_EQ(S::parseHeader(msg)->attributes.size(), 12u);
    // Takes away the extra byte and one more, leaving 31 where the header announces 20 + 12.
    msg.resize(msg.size() - 2);
    EXPECT_FALSE(S::parseHeader(msg));
}

TEST(StunReaders, TruncatedAttributeHidesItselfAndWhatFollows) {
    Bytes attrs = S::attrTLV(0x0001, Bytes{1, 2, 3, 4});
    Bytes second = S::attrTLV(0x0002, Bytes{5, 6, 7, 8});
    // Only 12 bytes follow this attribute's header, its own 4 and the 8 of the third attribute, so
    // a length of 40 runs past the end.
    second[3] = 40;  // announces more than there is
    attrs.insert(attrs.end(), second.begin(), second.end());
    const Bytes third = S::attrTLV(0x0003, Bytes{9});
    attrs.insert(attrs.end(), third.begin(), third.end());
    EXPECT_TRUE(S::findAttr(attrs, 0x0001));
    EXPECT_FALSE(S::findAttr(attrs, 0x0002));
    // The third attribute is intact, but its start is known only from the length before it; the
    // search has to stop at the bad length and must not guess.
    EXPECT_FALSE(S::findAttr(attrs, 0x0003));
}

TEST(StunReaders, AddressesAndTurnResponses) {
    const auto id = S::randomTxID();
    Bytes v6 = *S::encodeXorAddr("1.2.3.4", 5);
    // Family 2 is IPv6, whose address would need 16 bytes. The reader must refuse it and not take
    // the four bytes present for an IPv4 address.
    v6[1] = 0x02;
    EXPECT_FALSE(S::xorAddr(S::attrTLV(S::kAttrXorMappedAddress, v6), S::kAttrXorMappedAddress));
    // Four bytes end before the address; eight are needed for IPv4.
    EXPECT_FALSE(S::xorAddr(S::attrTLV(S::kAttrXorMappedAddress, Bytes{0, 1, 2, 3}),
                            S::kAttrXorMappedAddress));

    const Bytes relayed =
        S::attrTLV(S::kAttrXorRelayedAddress, *S::encodeXorAddr("203.0.113.9", 50000));
    const Bytes mapped =
        S::attrTLV(S::kAttrXorMappedAddress, *S::encodeXorAddr("198.51.100.2", 4000));
    Bytes both = relayed;
    both.insert(both.end(), mapped.begin(), mapped.end());
    const auto ok = S::parseAllocateSuccess(S::stunMsg(S::kAllocateSuccess, id, both));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->relayed, (HostPort{"203.0.113.9", 50000}));
    EXPECT_EQ(ok->mapped, (HostPort{"198.51.100.2", 4000}));
    // The relayed address is what an allocation is for, so a success with only the mapped one
    // counts as unusable.
    EXPECT_FALSE(S::parseAllocateSuccess(S::stunMsg(S::kAllocateSuccess, id, mapped)));
    // The same attributes under the error type are refused, so the message type is checked as well
    // as the contents.
    EXPECT_FALSE(S::parseAllocateSuccess(S::stunMsg(S::kAllocateError, id, both)));

    const Bytes peer = S::attrTLV(S::kAttrXorPeerAddress, *S::encodeXorAddr("198.51.100.4", 4444));
    Bytes withEmptyData = peer;
    const Bytes emptyData = S::attrTLV(S::kAttrData, Bytes{});
    withEmptyData.insert(withEmptyData.end(), emptyData.begin(), emptyData.end());
    const auto di = S::parseDataIndication(S::stunMsg(S::kDataIndication, id, withEmptyData));
    ASSERT_TRUE(di);
    EXPECT_EQ(di->from, (HostPort{"198.51.100.4", 4444}));
    // A DATA attribute of length zero is a valid empty datagram, whereas the message below has no
    // such attribute and is refused.
    EXPECT_TRUE(di->data.empty());
    EXPECT_FALSE(S::parseDataIndication(S::stunMsg(S::kDataIndication, id, peer)));

    // The third byte holds the hundreds and the fourth the rest: 4 * 100 + hex 26 (38) = 438.
    Bytes err = S::attrTLV(S::kAttrErrorCode, hex("00000426"));  // 438 Stale Nonce
    EXPECT_EQ(S::errorCode(err), 438);
    EXPECT_EQ(S::errorCode(S::attrTLV(S::kAttrErrorCode, hex("00000401"))), 401);
}

TEST(TurnCredentialsTest, JsonReadingIsStrict) {
    const auto ok = TurnCredentials::decode(
        R"({"username":"u","password":"p","ttlSeconds":86400,"uris":["turn:1.2.3.4:3478"]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (TurnCredentials{"u", "p", 86400, {"turn:1.2.3.4:3478"}}));
    // Encoding and decoding again must lose nothing, the list of URIs included.
    EXPECT_EQ(TurnCredentials::decode(ok->encode()), ok);

    // Each text breaks one rule: a missing field, a number given as text or with a fraction, a
    // wrong type inside or outside the list, a top level that is no object, or no JSON. decode
    // must answer with an empty result; an exception from the JSON library would fail the test.
    for (const char* bad : {
             R"({"password":"p","ttlSeconds":1,"uris":[]})",
             R"({"username":"u","password":"p","uris":[]})",
             R"({"username":"u","password":"p","ttlSeconds":"1","uris":[]})",
             R"({"username":"u","password":"p","ttlSeconds":1.5,"uris":[]})",
             R"({"username":"u","password":7,"ttlSeconds":1,"uris":[]})",
             R"({"username":"u","password":"p","ttlSeconds":1,"uris":"turn:a:1"})",
             R"({"username":"u","password":"p","ttlSeconds":1,"uris":[1]})",
             R"(["u"])",
             "not json",
         })
        EXPECT_FALSE(TurnCredentials::decode(bad)) << bad;
}

TEST(TurnCredentialsTest, UdpEndpointChoice) {
    struct Case {
        std::vector<std::string> uris;
        std::optional<HostPort> expected;
    };
    // The first usable "turn:" entry wins and unusable ones are passed over, so h1 with port 70000
    // gives way to h2. The port must be written out, as no default is filled in, and must lie in
    // range: 0 and "+3478" pass, -1 and "34x" do not. A query after the port is ignored, and
    // "stun:", "turns:" and bracketed IPv6 entries are skipped.
    const Case cases[] = {
        {{"turn:203.0.113.5:3478?transport=udp"}, HostPort{"203.0.113.5", 3478}},
        {{"stun:203.0.113.5:3478", "turn:203.0.113.5"}, std::nullopt},
        {{"turn:h1:70000", "turn:h2:3478"}, HostPort{"h2", 3478}},
        {{"turns:h1:5349", "turn:[2001:db8::1]:3478", "turn:h3:+3478"}, HostPort{"h3", 3478}},
        {{"turn:h:-1", "turn:h:34x"}, std::nullopt},
        {{"turn:h:0"}, HostPort{"h", 0}},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        TurnCredentials creds{"u", "p", 1, c.uris};
        // The first URI labels a failure; the case without URIs needs the check, since front() on
        // an empty vector is undefined.
        EXPECT_EQ(creds.turnUDPEndpoint(), c.expected) << (c.uris.empty() ? "" : c.uris.front());
    }
}

}  // namespace
}  // namespace nimbrel::transport::wan
