#pragma once
// The six-word pairing phrase: a pure function of the host's static public key.
#include <optional>
#include <string>
#include <string_view>

#include "protocol/noise_session.hpp"

namespace nimbrel::protocol::PairingPhrase {

// Six words of the word list joined by single spaces.
std::string derive(const PublicKey& publicKey);

// Whether typed text, once normalised, is exactly the phrase of the key. Text that is not
// UTF-8 never is.
bool validate(std::string_view input, const PublicKey& publicKey);

// Lower case, split at TAB and every space separator (Unicode Zs), empty words dropped, joined
// with single spaces. Empty for text that is not UTF-8. Lower-casing maps only what can end up
// ASCII (A-Z and U+212A KELVIN SIGN): every other character's lower case is not ASCII, so it
// can never match a phrase and is left as it is.
std::optional<std::string> normalize(std::string_view input);

}  // namespace nimbrel::protocol::PairingPhrase
