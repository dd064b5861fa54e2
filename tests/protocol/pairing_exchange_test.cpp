/*
 * Plays both sides of the pairing handshake in memory, passing frames by hand from host to client
 * and back. The host's offer carries its ephemeral and static public keys; the client checks the
 * typed phrase against the static key and answers with its own keys, a MAC and a label; the host
 * checks that MAC and returns a confirm frame, which the client verifies against the offer it
 * saved. The tests fix the bytes of one full run, then alter, truncate, extend or replay single
 * frames and check which error results. Since the phrase enters the key derivation on both sides,
 * a wrong phrase shows up as a failed MAC at the host.
 */
#include "protocol/pairing_exchange.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/bytes.hpp"
#include "protocol/pairing_labels.hpp"
#include "protocol/pairing_phrase.hpp"

using namespace nimbrel::protocol;
namespace crypto = nimbrel::platform::crypto;
using nimbrel::core::Bytes;
using nimbrel::core::toHex;

namespace {

// Builds a recognisable key from consecutive bytes: counting(33) holds 33 to 64. Values past 255
// would wrap around because of the cast.
PrivateKey counting(std::uint8_t first) {
    crypto::Key32 k{};
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return PrivateKey(k);
}

// The key is captured by value, so the returned source stays valid after k is gone. It hands out
// the same key on every call, which makes a run repeatable.
detail::EphemeralKeySource fixed(const PrivateKey& k) {
    return [k] { return k; };
}

PublicKey pub(const PrivateKey& k) {
    return crypto::x25519::publicKey(k);
}

template <class F>
PairingError::Case pairingErrorOf(F&& f) {
    // Only PairingError is caught; any other exception leaves the helper and fails the test that
    // called it.
    try {
        f();
    } catch (const PairingError& e) {
        return e.kind;
    }
    // Records a failure that does not stop the test. The value returned next is a filler: even
    // where declined is the expected case, the recorded failure still fails the test.
    ADD_FAILURE() << "no PairingError thrown";
    return PairingError::Case::declined;
}

// Fresh random static keys for one test. The phrase depends on the host's public key alone, so it
// stays the same across several exchanges with that host.
struct Parties {
    PrivateKey hostStatic = crypto::x25519::generatePrivateKey();
    PrivateKey clientStatic = crypto::x25519::generatePrivateKey();
    std::string phrase() const { return PairingPhrase::derive(pub(hostStatic)); }
};

// A client that skips the phrase test and proves knowledge of some other phrase.
Bytes forgedResponse(const Bytes& offer, const PrivateKey& clientStatic, std::string_view phrase) {
    const PrivateKey ce = crypto::x25519::generatePrivateKey();
    PublicKey he{}, hs{};
    // Byte 0 of the offer is its type, bytes 1 to 32 the ephemeral key and bytes 33 to 64 the
    // static key.
    std::copy_n(offer.begin() + 1, 32, he.begin());
    std::copy_n(offer.begin() + 33, 32, hs.begin());
    const PublicKey cePub = pub(ce), csPub = pub(clientStatic);
    // The transcript T is host ephemeral, client ephemeral, host static: 96 bytes. The order
    // matters, because the host must build the same bytes to reach the same MAC key.
    Bytes t(he.begin(), he.end());
    t.insert(t.end(), cePub.begin(), cePub.end());
    t.insert(t.end(), hs.begin(), hs.end());
    // The phrase enters here, as the message of an HMAC keyed by the label. A different phrase
    // gives a different salt, and from it a different prk, key and MAC.
    const auto salt =
        crypto::hmacSha256(crypto::asBytes(pairing_labels::kSaltLabel), crypto::asBytes(phrase));
    const auto shared = crypto::x25519::sharedSecret(ce, he);
    // This is HKDF's extract step. The HMAC over info with a final byte 1, below, is the first
    // expand block, which yields 32 bytes and needs no second round.
    const auto prk = crypto::hmacSha256(salt, shared.raw());
    Bytes info = t;
    info.insert(info.end(), pairing_labels::kInfoLabel.begin(), pairing_labels::kInfoLabel.end());
    info.push_back(1);
    const auto k = crypto::hmacSha256(prk, info);
    // The client static key is not part of T, so it is added to the MAC input here; that is how a
    // swapped static key gets noticed.
    Bytes macInput{pairing_labels::kClientMacLabel};
    macInput.insert(macInput.end(), t.begin(), t.end());
    macInput.insert(macInput.end(), csPub.begin(), csPub.end());
    const auto mac = crypto::hmacSha256(k, macInput);
    Bytes r{2};
    r.insert(r.end(), cePub.begin(), cePub.end());
    r.insert(r.end(), csPub.begin(), csPub.end());
    r.insert(r.end(), mac.begin(), mac.end());
    // A two-byte label length of zero, which makes the frame 1 + 32 + 32 + 32 + 2 = 99 bytes.
    r.push_back(0);
    r.push_back(0);
    return r;
}

}  // namespace

