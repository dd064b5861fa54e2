/*
 * Runs the Noise IK handshake between an initiator and a responder in memory, then uses the two
 * sessions it yields. Control goes writeMessage1, readMessage1, writeMessage2, readMessage2; the
 * last two calls also hand out the session of their side. One test pins every byte to a published
 * vector by fixing the ephemeral keys, while the others use random keys and check sizes, error
 * cases and phases. Two kinds of refusal matter throughout: a wrong length or a wrong phase leaves
 * the object usable, but a failure during cryptographic processing ends the handshake.
 */
#include "protocol/noise_handshake.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/bytes.hpp"
#include "support/hex.hpp"

using namespace nimbrel::protocol;
namespace crypto = nimbrel::platform::crypto;
using nimbrel::core::Bytes;
using nimbrel::core::fromHex;
using nimbrel::core::toHex;

namespace {

using nimbrel::testsupport::hex;

// Decodes a hex string into a raw key. Exactly 32 bytes are copied without a length check, so the
// string must hold at least 64 hex digits.
PrivateKey privateKey(std::string_view h) {
    Bytes b = hex(h);
    crypto::Key32 raw{};
    std::copy_n(b.begin(), 32, raw.begin());
    return PrivateKey(raw);
}

PublicKey publicOf(const PrivateKey& k) {
    return crypto::x25519::publicKey(k);
}

// Returns the case of the NoiseError that the callable throws; other exception types escape and
// fail the test. The value returned when nothing is thrown is a filler: even a test that expects
// nonceExhausted still fails, because ADD_FAILURE has already been recorded.
template <class F>
NoiseError::Case noiseErrorOf(F&& f) {
    try {
        f();
    } catch (const NoiseError& e) {
        return e.kind;
    }
    ADD_FAILURE() << "no NoiseError thrown";
    return NoiseError::Case::nonceExhausted;
}

// The Noise_IK_25519_ChaChaPoly_SHA256 entry of the public-domain cacophony vector set.
struct IkVector {
    static constexpr std::string_view prologue = "4a6f686e2047616c74";
    static constexpr std::string_view initStatic =
        "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
    static constexpr std::string_view initEphemeral =
        "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
    // The public half of respStatic. The test derives it again and asserts equality first, so a
    // broken key derivation shows up there and not as a puzzling ciphertext mismatch.
    static constexpr std::string_view initRemoteStatic =
        "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62";
    static constexpr std::string_view respStatic =
        "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
    static constexpr std::string_view respEphemeral =
        "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
    static constexpr std::string_view handshakeHash =
        "0b0f68fb0c27e03ce9b97565995ed4838cc0581b762ef72b062f6a546419fad7";
    struct Message {
        std::string_view payload;
        std::string_view ciphertext;
    };
    // The first two entries are the handshake messages, whose ciphertext is the whole message
    // including the ephemeral public key. The other four are transport messages, sent in turn
    // starting with the initiator.
    static constexpr Message messages[] = {
        {"4c756477696720766f6e204d69736573",
         "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944718da798efbcd91528520204f"
         "9"
         "04b9bd6c7413dccdc214d951e15253e39987f18146e8cd0873654207148333479d4d16c289f0294b29960a72f"
         "4"
         "8e0b7bba2e89083169825e59642148d492020664ccf7"},
        {"4d757272617920526f746862617264",
         "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f1448088435361e70b2ed446e6c9ec387d1"
         "d"
         "6b3b840f194e373979d241b203c4acafccf5"},
        {"462e20412e20486179656b", "050e9f3c8fac16b68dbce8f8c4bfbf6617c897f9ada4aa29aa19c8"},
        {"4361726c204d656e676572", "344233a6cabb7141d80f3da2fedc311d9646bbb0f505afe403a667"},
        {"4a65616e2d426170746973746520536179",
         "62cdeeb172ad7ade7aa7d9e069da5790f12331bfa00177787a1d0810c67dc3b2b4"},
        {"457567656e2042f6686d20766f6e2042617765726b",
         "029bead1b40992327044d409d9a1f3ad8f36c3c452775d557e18bbeb2e8dfcead32d514024"},
    };
};

// Makes an ephemeral key source that returns the same key on every call, which is what makes the
// handshake output reproducible. The key is parsed once and captured by value, so the source does
// not depend on the string afterwards.
detail::EphemeralKeySource fixed(std::string_view h) {
    return [k = privateKey(h)] { return k; };
}

}  // namespace

