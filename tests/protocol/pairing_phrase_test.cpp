/*
 * Checks how a public key becomes a phrase of six words and how typed text is compared with it.
 * Fixed examples and a hash over the word list tie down the derivation, while the list rules keep
 * the words short, distinct and free of listed sound-alikes. The remaining tests cover random keys
 * and then the normalising step, which folds case and separators before a phrase is compared.
 */
#include "protocol/pairing_phrase.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/pairing_labels.hpp"

using namespace nimbrel::protocol;
namespace crypto = nimbrel::platform::crypto;
using nimbrel::protocol::pairing_labels::kWords;

namespace {
// Expects 64 hex digits: EXPECT_TRUE doesn't stop on bad input, and the copy takes 32 bytes
// whatever was decoded.
PublicKey publicKeyFromHex(std::string_view h) {
    nimbrel::core::Bytes b;
    EXPECT_TRUE(nimbrel::core::fromHex(h, b));
    PublicKey k{};
    std::copy_n(b.begin(), 32, k.begin());
    return k;
}
}  // namespace

// Frozen: these phrases must never change, or hosts and clients of different builds stop
// understanding each other.
TEST(PairingPhrase, GoldenDerivations) {
    struct Case {
        std::string_view publicKey;
        std::string_view phrase;
    };
    // The first key and phrase also appear in the fixed exchange of the pairing tests, so a change
    // in derivation shows in both. The second key is the X25519 base point, 9 in little-endian
    // form.
    const Case cases[] = {
        {"07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c",
         "flag royal zone bison lime cliff"},
        {"0900000000000000000000000000000000000000000000000000000000000000",
         "eagle image skate stove cycle razor"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PairingPhrase::derive(publicKeyFromHex(c.publicKey)), c.phrase);
}

// Frozen: the whole word list, in order (SHA-256 of the words joined by line feeds).
TEST(PairingPhrase, GoldenWordList) {
    std::string joined;
    for (auto w : kWords) {
        // The line feed goes between words, not after the last one. Without a separator, moving a
        // letter from one word to its neighbour would leave the hash unchanged.
        if (!joined.empty()) joined += '\n';
        joined += w;
    }
    EXPECT_EQ(nimbrel::core::toHex(crypto::sha256(joined)),
              "c06621f49197e2d66610d270c6413d69bdab5300987090e93ba9fb85ee562cbe");
}

TEST(PairingPhrase, WordListRules) {
    std::set<std::string_view> seen;
    for (auto w : kWords) {
        // Three to five letters per word also bounds a phrase: six words and five spaces give 6 *
        // 3 + 5 = 23 to 6 * 5 + 5 = 35 characters, the limits used for derived phrases below.
        EXPECT_GE(w.size(), 3u) << w;
        EXPECT_LE(w.size(), 5u) << w;
        for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
        // insert reports false for a word already in the set, which names the duplicate; the size
        // check after the loop would give just a number.
        EXPECT_TRUE(seen.insert(w).second) << "duplicate " << w;
    }
    // 256 distinct words can carry eight bits each, so at most 48 bits in a phrase of six.
    EXPECT_EQ(seen.size(), 256u);

    // Words that sound alike (also in accents that drop a final r): at most one of each group
    // may be in the list, or a phrase read aloud is ambiguous.
    const std::vector<std::vector<std::string_view>> homophones = {
        {"angle", "angel"},   {"bare", "bear"},    {"beach", "beech"},   {"berry", "bury"},
        {"board", "bored"},   {"cedar", "seeder"}, {"chili", "chile"},   {"coral", "choral"},
        {"dear", "deer"},     {"fair", "fare"},    {"flour", "flower"},  {"hare", "hair"},
        {"hart", "heart"},    {"llama", "lama"},   {"mask", "masque"},   {"medal", "meddle"},
        {"metal", "mettle"},  {"mist", "missed"},  {"panda", "pander"},  {"pasta", "pastor"},
        {"pearl", "purl"},    {"pedal", "peddle"}, {"plain", "plane"},   {"rain", "reign", "rein"},
        {"sail", "sale"},     {"sauce", "source"}, {"sea", "see"},       {"sonny", "sunny"},
        {"steak", "stake"},   {"tail", "tale"},    {"tuna", "tuner"},    {"wail", "whale"},
        {"weak", "week"},     {"wheel", "weal"},   {"whirled", "world"}, {"rose", "rows"},
        {"knight", "night"},  {"road", "rode"},    {"son", "sun"},       {"stair", "stare"},
        {"deer", "dear"},     {"toe", "tow"},      {"sole", "soul"},     {"pair", "pear", "pare"},
        {"quiet", "quite"},   {"onion", "union"},  {"dairy", "diary"},   {"ferry", "fairy"},
        {"cymbal", "symbol"},
    };
    for (const auto& group : homophones) {
        int present = 0;
        // Counts members of the group found in the list. A group with none passes, so the table
        // may name words the list doesn't use.
        for (auto w : group) present += seen.count(w) ? 1 : 0;
        EXPECT_LE(present, 1) << group.front();
    }
}

TEST(PairingPhrase, DeriveIsStableAndWellFormed) {
    for (int i = 0; i < 50; ++i) {
        // A new random key each round, so these checks rest on properties that hold for any key
        // and not on particular words.
        const PublicKey key = crypto::x25519::publicKey(crypto::x25519::generatePrivateKey());
        const std::string phrase = PairingPhrase::derive(key);
        EXPECT_EQ(phrase, PairingPhrase::derive(key));
        EXPECT_GE(phrase.size(), 23u);
        EXPECT_LE(phrase.size(), 35u);
        // Five spaces together with the length limits and the self-validation stand for six words
        // with single separators.
        EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 5);
        EXPECT_TRUE(PairingPhrase::validate(phrase, key));
    }
}

