/*
 * Builds and reads STUN and TURN datagrams over IPv4, and converts TURN credentials to and from
 * JSON. A request is assembled as a run of attributes, wrapped in a header by stunMsg and, where
 * credentials apply, signed last by withIntegrity with a key derived from user name, realm and
 * password. On the way in, parseHeader checks the framing and yields a view of the attributes,
 * which findAttr walks for the typed readers. Nothing is kept between calls, and malformed input
 * gives nullopt or false. Several results are views into the caller's datagram, which must outlive
 * them.
 */
#include "transport/wan/stun_codec.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.hpp"

namespace nimbrel::transport::wan {

namespace crypto = platform::crypto;
using core::Bytes;
using core::ByteSpan;

namespace {

// The STUN magic cookie 0x2112A442 in network byte order. It both marks a datagram as STUN and
// masks address octets, so it has to agree with the kMagicCookie that the writers store.
constexpr std::array<std::uint8_t, 4> kCookieBytes{0x21, 0x12, 0xA4, 0x42};

// Rounds up to the 4-byte boundary on which STUN attributes start: 5 gives 8, 8 stays 8, 0 stays
// 0.
std::size_t padded(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

void append(Bytes& out, ByteSpan b) {
    out.insert(out.end(), b.begin(), b.end());
}

ByteSpan textBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Splits at `sep`, dropping empty pieces.
std::vector<std::string_view> splitNonEmpty(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // With a trailing separator `start` equals the size; find then returns npos and the empty last
    // piece is dropped, so the loop still ends.
    while (start <= s.size()) {
        const auto end = s.find(sep, start);
        const auto piece = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
        if (!piece.empty()) out.push_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// A decimal integer with an optional leading sign and nothing else.
std::optional<std::int64_t> parseSignedDecimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Requiring the whole text to be consumed refuses "80x". A second sign, as in "+-5", fails
    // too, because from_chars takes no minus for an unsigned type.
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    // Bounding the magnitude first keeps the cast and the negation from overflowing; the price is
    // that INT64_MIN itself is refused.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
}

// Collects the pieces that are numbers from 0 to 255, passing over others, and succeeds when
// exactly four were collected. "1.2.3" gives nullopt, and so does a host name without numeric
// pieces: nothing is resolved here.
std::optional<std::array<std::uint8_t, 4>> parseOctets(std::string_view host) {
    std::array<std::uint8_t, 4> octets{};
    std::size_t n = 0;
    for (auto piece : splitNonEmpty(host, '.')) {
        // "-0" would otherwise parse as 0 and count as an octet.
        if (piece.front() == '-') continue;
        const auto v = parseSignedDecimal(piece);
        if (!v || *v < 0 || *v > 255) continue;
        // A fifth octet has to be refused before the store below, which would run past the array.
        if (n == 4) return std::nullopt;
        octets[n++] = static_cast<std::uint8_t>(*v);
    }
    if (n != 4) return std::nullopt;
    return octets;
}

// Writes the 8-byte value of an XOR address attribute; `p` must have room for it. The second byte,
// 0x01, is the IPv4 family. The port is XORed with the cookie's upper half and each octet with the
// cookie byte at its place: port 3478 (0x0D96) becomes 0x2C84, and a first octet of 10 (0x0A)
// becomes 0x2B. xorAddr undoes this.
void writeXorAddrValue(std::uint8_t* p, const std::array<std::uint8_t, 4>& octets,
                       std::uint16_t port) {
    p[0] = 0x00;
    p[1] = 0x01;
    core::storeBE16(p + 2, static_cast<std::uint16_t>(port ^ 0x2112));
    for (int i = 0; i < 4; ++i) p[4 + i] = octets[i] ^ kCookieBytes[i];
}

// Looks at the first 8 bytes and no further, so a datagram that passes may still be shorter than a
// header or than its own length field claims. parseHeader adds those checks.
bool hasStunShape(ByteSpan d) {
    return d.size() >= 8 && d[0] <= 0x03 && d[4] == kCookieBytes[0] && d[5] == kCookieBytes[1] &&
           d[6] == kCookieBytes[2] && d[7] == kCookieBytes[3];
}

// Attributes for a long-term-credential request, without MESSAGE-INTEGRITY.
void appendCredentialAttrs(Bytes& body, const TurnCredentials& c, std::string_view realm,
                           std::optional<std::string_view> nonce) {
    // These must be in the body before withIntegrity runs, since the MAC covers what precedes it.
    append(body, STUNCodec::attrTLV(STUNCodec::kAttrUsername, c.username));
    append(body, STUNCodec::attrTLV(STUNCodec::kAttrRealm, realm));
    if (nonce) append(body, STUNCodec::attrTLV(STUNCodec::kAttrNonce, *nonce));
}

}  // namespace

// ---- TurnCredentials -------------------------------------------------------------------------

std::optional<TurnCredentials> TurnCredentials::fromJSON(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto u = j.find("username"), p = j.find("password"), t = j.find("ttlSeconds"),
               r = j.find("uris");
    if (u == j.end() || p == j.end() || t == j.end() || r == j.end()) return std::nullopt;
    if (!u->is_string() || !p->is_string() || !r->is_array()) return std::nullopt;
    // Refuses a fractional number such as 3600.0, which the library holds as floating point.
    if (!t->is_number_integer()) return std::nullopt;
    TurnCredentials c;
    c.username = u->get<std::string>();
    c.password = p->get<std::string>();
    // The library keeps non-negative parsed integers as unsigned, so a value above INT64_MAX has
    // to be caught here before it would turn negative in the signed field.
    if (t->is_number_unsigned()) {
        const auto v = t->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        c.ttlSeconds = static_cast<std::int64_t>(v);
    } else {
        c.ttlSeconds = t->get<std::int64_t>();
    }
    for (const auto& uri : *r) {
        // One entry that is not a string rejects the whole object rather than being skipped.
        if (!uri.is_string()) return std::nullopt;
        c.uris.push_back(uri.get<std::string>());
    }
    return c;
}

std::optional<TurnCredentials> TurnCredentials::decode(std::string_view jsonText) {
    // With exceptions off, a syntax error comes back as a discarded value, which the next line
    // turns into nullopt.
    auto j = nlohmann::json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return fromJSON(j);
}

nlohmann::json TurnCredentials::toJSON() const {
    return nlohmann::json{
        {"username", username}, {"password", password}, {"ttlSeconds", ttlSeconds}, {"uris", uris}};
}

std::string TurnCredentials::encode() const {
    // dump() throws the library's type_error when a string is not valid UTF-8.
    return toJSON().dump();
}

// Returns the first URI that has both a host and a valid port. "turn:h:3478?transport=udp" loses
// its scheme, then everything from '?', and splits into "h" and 3478. The query is not looked at.
// A "turns:" URI fails the prefix test, and one without a port yields a single part; both are
// passed over.
std::optional<HostPort> TurnCredentials::turnUDPEndpoint() const {
    constexpr std::string_view scheme = "turn:";
    for (const auto& uri : uris) {
        std::string_view s(uri);
        if (s.substr(0, scheme.size()) != scheme) continue;
        s.remove_prefix(scheme.size());
        const auto queryPieces = splitNonEmpty(s, '?');
        const std::string_view hostPort = queryPieces.empty() ? s : queryPieces.front();
        const auto parts = splitNonEmpty(hostPort, ':');
        // An IPv6 literal contains more colons, so it splits into a different number of parts in
        // nearly every form and is skipped.
        if (parts.size() != 2) continue;
        const auto port = parseSignedDecimal(parts[1]);
        if (!port || *port < 0 || *port > 65535) continue;
        return HostPort{std::string(parts[0]), static_cast<int>(*port)};
    }
    return std::nullopt;
}

namespace STUNCodec {

// ---- Writers -------------------------------------------------------------------------------

TxID randomTxID() {
    TxID id{};
    crypto::randomBytes(id);
    return id;
}

Bytes stunMsg(std::uint16_t type, const TxID& txID, ByteSpan body) {
    Bytes out(kHeaderSize + body.size());
    core::storeBE16(out.data(), type);
    // The STUN length field counts the bytes after the header, not the header itself.
    core::storeBE16(out.data() + 2, static_cast<std::uint16_t>(body.size()));
    core::storeBE32(out.data() + 4, kMagicCookie);
    std::copy(txID.begin(), txID.end(), out.begin() + 8);
    std::copy(body.begin(), body.end(), out.begin() + kHeaderSize);
    return out;
}

// The length field holds the unpadded size, while the buffer is zero-filled up to the boundary: a
// 5-byte value gives 12 bytes with a length of 5. Readers need the true size to cut the padding
// off.
Bytes attrTLV(std::uint16_t type, ByteSpan value) {
    Bytes out(4 + padded(value.size()), 0);
    core::storeBE16(out.data(), type);
    core::storeBE16(out.data() + 2, static_cast<std::uint16_t>(value.size()));
    std::copy(value.begin(), value.end(), out.begin() + 4);
    return out;
}

Bytes u32be(std::uint32_t v) {
    Bytes out(4);
    core::storeBE32(out.data(), v);
    return out;
}

// Takes numeric IPv4 only. The transaction ID plays no part, because STUN masks an IPv4 address
// with the cookie alone.
std::optional<Bytes> encodeXorAddr(std::string_view host, std::int64_t port, const TxID&) {
    if (port < 0 || port > 65535) return std::nullopt;
    const auto octets = parseOctets(host);
    if (!octets) return std::nullopt;
    Bytes out(8);
    writeXorAddrValue(out.data(), *octets, static_cast<std::uint16_t>(port));
    return out;
}

// The long-term credential key is the MD5 of "user:realm:password". Callers wipe the returned key
// once the message is signed.
LongTermKey longTermKey(std::string_view u, std::string_view r, std::string_view p) {
    std::string joined;
    // Reserving the full size, with 2 for the colons, keeps the appends from reallocating and
    // leaving a copy of the password in freed memory that the wipe below would not reach.
    joined.reserve(u.size() + r.size() + p.size() + 2);
    joined.append(u).append(":").append(r).append(":").append(p);
    auto key = crypto::md5(textBytes(joined));
    crypto::secureWipe(joined.data(), joined.size());
    return key;
}

// Appends MESSAGE-INTEGRITY. This must be the last step in building a request: attributes added
// later are outside the MAC. A message shorter than a header is returned unchanged.
Bytes withIntegrity(Bytes message, ByteSpan key) {
    if (message.size() < kHeaderSize) return message;
    // The length must already include the attribute when the MAC is computed, as checkIntegrity
    // assumes the same. It takes 24 bytes, 4 of header and 20 of HMAC-SHA1, so 40 bytes of
    // attributes give a length of 64.
    core::storeBE16(message.data() + 2,
                    static_cast<std::uint16_t>(message.size() - kHeaderSize + 24));
    const auto mac = crypto::hmacSha1(key, message);
    const std::uint8_t head[4]{0x00, 0x08, 0x00, 0x14};
    message.insert(message.end(), head, head + 4);
    message.insert(message.end(), mac.begin(), mac.end());
    return message;
}

Bytes bindingRequest(const TxID& txID) {
    return stunMsg(kBindingRequest, txID, {});
}

// When there is no mapped address, or its host is not numeric IPv4, the answer is still a valid
// success message, just without the address attribute.
Bytes bindingSuccess(const TxID& txID, const std::optional<HostPort>& mapped) {
    if (mapped) {
        if (auto v = encodeXorAddr(mapped->host, mapped->port))
            return stunMsg(kBindingSuccess, txID, attrTLV(kAttrXorMappedAddress, *v));
    }
    return stunMsg(kBindingSuccess, txID, {});
}

Bytes allocateRequest(const TurnCredentials& credentials, std::string_view realm) {
    return allocateRequest(credentials, realm, randomTxID(), std::nullopt);
}

Bytes allocateRequest(const TurnCredentials& credentials, std::string_view realm, const TxID& txID,
                      std::optional<std::string_view> nonce) {
    auto key = longTermKey(credentials.username, realm, credentials.password);
    Bytes body;
    // 17 is the IP protocol number of UDP; the three bytes after it are reserved.
    const std::uint8_t udp[4]{17, 0, 0, 0};
    append(body, attrTLV(kAttrRequestedTransport, ByteSpan(udp, 4)));
    append(body, attrTLV(kAttrLifetime, u32be(kAllocationLifetime)));
    appendCredentialAttrs(body, credentials, realm, nonce);
    auto msg = withIntegrity(stunMsg(kAllocateRequest, txID, body), key);
    crypto::secureWipe(key);
    return msg;
}

// Carries neither credentials nor MAC. In TURN the server answers such a request with an error
// that names its realm and nonce, which the signed form then needs.
Bytes bareAllocateRequest(const TxID& txID) {
    const std::uint8_t udp[4]{17, 0, 0, 0};
    Bytes body = attrTLV(kAttrRequestedTransport, ByteSpan(udp, 4));
    append(body, attrTLV(kAttrLifetime, u32be(kAllocationLifetime)));
    return stunMsg(kAllocateRequest, txID, body);
}

// In TURN a lifetime of 0 releases the allocation instead of extending it.
Bytes refreshRequest(const TurnCredentials& credentials, std::string_view realm,
                     std::uint32_t lifetime, const TxID& txID,
                     std::optional<std::string_view> nonce) {
    auto key = longTermKey(credentials.username, realm, credentials.password);
    Bytes body = attrTLV(kAttrLifetime, u32be(lifetime));
    appendCredentialAttrs(body, credentials, realm, nonce);
    auto msg = withIntegrity(stunMsg(kRefreshRequest, txID, body), key);
    crypto::secureWipe(key);
    return msg;
}

std::optional<Bytes> createPermissionRequest(const TurnCredentials& credentials,
                                             std::string_view realm, std::string_view peerHost,
                                             const TxID& txID,
                                             std::optional<std::string_view> nonce) {
    // A TURN permission applies to the peer's IP address whatever the port, so 0 is written.
    // Encoding the peer before deriving the key also means that the early return leaves no key
    // behind to wipe.
    const auto peer = encodeXorAddr(peerHost, 0, txID);
    if (!peer) return std::nullopt;
    auto key = longTermKey(credentials.username, realm, credentials.password);
    Bytes body = attrTLV(kAttrXorPeerAddress, *peer);
    appendCredentialAttrs(body, credentials, realm, nonce);
    auto msg = withIntegrity(stunMsg(kCreatePermissionRequest, txID, body), key);
    crypto::secureWipe(key);
    return msg;
}

// Lays the whole message out directly in `out`, so a caller that reuses the buffer can avoid an
// allocation per packet. `data` must not point into `out`, which is overwritten before the data is
// copied. On false `out` is left untouched.
bool writeSendIndication(Bytes& out, std::string_view peerHost, std::int64_t peerPort,
                         ByteSpan data, const TxID& txID) {
    if (peerPort < 0 || peerPort > 65535) return false;
    const auto octets = parseOctets(peerHost);
    if (!octets) return false;
    // 12 bytes for the peer attribute (4 of header, 8 of value), 4 for the data header, then the
    // padded data: 5 bytes of data give a body of 24. The zero fill below supplies the padding.
    const std::size_t body = 12 + 4 + padded(data.size());
    out.assign(kHeaderSize + body, 0);
    std::uint8_t* p = out.data();
    core::storeBE16(p, kSendIndication);
    core::storeBE16(p + 2, static_cast<std::uint16_t>(body));
    core::storeBE32(p + 4, kMagicCookie);
    std::copy(txID.begin(), txID.end(), p + 8);
    p += kHeaderSize;
    core::storeBE16(p, kAttrXorPeerAddress);
    core::storeBE16(p + 2, 8);
    writeXorAddrValue(p + 4, *octets, static_cast<std::uint16_t>(peerPort));
    p += 12;
    core::storeBE16(p, kAttrData);
    core::storeBE16(p + 2, static_cast<std::uint16_t>(data.size()));
    if (!data.empty()) std::copy(data.begin(), data.end(), p + 4);
    return true;
}

std::optional<Bytes> sendIndication(std::string_view peerHost, std::int64_t peerPort,
                                    ByteSpan data) {
    Bytes out;
    if (!writeSendIndication(out, peerHost, peerPort, data, randomTxID())) return std::nullopt;
    return out;
}

// ---- Readers -------------------------------------------------------------------------------

bool isSTUN(ByteSpan d) {
    return hasStunShape(d);
}

bool isBindingRequest(ByteSpan d) {
    return hasStunShape(d) && d[0] == 0x00 && d[1] == 0x01;
}

bool isBindingSuccess(ByteSpan d) {
    return hasStunShape(d) && d[0] == 0x01 && d[1] == 0x01;
}

// The returned attributes are a view into `d`. Bytes beyond the stated length are tolerated and
// left out: with a length of 8, a 30-byte datagram yields its bytes 20 to 27.
std::optional<Header> parseHeader(ByteSpan d) {
    if (d.size() < kHeaderSize || !hasStunShape(d)) return std::nullopt;
    const std::size_t length = core::loadBE16(d.data() + 2);
    if (d.size() < kHeaderSize + length) return std::nullopt;
    Header h;
    h.type = core::loadBE16(d.data());
    std::copy(d.begin() + 8, d.begin() + 20, h.txID.begin());
    h.attributes = d.subspan(kHeaderSize, length);
    return h;
}

// Returns a view of the first attribute of that type, without its padding. The walk stops with
// nullopt at an attribute that overruns the end, so matches before the damage are still found and
// later ones are not.
std::optional<ByteSpan> findAttr(ByteSpan attributes, std::uint16_t type) {
    std::size_t offset = 0;
    const std::size_t n = attributes.size();
    // The subtraction cannot wrap, because `next` is checked against `n` before it becomes the
    // offset.
    while (n - offset >= 4) {
        const std::uint16_t t = core::loadBE16(attributes.data() + offset);
        const std::size_t l = core::loadBE16(attributes.data() + offset + 2);
        // Offsets stay multiples of 4, so rounding the sum pads just this value: at offset 0 a
        // length of 5 leads to 12. A last attribute that lacks its padding bytes is therefore
        // refused.
        const std::size_t next = padded(offset + 4 + l);
        if (next > n) return std::nullopt;
        if (t == type) return attributes.subspan(offset + 4, l);
        offset = next;
    }
    return std::nullopt;
}

std::optional<HostPort> xorAddr(ByteSpan attributes, std::uint16_t type, const TxID&) {
    const auto v = findAttr(attributes, type);
    if (!v || v->size() < 8 || (*v)[1] != 0x01) return std::nullopt;
    HostPort hp;
    // The same XOR restores the port: 0x2C84 gives 0x0D96, which is 3478.
    hp.port = core::loadBE16(v->data() + 2) ^ 0x2112;
    for (int i = 0; i < 4; ++i) {
        if (i) hp.host.push_back('.');
        hp.host += std::to_string((*v)[4 + i] ^ kCookieBytes[i]);
    }
    return hp;
}

std::optional<std::uint32_t> u32Attr(ByteSpan attributes, std::uint16_t type) {
    const auto v = findAttr(attributes, type);
    if (!v || v->size() != 4) return std::nullopt;
    return core::loadBE32(v->data());
}

std::optional<std::string> textAttr(ByteSpan attributes, std::uint16_t type) {
    const auto v = findAttr(attributes, type);
    if (!v) return std::nullopt;
    return std::string(v->begin(), v->end());
}

std::optional<int> errorCode(ByteSpan attributes) {
    const auto v = findAttr(attributes, kAttrErrorCode);
    if (!v || v->size() < 4) return std::nullopt;
    // The hundreds digit sits in the low three bits of the third byte and the rest in the fourth:
    // 4 and 1 give 401. The reason text after them is ignored.
    return ((*v)[2] & 0x07) * 100 + (*v)[3];
}

// Recomputes the MAC that withIntegrity would have appended and compares the two. False also
// covers a malformed message and one without the attribute.
bool checkIntegrity(ByteSpan message, ByteSpan key) {
    const auto h = parseHeader(message);
    if (!h) return false;
    const auto mi = findAttr(h->attributes, kAttrMessageIntegrity);
    if (!mi || mi->size() != 20) return false;
    // Everything before the attribute, with the length field as if it were the last one.
    const std::size_t before = static_cast<std::size_t>(mi->data() - message.data()) - 4;
    // A copy is needed because the length field is rewritten before hashing. With 40 bytes of
    // attributes ahead of the MAC, `before` is 60 and the length becomes 64, even if further
    // attributes follow.
    Bytes covered(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(before));
    core::storeBE16(covered.data() + 2, static_cast<std::uint16_t>(before - kHeaderSize + 24));
    const auto mac = crypto::hmacSha1(key, covered);
    // The comparison's duration does not reveal how many leading bytes matched.
    return crypto::constantTimeEqual(mac, *mi);
}

std::optional<AllocateSuccess> parseAllocateSuccess(ByteSpan d) {
    const auto h = parseHeader(d);
    if (!h || h->type != kAllocateSuccess) return std::nullopt;
    auto relayed = xorAddr(h->attributes, kAttrXorRelayedAddress);
    auto mapped = xorAddr(h->attributes, kAttrXorMappedAddress);
    // Both addresses are required; a success message lacking either one, or giving it as IPv6,
    // counts as unusable.
    if (!relayed || !mapped) return std::nullopt;
    return AllocateSuccess{std::move(*relayed), std::move(*mapped)};
}

std::optional<DataIndication> parseDataIndication(ByteSpan d) {
    const auto h = parseHeader(d);
    if (!h || h->type != kDataIndication) return std::nullopt;
    auto from = xorAddr(h->attributes, kAttrXorPeerAddress);
    const auto data = findAttr(h->attributes, kAttrData);
    if (!from || !data) return std::nullopt;
    // The peer address is an own copy, but the payload is a view into `d` and must be used or
    // copied before that buffer is reused.
    return DataIndication{std::move(*from), *data};
}

}  // namespace STUNCodec

}  // namespace nimbrel::transport::wan