TEST(NoiseVector, PublishedIkVectorMatchesByteForByte) {
    using V = IkVector;
    const Bytes prologue = hex(V::prologue);
    const PrivateKey initS = privateKey(V::initStatic);
    const PrivateKey respS = privateKey(V::respStatic);
    ASSERT_EQ(toHex(publicOf(respS)), V::initRemoteStatic);

    // In IK the initiator must know the responder's static key beforehand, while the responder
    // learns the initiator's from message 1 and looks it up in its authorized list. Both need the
    // same prologue.
    NoiseInitiator initiator(initS, publicOf(respS), prologue, fixed(V::initEphemeral));
    const PublicKey authorized[] = {publicOf(initS)};
    NoiseResponder responder(respS, authorized, prologue, fixed(V::respEphemeral));

    const Bytes m1 = initiator.writeMessage1(hex(V::messages[0].payload));
    EXPECT_EQ(toHex(m1), V::messages[0].ciphertext);
    EXPECT_EQ(toHex(responder.readMessage1(m1)), V::messages[0].payload);
    ASSERT_TRUE(responder.remoteStaticKey());
    EXPECT_EQ(*responder.remoteStaticKey(), publicOf(initS));

    // The responder has its session as soon as it has written message 2; the initiator gets the
    // matching one only by reading that message.
    auto [m2, respSession] = responder.writeMessage2(hex(V::messages[1].payload));
    EXPECT_EQ(toHex(m2), V::messages[1].ciphertext);
    auto [payload2, initSession] = initiator.readMessage2(m2);
    EXPECT_EQ(toHex(payload2), V::messages[1].payload);

    // Both sides must end with the same hash over the handshake, and it must equal the published
    // one.
    EXPECT_EQ(toHex(initSession.handshakeHash), V::handshakeHash);
    EXPECT_EQ(toHex(respSession.handshakeHash), V::handshakeHash);

    // Transport messages alternate initiator, responder, ...; each is a framework transport
    // message, which our framing carries behind its 8-byte little-endian counter.
    for (std::size_t i = 2; i < std::size(V::messages); ++i) {
        const bool fromInitiator = (i % 2) == 0;
        NoiseSession& sender = fromInitiator ? initSession : respSession;
        NoiseSession& receiver = fromInitiator ? respSession : initSession;
        // Each direction counts from zero on its own: i = 2 and 3 both carry counter 0, i = 4 and
        // 5 both carry counter 1.
        const std::uint64_t counter = (i - 2) / 2;
        const Bytes sealed = sender.encrypt(hex(V::messages[i].payload));
        // The 24 extra bytes are the 8-byte counter in front and the 16-byte tag behind. The
        // 11-byte payload at i = 2 thus becomes 35 bytes, of which the last 27 are compared with
        // the vector.
        ASSERT_EQ(sealed.size(), hex(V::messages[i].payload).size() + 24);
        EXPECT_EQ(nimbrel::core::loadLE64(sealed.data()), counter);
        EXPECT_EQ(toHex({sealed.data() + 8, sealed.size() - 8}), V::messages[i].ciphertext) << i;
        EXPECT_EQ(toHex(receiver.decrypt(sealed)), V::messages[i].payload);
    }
}

namespace {

// Fresh key pairs for both sides. Members are initialized in declaration order, so the private
// keys must stay above the public keys derived from them.
struct Pair {
    PrivateKey initS = crypto::x25519::generatePrivateKey();
    PrivateKey respS = crypto::x25519::generatePrivateKey();
    PublicKey initPub = publicOf(initS);
    PublicKey respPub = publicOf(respS);
};

}  // namespace

TEST(NoiseHandshake, EmptyExchangeHasFixedSizesAndMatchingKeys) {
    Pair p;
    NoiseInitiator initiator(p.initS, p.respPub);
    const PublicKey authorized[] = {p.initPub};
    NoiseResponder responder(p.respS, authorized);
    const Bytes m1 = initiator.writeMessage1();
    // 96 is 32 for the ephemeral key, 32 + 16 for the sealed static key with its tag, and 16 for
    // the tag of the empty payload.
    EXPECT_EQ(m1.size(), 96u);
    EXPECT_TRUE(responder.readMessage1(m1).empty());
    auto r2 = responder.writeMessage2();
    // 48 is 32 for the ephemeral key plus 16 for the payload tag; message 2 carries no static key.
    EXPECT_EQ(r2.message.size(), 48u);
    auto i2 = initiator.readMessage2(r2.message);
    EXPECT_TRUE(i2.payload.empty());
    // The keys are crossed: what one side sends with, the other receives with. The two directions
    // must also differ from each other, since both start counting at zero and would otherwise
    // reuse a key and nonce pair.
    EXPECT_EQ(i2.session.sendKey.raw(), r2.session.receiveKey.raw());
    EXPECT_EQ(i2.session.receiveKey.raw(), r2.session.sendKey.raw());
    EXPECT_NE(i2.session.sendKey.raw(), i2.session.receiveKey.raw());
    EXPECT_EQ(i2.session.handshakeHash, r2.session.handshakeHash);
    EXPECT_EQ(initiator.phase(), NoiseInitiator::Phase::done);
    EXPECT_EQ(responder.phase(), NoiseResponder::Phase::done);
}

