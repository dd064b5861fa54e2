/*
 * Checks the crypto wrappers against published answers and against inputs they must refuse. The
 * vector tests turn hex text into byte arrays through arr and hex, run the primitive, and compare
 * with the expected bytes, mostly as hex so that a mismatch prints readably. The authenticated
 * cipher is exercised both through a reusable context and through one-shot functions, which must
 * agree. The remaining tests cover properties without a fixed answer: fresh keys agree, random
 * buffers differ, and wiping leaves zeros.
 */
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "support/hex.hpp"

using namespace nimbrel::platform::crypto;
using nimbrel::core::fromHex;
using nimbrel::core::toHex;

namespace {
using nimbrel::testsupport::hex;
// Parses hex into a fixed-size array. A string of the wrong length is reported as a test failure,
// and the copy is bounded by the shorter of the two sizes, so a bad literal neither reads nor
// writes out of range. Missing bytes stay zero, and because the check is non-fatal the caller
// carries on with that padded value.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
    Bytes b = hex(h);
    std::array<std::uint8_t, N> a{};
    EXPECT_EQ(b.size(), N);
    std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
    return a;
}
}  // namespace

// One known answer for the cipher, with each value except the name held as hex text. Ciphertext
// and tag are kept apart here, while the functions under test handle them as one run of bytes, so
// the test has to join them.
struct AeadVector {
    const char* name;
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

// RFC 8439 section 2.8.2 and appendix A.5.
static const AeadVector kAeadVectors[] = {
    {"rfc8439-2.8.2", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
     "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966"
     "204920636f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572"
     "652c2073756e73637265656e20776f756c642062652069742e",
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
     "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
     "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
    {"rfc8439-A.5", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
     "000000000102030405060708", "f33388860000000000004e91",
     "496e7465726e65742d4472616674732061726520647261667420646f63756d656e74732076616c696420666f"
     "722061206d6178696d756d206f6620736978206d6f6e74687320616e64206d617920626520757064617465642c"
     "207265706c616365642c206f72206f62736f6c65746564206279206f7468657220646f63756d656e7473206174"
     "20616e792074696d652e20497420697320696e617070726f70726961746520746f2075736520496e7465726e65"
     "742d447261667473206173207265666572656e6365206d6174657269616c206f7220746f206369746520746865"
     "6d206f74686572207468616e206173202fe2809c776f726b20696e2070726f67726573732e2fe2809d",
     "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e"
     "382d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd"
     "60f982b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c76"
     "7b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a"
     "0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a67276"
     "27097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b0270"
     "9b",
     "eead9d67890cbb22392336fea1851f38"},
};

TEST(ChaChaPoly, PublishedVectorsSealAndOpenWithOneContext) {
    for (const auto& v : kAeadVectors) {
        SCOPED_TRACE(v.name);
        auto key = arr<32>(v.key);
        auto nonce = arr<12>(v.nonce);
        Bytes aad = hex(v.aad), pt = hex(v.plaintext);
        Bytes expected = hex(v.ciphertext);
        Bytes tag = hex(v.tag);
        // The sealed form is the ciphertext followed directly by its 16-byte tag, so the tag is
        // appended before anything is compared or opened.
        expected.insert(expected.end(), tag.begin(), tag.end());

        ChaChaPolyContext ctx(key);
        // Twice on the same context: the cached key schedule must not carry state over.
        for (int round = 0; round < 2; ++round) {
            // The context writes through a bare pointer, so the caller must provide the plaintext
            // length plus 16 bytes for the tag.
            Bytes sealed(pt.size() + 16);
            ctx.seal(nonce, aad, pt, sealed.data());
            EXPECT_EQ(toHex(sealed), toHex(expected));
            Bytes opened(pt.size());
            // Opening starts from the published bytes rather than from the output of seal, so
            // matching mistakes in both directions cannot cancel out. A failure stops the test
            // before the output buffer is compared.
            ASSERT_TRUE(ctx.open(nonce, aad, expected, opened.data()));
            EXPECT_EQ(opened, pt);
        }
        // The one-shot functions must give the same bytes as the context, which keeps the two
        // interfaces interchangeable.
        EXPECT_EQ(chachaPolySeal(key, nonce, aad, pt), expected);
        EXPECT_EQ(chachaPolyOpen(key, nonce, aad, expected), pt);
    }
}

TEST(ChaChaPoly, RefusesTamperingAndShortInput) {
    auto key = arr<32>(kAeadVectors[0].key);
    auto nonce = arr<12>(kAeadVectors[0].nonce);
    Bytes aad = hex(kAeadVectors[0].aad);
    Bytes pt{1, 2, 3, 4};
    Bytes sealed = chachaPolySeal(key, nonce, aad, pt);
    // The sealed message is 4 ciphertext bytes plus 16 tag bytes. Bits 0 and 7 lie in the first
    // ciphertext byte, bit 32 is the lowest bit of byte 4, where the tag starts, and bit 159 is
    // the highest bit of byte 19, the last one. Damage at either edge of either part must be
    // noticed.
    for (std::size_t bit : {0u, 7u, 8u * 4, 8u * 4 + 127}) {
        Bytes bad = sealed;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(chachaPolyOpen(key, nonce, aad, bad).has_value()) << "bit " << bit;
    }
    Bytes otherAad = aad;
    // The additional data is not carried in the sealed bytes, yet one changed bit in it must still
    // make opening fail.
    otherAad[0] ^= 1;
    EXPECT_FALSE(chachaPolyOpen(key, nonce, otherAad, sealed).has_value());
    auto otherNonce = nonce;
    otherNonce[11] ^= 1;
    EXPECT_FALSE(chachaPolyOpen(key, otherNonce, aad, sealed).has_value());
    // Fifteen bytes cannot hold a 16-byte tag, so the length has to be checked before the tag
    // position is worked out by subtraction.
    EXPECT_FALSE(chachaPolyOpen(key, nonce, aad, Bytes(15)).has_value());
    // Empty plaintext: the tag alone.
    Bytes empty = chachaPolySeal(key, nonce, {}, {});
    EXPECT_EQ(empty.size(), 16u);
    // Success with an empty message must stay distinct from refusal: the result holds an empty
    // byte vector, not an empty optional.
    EXPECT_EQ(chachaPolyOpen(key, nonce, {}, empty), Bytes{});
}

TEST(X25519, Rfc7748Section6_1) {
    SecretKey32 alice(arr<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    SecretKey32 bob(arr<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    EXPECT_EQ(toHex(x25519::publicKey(alice)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(x25519::publicKey(bob)),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key, and both orders must
    // reach the same published secret.
    EXPECT_EQ(toHex(x25519::sharedSecret(alice, x25519::publicKey(bob)).raw()), shared);
    EXPECT_EQ(toHex(x25519::sharedSecret(bob, x25519::publicKey(alice)).raw()), shared);
}

// The points with coordinate 0 and 1 have small order, and X25519 private scalars are multiples of
// 8, so the result is all zeros whatever key is used. That is why a random private key serves
// here.
TEST(X25519, LowOrderPeerKeyIsAnError) {
    SecretKey32 k = x25519::generatePrivateKey();
    Key32 zero{};
    Key32 one{};
    // Coordinates are little-endian, so setting the first byte makes the number 1.
    one[0] = 1;
    for (const Key32& bad : {zero, one}) {
        try {
            x25519::sharedSecret(k, bad);
            // Reached only if no exception was thrown. An exception of another type is not caught
            // here and fails the test through the framework.
            ADD_FAILURE() << "expected an error";
        } catch (const CryptoError& e) {
            EXPECT_EQ(e.code, CryptoError::Code::allZeroSharedSecret);
        }
    }
    // Fresh keys agree.
    SecretKey32 a = x25519::generatePrivateKey(), b = x25519::generatePrivateKey();
    EXPECT_EQ(x25519::sharedSecret(a, x25519::publicKey(b)).raw(),
              x25519::sharedSecret(b, x25519::publicKey(a)).raw());
}

TEST(Hashes, Sha256HmacMd5HmacSha1) {
    EXPECT_EQ(toHex(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 streaming;
    // Splitting the input as "a" and "bc" must not affect the digest, since only the joined bytes
    // count.
    streaming.update(asBytes("a"));
    streaming.update(asBytes("bc"));
    EXPECT_EQ(streaming.finalize(), sha256("abc"));
    // No update happens between the two finalize calls, so the second must give the digest of
    // empty input rather than a repeat of "abc".
    EXPECT_EQ(toHex(streaming.finalize()), toHex(sha256(""))) << "finalize resets for reuse";

    // RFC 4231 test cases 1 and 2.
    Bytes key1(20, 0x0b);
    EXPECT_EQ(toHex(hmacSha256(key1, asBytes("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(toHex(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    EXPECT_EQ(toHex(md5(asBytes(""))), "d41d8cd98f00b204e9800998ecf8427e");
    // RFC 2202 test case 2.
    EXPECT_EQ(toHex(hmacSha1(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(Random, FillsAndCompares) {
    std::array<std::uint8_t, 32> a{}, b{};
    randomBytes(a);
    randomBytes(b);
    // Both arrays start zeroed, so a generator that wrote nothing would leave them equal and fail
    // here. Two real 32-byte draws match with a chance of only 1 in 2^256.
    EXPECT_NE(a, b);
    EXPECT_TRUE(constantTimeEqual(a, a));
    EXPECT_FALSE(constantTimeEqual(a, b));
    // Inputs of different length compare unequal even though the shorter one is a prefix of the
    // longer.
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2}, Bytes{1, 2, 3}));
    secureWipe(a);
    EXPECT_EQ(a, (std::array<std::uint8_t, 32>{}));
}
