#pragma once
// The pairing link a client scans:
// nimbrel://pair?v=1&pub=<fingerprint>&phrase=<phrase>[&relay=<host>], each name and value
// percent-encoded as a URL query item (a space is %20, never "+").
#include <string>
#include <string_view>

namespace nimbrel::shell {

std::string pairingURL(std::string_view fingerprint, std::string_view phrase,
                       std::string_view relayHost);
// Percent-encodes everything but the characters a URL query item may carry as they are.
std::string percentEncodeQueryItem(std::string_view text);

}  // namespace nimbrel::shell
