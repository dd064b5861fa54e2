/*
 * Derives a six-word phrase from a public key and checks typed text against it. derive hashes the
 * key and a label and lets digest bytes pick the words; normalize brings typed text to the same
 * lower-case, single-spaced form, so validate is a plain string comparison.
 */
#include "protocol/pairing_phrase.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "protocol/pairing_labels.hpp"

namespace nimbrel::protocol::PairingPhrase {

namespace crypto = platform::crypto;

namespace {

// Decodes one code point of text already known to be valid UTF-8.
char32_t decodeAt(std::string_view s, std::size_t& i) {
    // The lead byte alone gives the length, so the text must have passed core::isValidUTF8.
    // Example: E2 80 89 has two extra bytes and builds 0x2, 0x80, then 0x2009, a separator.
    const auto b0 = static_cast<unsigned char>(s[i]);
    int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0   ? b0
                  : extra == 1 ? (b0 & 0x1F)
                  : extra == 2 ? (b0 & 0x0F)
                               : (b0 & 0x07);
    ++i;
    for (int k = 0; k < extra; ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

bool isSeparator(char32_t c) {
    if (c == U'\t' || c == U' ' || c == 0x00A0 || c == 0x1680 || c == 0x202F || c == 0x205F ||
        c == 0x3000)
        return true;
    return c >= 0x2000 && c <= 0x200A;  // en quad .. hair space
}

}  // namespace

std::string derive(const PublicKey& publicKey) {
    crypto::Sha256 sha;
    sha.update(publicKey);
    sha.update(crypto::asBytes(pairing_labels::kPhraseLabel));
    const auto digest = sha.finalize();
    std::string phrase;
    // A byte is 0 to 255 and the list has 256 entries, so each index is in range without a modulo.
    // Words may repeat.
    for (int i = 0; i < 6; ++i) {
        if (i) phrase += ' ';
        phrase += pairing_labels::kWords[digest[static_cast<std::size_t>(i)]];
    }
    return phrase;
}

std::optional<std::string> normalize(std::string_view input) {
    if (!core::isValidUTF8(input)) return std::nullopt;
    std::string out;
    std::string word;
    auto flush = [&] {
        // Skipping empty words drops leading, trailing and repeated separators: "  Acorn \t FIG "
        // becomes "acorn fig".
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    for (std::size_t i = 0; i < input.size();) {
        const std::size_t start = i;
        const char32_t c = decodeAt(input, i);
        if (isSeparator(c)) {
            flush();
        } else if (c >= U'A' && c <= U'Z') {
            word += static_cast<char>(c - U'A' + U'a');
        } else if (c == 0x212A) {  // KELVIN SIGN lower-cases to ASCII k
            word += 'k';
        } else {
            word.append(input.substr(start, i - start));
        }
    }
    // The last word may have no separator after it. Input without words gives an empty string, not
    // nullopt.
    flush();
    return out;
}

bool validate(std::string_view input, const PublicKey& publicKey) {
    const auto normalized = normalize(input);
    return normalized && *normalized == derive(publicKey);
}

}  // namespace nimbrel::protocol::PairingPhrase
