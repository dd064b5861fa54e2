#pragma once
// Standard base64 (RFC 4648 section 4: "+" and "/", "=" padding). The decoder is strict, so one
// byte string has exactly one accepted text: no whitespace or line breaks, length a multiple of
// four, padding only at the end, and the unused bits of the last character zero.
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace nimbrel::transport::wan {

std::string base64Encode(core::ByteSpan bytes);
std::optional<core::Bytes> base64Decode(std::string_view text);

}  // namespace nimbrel::transport::wan
