#pragma once
// The name of a host or a client in service adverts, the paired-device list, the relay and the
// logs: the lowercase hex SHA-256 of its 32 raw public-key bytes, 64 characters.
#include <string>

#include "core/bytes.hpp"

namespace nimbrel::protocol {

std::string makeFingerprint(core::ByteSpan publicKey);

}  // namespace nimbrel::protocol