// Frozen: a full exchange with fixed keys. These bytes change only if the labels, the word list
// or the derivation change, which would break pairing with every earlier build.
TEST(PairingExchange, GoldenExchange) {
    // The four keys run over 1 to 32, 33 to 64, 65 to 96 and 97 to 128, so no two share a byte and
    // a mix-up between them would change the frames.
    const PrivateKey hostStatic = counting(1), hostEphemeral = counting(33);
    const PrivateKey clientStatic = counting(65), clientEphemeral = counting(97);
    HostPairingState host(hostStatic, fixed(hostEphemeral));
    ClientPairingState client(clientStatic, "flag royal zone bison lime cliff", "Test Laptop",
                              fixed(clientEphemeral));

    EXPECT_EQ(toHex(host.offerFrame()),
              "015869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b07a37cbc142093c8"
              "b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
    const auto offer = client.processOffer(host.offerFrame());
    // The tail reads 000b and then eleven bytes, "Test Laptop": the label length is two bytes,
    // high byte first.
    EXPECT_EQ(toHex(offer.responseFrame),
              "02244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad4964b101b1d0be5a87"
              "04bd078f9895001fc03e8e9f9522f188dd128d9846d48466141f97a15e3cdff69786fe15cb18cfd24f"
              "6f13a2cc33e306f199c62f2e46b9aa000b54657374204c6170746f70");
    EXPECT_EQ(offer.hostStaticKey, pub(hostStatic));
    const auto result = host.processResponse(offer.responseFrame);
    EXPECT_EQ(toHex(result.confirmFrame),
              "03004727e01bfdd07858d61161fa5d26f055c27d8b131bb2a35f13c832ccf960ed41");
    EXPECT_EQ(result.clientPublicKey, pub(clientStatic));
    EXPECT_EQ(result.label, "Test Laptop");
    EXPECT_NO_THROW(client.verifyConfirm(result.confirmFrame, offer.savedOffer));
}

TEST(PairingExchange, TypedPhraseVariantsComplete) {
    Parties p;
    std::string typed = p.phrase();
    // Upper case, tabs and outer spaces must be normalised before the phrase enters the key
    // derivation, not just for the client's own test. Otherwise the client would get a different
    // salt and the host would refuse its MAC.
    for (auto& c : typed) c = c == ' ' ? '\t' : static_cast<char>(std::toupper(c));
    typed = "  " + typed + "   ";
    HostPairingState host(p.hostStatic);
    ClientPairingState client(p.clientStatic, typed, "Kitchen iPad \u2014 \u00e9");
    const auto offer = client.processOffer(host.offerFrame());
    const auto result = host.processResponse(offer.responseFrame);
    EXPECT_EQ(result.label, "Kitchen iPad \u2014 \u00e9");
    EXPECT_EQ(result.clientPublicKey, pub(p.clientStatic));
    // One type byte, one status byte and a 32-byte MAC. The decline frame has the same type with
    // status 1 and no MAC.
    EXPECT_EQ(result.confirmFrame.size(), 34u);
    EXPECT_NO_THROW(client.verifyConfirm(result.confirmFrame, offer.savedOffer));
    EXPECT_EQ(HostPairingState::declineFrame(), (Bytes{3, 1}));
    EXPECT_EQ(ClientPairingState::ackFrame(), (Bytes{4, 0}));
}

TEST(PairingExchange, WrongPhraseNeverLeavesTheClient) {
    Parties p;
    std::string wrong = p.phrase();
    // Replaces the first word, whose length is the position of the first space. rfind at position
    // 0 is a starts-with test: if the random phrase already begins with "zebra", "yacht" is used,
    // so the result can't be right by chance.
    wrong.replace(0, wrong.find(' '), wrong.rfind("zebra", 0) == 0 ? "yacht" : "zebra");
    HostPairingState host(p.hostStatic);
    ClientPairingState client(p.clientStatic, wrong, "x");
    // The error comes out of processOffer itself, so no response frame is produced that could
    // carry a proof made from the wrong phrase.
    EXPECT_EQ(pairingErrorOf([&] { client.processOffer(host.offerFrame()); }),
              PairingError::Case::phraseMismatch);
    // The right phrase with a byte that can't occur in UTF-8. It counts as a mismatch and not as a
    // malformed message.
    ClientPairingState notUtf8(p.clientStatic, p.phrase() + "\xff", "x");
    EXPECT_EQ(pairingErrorOf([&] { notUtf8.processOffer(host.offerFrame()); }),
              PairingError::Case::phraseMismatch);
}

TEST(PairingExchange, ForgedProofIsDeclined) {
    Parties p;
    HostPairingState host(p.hostStatic);
    // The frame is well formed and made for this very offer, so the MAC is the one thing that can
    // fail. The host object stays usable after the refusal, as the next call shows.
    const Bytes forged = forgedResponse(host.offerFrame(), p.clientStatic, "wrong words here");
    EXPECT_EQ(pairingErrorOf([&] { host.processResponse(forged); }),
              PairingError::Case::authenticationFailed);
    // the same forger with the right phrase is accepted: the helper is faithful
    EXPECT_NO_THROW(
        host.processResponse(forgedResponse(host.offerFrame(), p.clientStatic, p.phrase())));

    ClientPairingState client(p.clientStatic, p.phrase(), "x");
    const auto offer = client.processOffer(host.offerFrame());
    EXPECT_EQ(pairingErrorOf([&] {
                  // A decline carries no MAC, so the client reports it from the two bytes alone.
                  client.verifyConfirm(HostPairingState::declineFrame(), offer.savedOffer);
              }),
              PairingError::Case::declined);
}

TEST(PairingExchange, TamperingBreaksTheProof) {
    Parties p;
    const PublicKey otherKey = pub(crypto::x25519::generatePrivateKey());
    struct Case {
        const char* name;
        std::size_t offset;  // in the response frame
    };
    // Offsets into type (0), ephemeral key (1 to 32), static key (33 to 64) and MAC (65 to 96).
    // Testing the last MAC byte as well as the first shows that the comparison covers both ends.
    const Case responseCases[] = {{"client ephemeral key", 1},
                                  {"client static key", 33},
                                  {"client MAC", 65},
                                  {"MAC end", 96}};
    for (const auto& c : responseCases) {
        HostPairingState host(p.hostStatic);
        ClientPairingState client(p.clientStatic, p.phrase(), "x");
        Bytes response = client.processOffer(host.offerFrame()).responseFrame;
        response[c.offset] ^= 0x01;
        EXPECT_EQ(pairingErrorOf([&] { host.processResponse(response); }),
                  PairingError::Case::authenticationFailed)
            << c.name;
    }
    {  // the whole client static key replaced
        HostPairingState host(p.hostStatic);
        ClientPairingState client(p.clientStatic, p.phrase(), "x");
        Bytes response = client.processOffer(host.offerFrame()).responseFrame;
        // The replacement is a valid key, so nothing about its form gives it away; the mismatch
        // lies in the MAC input.
        std::copy(otherKey.begin(), otherKey.end(), response.begin() + 33);
        EXPECT_EQ(pairingErrorOf([&] { host.processResponse(response); }),
                  PairingError::Case::authenticationFailed);
    }
    {  // the host ephemeral key altered on the way to the client changes T
        HostPairingState host(p.hostStatic);
        ClientPairingState client(p.clientStatic, p.phrase(), "x");
        Bytes offer = host.offerFrame();
        // Byte 5 lies in the ephemeral key. The static key is untouched, so the phrase still
        // matches and the client answers normally; the host then disagrees because its own T holds
        // the original key.
        offer[5] ^= 0x40;
        const auto r = client.processOffer(offer);
        EXPECT_EQ(pairingErrorOf([&] { host.processResponse(r.responseFrame); }),
                  PairingError::Case::authenticationFailed);
    }
    {  // the confirm MAC altered on the way back
        HostPairingState host(p.hostStatic);
        ClientPairingState client(p.clientStatic, p.phrase(), "x");
        const auto r = client.processOffer(host.offerFrame());
        Bytes confirm = host.processResponse(r.responseFrame).confirmFrame;
        // Index 33 is the last byte of the 34-byte confirm frame, so the type and status stay
        // valid and the MAC check is reached.
        confirm[33] ^= 0x01;
        EXPECT_EQ(pairingErrorOf([&] { client.verifyConfirm(confirm, r.savedOffer); }),
                  PairingError::Case::authenticationFailed);
    }
    {  // a response replayed to a new exchange
        // Both hosts share the static key and so the phrase, but each draws its own ephemeral key.
        // T and the shared secret therefore differ, and the response fits the first host alone.
        HostPairingState first(p.hostStatic), second(p.hostStatic);
        ClientPairingState client(p.clientStatic, p.phrase(), "x");
        const Bytes response = client.processOffer(first.offerFrame()).responseFrame;
        EXPECT_NO_THROW(first.processResponse(response));
        EXPECT_EQ(pairingErrorOf([&] { second.processResponse(response); }),
                  PairingError::Case::authenticationFailed);
    }
}

TEST(PairingExchange, ResponseFraming) {
    Parties p;
    HostPairingState host(p.hostStatic);
    // Makes a new client for each label while the host stays the same, so one offer answers for
    // the frames built here.
    auto responseFor = [&](std::string label) {
        ClientPairingState client(p.clientStatic, p.phrase(), std::move(label));
        return client.processOffer(host.offerFrame()).responseFrame;
    };
    const Bytes empty = responseFor("");
    ASSERT_EQ(empty.size(), 99u);
    EXPECT_EQ(host.processResponse(empty).label, "");
    EXPECT_EQ(pairingErrorOf([&] {
                  // A view one byte short of the minimum, which cuts the label length in half.
                  host.processResponse({empty.data(), 98});
              }),
              PairingError::Case::invalidMessage);

    const Bytes five = responseFor("abcde");
    EXPECT_EQ(pairingErrorOf([&] {
                  // The length field says 5 but four label bytes follow. The declared length must
                  // be checked against what is there before the label is read.
                  host.processResponse({five.data(), five.size() - 1});
              }),
              PairingError::Case::invalidMessage);
    Bytes trailing = five;
    // Bytes beyond the declared label length are ignored, so a longer frame is still accepted.
    trailing.insert(trailing.end(), {0xde, 0xad});
    EXPECT_EQ(host.processResponse(trailing).label, "abcde");

    // A label that isn't UTF-8 doesn't fail the pairing; a fixed name takes its place. The literal
    // is split because \xfe followed by abc would be read as one long hex escape.
    EXPECT_EQ(host.processResponse(responseFor("\xff\xfe"
                                               "abc"))
                  .label,
              "Unknown");

    Bytes wrongType = empty;
    wrongType[0] = 1;
    EXPECT_EQ(pairingErrorOf([&] { host.processResponse(wrongType); }),
              PairingError::Case::invalidMessage);
    // The size must be tested before the type byte is read, as there is no byte 0 here.
    EXPECT_EQ(pairingErrorOf([&] { host.processResponse({}); }),
              PairingError::Case::invalidMessage);

    // a low-order client ephemeral key: X25519's own failure is passed on unchanged
    Bytes lowOrder = empty;
    std::fill(lowOrder.begin() + 1, lowOrder.begin() + 33, 0);
    EXPECT_THROW(host.processResponse(lowOrder), crypto::CryptoError);
}

TEST(PairingExchange, OverlongLabelIsCutAtACharacterBoundary) {
    Parties p;
    HostPairingState host(p.hostStatic);
    // The length field holds at most 65535. Cutting there would keep the first half of the
    // two-byte character, so the cut falls back to 65534.
    std::string label(65534, 'a');
    label += "\u00e9";  // two bytes: the whole would be 65536
    ClientPairingState client(p.clientStatic, p.phrase(), label);
    const Bytes response = client.processOffer(host.offerFrame()).responseFrame;
    EXPECT_EQ(response.size(), 99u + 65534u);
    EXPECT_EQ(host.processResponse(response).label, std::string(65534, 'a'));
}

TEST(PairingExchange, OfferAndConfirmFraming) {
    Parties p;
    HostPairingState host(p.hostStatic);
    ClientPairingState client(p.clientStatic, p.phrase(), "x");
    const Bytes& offer = host.offerFrame();
    ASSERT_EQ(offer.size(), 65u);
    // Repeated calls return the same offer. The host needs this, because a new ephemeral key per
    // call would no longer fit a response to the offer already sent.
    EXPECT_EQ(offer, host.offerFrame());

    EXPECT_EQ(pairingErrorOf([&] {
                  client.processOffer({offer.data(), 64});
              }),
              PairingError::Case::invalidMessage);
    EXPECT_EQ(pairingErrorOf([&] { client.processOffer({}); }), PairingError::Case::invalidMessage);
    Bytes wrongType = offer;
    wrongType[0] = 2;
    EXPECT_EQ(pairingErrorOf([&] { client.processOffer(wrongType); }),
              PairingError::Case::invalidMessage);

    Bytes longOffer = offer;
    // The client keeps the long offer whole, yet both MACs still match the host, which sent 65
    // bytes. So the extra bytes don't enter T.
    longOffer.insert(longOffer.end(), {1, 2, 3, 4, 5});
    const auto r = client.processOffer(longOffer);
    EXPECT_EQ(r.savedOffer, longOffer);
    const Bytes confirm = host.processResponse(r.responseFrame).confirmFrame;
    EXPECT_NO_THROW(client.verifyConfirm(confirm, r.savedOffer));

    struct Case {
        const char* name;
        Bytes frame;
        Bytes savedOffer;
        PairingError::Case expected;
    };
    // The confirm frame used here has just been verified, so the two saved-offer cases fail on
    // account of the offer alone. The decline is shorter than a confirm but keeps its own result,
    // while a lone type byte without a status is invalid.
    const Case cases[] = {
        {"33-byte confirm", Bytes(confirm.begin(), confirm.end() - 1), offer,
         PairingError::Case::invalidMessage},
        {"decline", {3, 1}, offer, PairingError::Case::declined},
        {"ack instead of confirm", {4, 0}, offer, PairingError::Case::invalidMessage},
        {"one byte", {3}, offer, PairingError::Case::invalidMessage},
        {"no saved offer", confirm, {}, PairingError::Case::invalidMessage},
        {"short saved offer", confirm, Bytes(offer.begin(), offer.end() - 1),
         PairingError::Case::invalidMessage},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairingErrorOf([&] { client.verifyConfirm(c.frame, c.savedOffer); }), c.expected)
            << c.name;
}