TEST(NoiseHandshake, FreshEphemeralKeysEveryRun) {
    Pair p;
    NoiseInitiator a(p.initS, p.respPub), b(p.initS, p.respPub);
    const Bytes m1a = a.writeMessage1(), m1b = b.writeMessage1();
    // The first 32 bytes are the ephemeral public key in the clear. With the same static keys on
    // both sides, they differ only if each initiator draws a new ephemeral key.
    EXPECT_NE(Bytes(m1a.begin(), m1a.begin() + 32), Bytes(m1b.begin(), m1b.begin() + 32));
}

TEST(NoiseHandshake, ResponderRefusesBadMessage1) {
    Pair p;
    const PublicKey authorized[] = {p.initPub};
    NoiseInitiator initiator(p.initS, p.respPub);
    const Bytes m1 = initiator.writeMessage1();

    {  // too short: refused before any cryptography, the responder stays usable
        NoiseResponder responder(p.respS, authorized);
        EXPECT_EQ(noiseErrorOf([&] {
                      responder.readMessage1({m1.data(), 95});
                  }),
                  NoiseError::Case::invalidMessage);
        EXPECT_EQ(responder.phase(), NoiseResponder::Phase::initial);
        EXPECT_NO_THROW(responder.readMessage1(m1));
    }
    // one flipped bit anywhere in the sealed static key or payload
    for (std::size_t byte : {32u, 50u, 79u, 80u, 95u}) {
        // Bytes 32 to 79 are the sealed static key with its tag and bytes 80 to 95 the tag of the
        // empty payload, so the offsets touch both ends of each part.
        Bytes bad = m1;
        bad[byte] ^= 0x01;
        NoiseResponder responder(p.respS, authorized);
        EXPECT_EQ(noiseErrorOf([&] { responder.readMessage1(bad); }),
                  NoiseError::Case::authenticationFailed)
            << byte;
        EXPECT_EQ(responder.phase(), NoiseResponder::Phase::failed);
        // With byte 80 or 95 flipped, the static key has already been opened when the payload tag
        // fails. It must still not be reported, because the message as a whole was not
        // authenticated.
        EXPECT_FALSE(responder.remoteStaticKey());
        // a failed handshake object is dead, even for the genuine message
        EXPECT_EQ(noiseErrorOf([&] { responder.readMessage1(m1); }),
                  NoiseError::Case::unexpectedMessage);
        EXPECT_EQ(noiseErrorOf([&] { responder.writeMessage2(); }),
                  NoiseError::Case::unexpectedMessage);
    }
}

TEST(NoiseHandshake, UnknownStaticKeysAreRefused) {
    Pair p;
    const PublicKey stranger = publicOf(crypto::x25519::generatePrivateKey());
    struct Case {
        const char* name;
        std::vector<PublicKey> authorized;
    };
    // The empty list matters as much as the wrong key: having no authorized keys means that nobody
    // is let in, not that the check is off.
    const Case cases[] = {{"other key", {stranger}}, {"no keys at all", {}}};
    for (const auto& c : cases) {
        NoiseInitiator initiator(p.initS, p.respPub);
        NoiseResponder responder(p.respS, c.authorized);
        // The message is genuine and decrypts, so the refusal is unknownStaticKey and not
        // authenticationFailed.
        EXPECT_EQ(noiseErrorOf([&] { responder.readMessage1(initiator.writeMessage1()); }),
                  NoiseError::Case::unknownStaticKey)
            << c.name;
        EXPECT_FALSE(responder.remoteStaticKey()) << c.name;
    }
}