TEST(PairingPhrase, ValidateNormalisesOnlyCaseAndSeparators) {
    const PublicKey key =
        publicKeyFromHex("07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
    ASSERT_EQ(PairingPhrase::derive(key), "flag royal zone bison lime cliff");
    struct Case {
        const char* name;
        std::string input;
        bool accepted;
    };
    // Space, tab and Unicode space characters separate words, in runs or at the ends, but line
    // feeds and carriage returns don't, even at the end. U+200B is not a space character in
    // Unicode despite its name. U+0130 lower-cases to an i with a combining dot, so it must not
    // pass for a plain i in "bison".
    const Case cases[] = {
        {"as derived", "flag royal zone bison lime cliff", true},
        {"upper case", "FLAG ROYAL Zone Bison LIME cliff", true},
        {"tab", "flag\troyal zone bison lime cliff", true},
        {"repeated spaces", "flag   royal zone  bison lime cliff", true},
        {"leading and trailing", "  \tflag royal zone bison lime cliff \t ", true},
        {"no-break space", "flag\u00A0royal zone bison lime cliff", true},
        {"em space and ideographic space", "flag\u2003royal\u3000zone bison lime cliff", true},
        {"narrow no-break space", "flag\u202Froyal zone bison lime cliff", true},
        {"empty", "", false},
        {"only separators", " \t ", false},
        {"word missing", "flag royal zone bison lime", false},
        {"word added", "flag royal zone bison lime cliff cliff", false},
        {"two words swapped", "royal flag zone bison lime cliff", false},
        {"trailing line feed", "flag royal zone bison lime cliff\n", false},
        {"line feed between words", "flag\nroyal zone bison lime cliff", false},
        {"carriage return", "flag royal zone bison lime cliff\r", false},
        {"zero width space is no separator", "flag\u200Broyal zone bison lime cliff", false},
        {"prefix of a word", "fla royal zone bison lime cliff", false},
        {"not UTF-8", "flag royal zone bison lime cliff\xff", false},
        {"dotted capital I lower-cases to non-ASCII", "flag royal zone b\u0130son lime cliff",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PairingPhrase::validate(c.input, key), c.accepted) << c.name;
}

TEST(PairingPhrase, NormalizeTable) {
    // U+212A lower-cases to an ASCII k, so it is folded, and the double space shrinks to one.
    EXPECT_EQ(PairingPhrase::normalize("\u212Aite  LAKE"), "kite lake");  // KELVIN SIGN
    EXPECT_EQ(PairingPhrase::normalize("\u1680a\u2000b\u200Ac\u205Fd"), "a b c d");
    EXPECT_EQ(PairingPhrase::normalize("caf\u00C9"), "caf\u00C9");  // its lower case is not ASCII
    EXPECT_EQ(PairingPhrase::normalize(""), "");
    // Malformed UTF-8 gives no value, which keeps it apart from the empty string that empty input
    // gives.
    EXPECT_EQ(PairingPhrase::normalize("\xc3\x28"), std::nullopt);
}
