#pragma once
// The DNS-SD service types: the host advertises them, a client's browsers look for them.

namespace nimbrel::transport::lan {

inline constexpr const char* kSessionServiceType = "_nimbrel._udp";
inline constexpr const char* kPairingServiceType = "_nimbrel-pair._tcp";

}  // namespace nimbrel::transport::lan