TEST(NoiseHandshake, DifferentProloguesFail) {
    Pair p;
    const PublicKey authorized[] = {p.initPub};
    // The prologue is not sent but mixed into the handshake hash, so a difference in its last byte
    // makes the first sealed field fail to open.
    const Bytes a{1, 2, 3}, b{1, 2, 4};
    NoiseInitiator initiator(p.initS, p.respPub, a);
    NoiseResponder responder(p.respS, authorized, b);
    EXPECT_EQ(noiseErrorOf([&] { responder.readMessage1(initiator.writeMessage1()); }),
              NoiseError::Case::authenticationFailed);
}

TEST(NoiseHandshake, WrongResponderKeyFailsAuthentication) {
    Pair p;
    const PublicKey authorized[] = {p.initPub};
    // The initiator encrypts to some other responder's key. The two sides then compute different
    // shared secrets, which shows as a failed tag when message 1 is read.
    NoiseInitiator initiator(p.initS, publicOf(crypto::x25519::generatePrivateKey()));
    NoiseResponder responder(p.respS, authorized);
    EXPECT_EQ(noiseErrorOf([&] { responder.readMessage1(initiator.writeMessage1()); }),
              NoiseError::Case::authenticationFailed);
}

TEST(NoiseHandshake, CallsOutOfOrderAreUnexpected) {
    Pair p;
    const PublicKey authorized[] = {p.initPub};
    NoiseInitiator initiator(p.initS, p.respPub);
    NoiseResponder responder(p.respS, authorized);

    // 48 bytes is the length of a valid message 2 with an empty payload, so only the phase can be
    // the reason for the refusal.
    EXPECT_EQ(noiseErrorOf([&] { initiator.readMessage2(Bytes(48)); }),
              NoiseError::Case::unexpectedMessage);
    EXPECT_EQ(noiseErrorOf([&] { responder.writeMessage2(); }),
              NoiseError::Case::unexpectedMessage);
    // Wrong-phase calls change nothing: the handshake still completes.
    const Bytes m1 = initiator.writeMessage1();
    EXPECT_EQ(noiseErrorOf([&] { initiator.writeMessage1(); }),
              NoiseError::Case::unexpectedMessage);
    responder.readMessage1(m1);
    EXPECT_EQ(noiseErrorOf([&] { responder.readMessage1(m1); }),
              NoiseError::Case::unexpectedMessage);
    auto r2 = responder.writeMessage2();
    EXPECT_EQ(noiseErrorOf([&] { responder.writeMessage2(); }),
              NoiseError::Case::unexpectedMessage);
    EXPECT_NO_THROW(initiator.readMessage2(r2.message));
    EXPECT_EQ(noiseErrorOf([&] { initiator.readMessage2(r2.message); }),
              NoiseError::Case::unexpectedMessage);
    EXPECT_EQ(noiseErrorOf([&] { initiator.writeMessage1(); }),
              NoiseError::Case::unexpectedMessage);
}

TEST(NoiseHandshake, InitiatorRefusesBadMessage2) {
    Pair p;
    const PublicKey authorized[] = {p.initPub};
    NoiseInitiator initiator(p.initS, p.respPub);
    NoiseResponder responder(p.respS, authorized);
    responder.readMessage1(initiator.writeMessage1());
    // The two-byte payload makes this message 50 bytes long. The 47-byte view taken below is one
    // byte under the minimum of 48 and leaves the initiator waiting, so the next attempt is still
    // processed.
    Bytes m2 = responder.writeMessage2(Bytes{9, 9}).message;

    EXPECT_EQ(noiseErrorOf([&] {
                  initiator.readMessage2({m2.data(), 47});
              }),
              NoiseError::Case::invalidMessage);
    EXPECT_EQ(initiator.phase(), NoiseInitiator::Phase::awaitingMessage2);
    m2.back() ^= 0x80;
    EXPECT_EQ(noiseErrorOf([&] { initiator.readMessage2(m2); }),
              NoiseError::Case::authenticationFailed);
    // Flipping the same bit again restores the genuine message, so the refusal that follows comes
    // from the initiator's state alone.
    m2.back() ^= 0x80;
    // after a failed step the initiator is finished, even with the genuine message
    EXPECT_EQ(noiseErrorOf([&] { initiator.readMessage2(m2); }),
              NoiseError::Case::unexpectedMessage);
}

TEST(NoiseHandshake, PayloadsAndProloguesOfAnyLength) {
    Pair p;
    const PublicKey authorized[] = {p.initPub};
    // A long prologue must not change the message sizes: they come to 96 + 1000 = 1096 and 48 + 1
    // = 49 bytes.
    const Bytes prologue(300, 0x5A);
    const Bytes payload1(1000, 0x11), payload2(1, 0x22);
    NoiseInitiator initiator(p.initS, p.respPub, prologue);
    NoiseResponder responder(p.respS, authorized, prologue);
    const Bytes m1 = initiator.writeMessage1(payload1);
    EXPECT_EQ(m1.size(), 96 + payload1.size());
    EXPECT_EQ(responder.readMessage1(m1), payload1);
    auto r2 = responder.writeMessage2(payload2);
    EXPECT_EQ(r2.message.size(), 48 + payload2.size());
    EXPECT_EQ(initiator.readMessage2(r2.message).payload, payload2);
}

// X25519 refuses a low-order point because the shared secret would be all zeros. The error arrives
// as CryptoError and not as NoiseError, so a caller of readMessage1 must be ready for both; the
// responder still ends up failed.
TEST(NoiseHandshake, LowOrderEphemeralKeyIsPassedOnFromX25519) {
    Pair p;
    const PublicKey authorized[] = {p.initPub};
    NoiseResponder responder(p.respS, authorized);
    Bytes m1(96, 0);  // an all-zero ephemeral key is of low order
    EXPECT_THROW(responder.readMessage1(m1), crypto::CryptoError);
    EXPECT_EQ(responder.phase(), NoiseResponder::Phase::failed);
}

TEST(NoiseSessionFraming, CountersAndReplays) {
    Pair p;
    const PublicKey authorized[] = {p.initPub};
    NoiseInitiator initiator(p.initS, p.respPub);
    NoiseResponder responder(p.respS, authorized);
    responder.readMessage1(initiator.writeMessage1());
    auto r2 = responder.writeMessage2();
    NoiseSession client = initiator.readMessage2(r2.message).session;
    NoiseSession host = std::move(r2.session);

    const Bytes first = client.encrypt({});
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(nimbrel::core::loadLE64(first.data()), 0u);
    const Bytes second = client.encrypt(Bytes{1, 2, 3});
    EXPECT_EQ(nimbrel::core::loadLE64(second.data()), 1u);

    EXPECT_TRUE(host.decrypt(first).empty());
    // A replayed message fails like a forged one, and the refusal does not disturb the session:
    // the next genuine message still opens.
    EXPECT_EQ(noiseErrorOf([&] { host.decrypt(first); }), NoiseError::Case::authenticationFailed);
    EXPECT_EQ(host.decrypt(second), (Bytes{1, 2, 3}));

    // counters may skip but never go back
    std::vector<Bytes> sealed;
    for (int i = 0; i < 4; ++i)
        sealed.push_back(client.encrypt(Bytes{static_cast<std::uint8_t>(i)}));
    // counters now 2, 3, 4, 5
    EXPECT_EQ(host.decrypt(sealed[3]), Bytes{3});
    // sealed[3] with counter 5 has just been accepted, so sealed[2] with counter 4 is refused
    // although it is genuine and was never opened. Messages overtaken on the way are lost.
    EXPECT_EQ(noiseErrorOf([&] { host.decrypt(sealed[2]); }),
              NoiseError::Case::authenticationFailed);

    // One byte less than the 24 that counter and tag need, so this is refused for its form before
    // any decryption.
    EXPECT_EQ(noiseErrorOf([&] { host.decrypt(Bytes(23)); }), NoiseError::Case::invalidMessage);
    Bytes tampered = client.encrypt(Bytes{7});
    // Byte 8 is the first one behind the counter. The counter itself is 6, newer than the last
    // accepted 5, so the refusal comes from the tag and not from replay protection.
    tampered[8] ^= 1;
    EXPECT_EQ(noiseErrorOf([&] { host.decrypt(tampered); }),
              NoiseError::Case::authenticationFailed);
    // the wrong direction's key does not open it
    EXPECT_EQ(noiseErrorOf([&] { client.decrypt(client.encrypt(Bytes{1})); }),
              NoiseError::Case::authenticationFailed);

    // Sets the counter to its end instead of sending that many messages. Noise reserves the
    // largest nonce, so encrypt must throw here; wrapping to zero would reuse nonces under the
    // same key.
    client.sendNonce = UINT64_MAX;
    EXPECT_EQ(noiseErrorOf([&] { client.encrypt({}); }), NoiseError::Case::nonceExhausted);
}
