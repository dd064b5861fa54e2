// The host's reading of the datagrams that arrive before a peer is authenticated: the knock and
// Noise message 1. Input: one length byte L, then L bytes read as the knock, then the rest read
// as the "QXN1" datagram; the whole input is also read as either datagram on its own. Nothing may
// crash, only a 36-byte "QXG0" datagram is a knock, and an accepted message 1 is never answered
// twice.
#include <algorithm>
#include <cstdlib>

#include "transport/lan/handshake_datagrams.hpp"

using namespace nimbrel;
using namespace nimbrel::transport::lan;

namespace {
// Fixed, so that the seed corpus can hold a whole valid exchange: its knock and message 1 were
// made with the client private key of 32 bytes 0x22 against this host key.
const protocol::PrivateKey& hostKey() {
    static const protocol::PrivateKey key([] {
        protocol::PublicKey raw{};
        raw.fill(0x11);
        return raw;
    }());
    return key;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const core::ByteSpan in(data, size);
    if (readKnock(in) &&
        (size != kKnockSize || !std::equal(kMagicKnock.begin(), kMagicKnock.end(), data)))
        std::abort();
    if (auto m = readNoise1(in); m && m->size() + 4 != size) std::abort();
    if (size == 0) return 0;

    const std::size_t knockSize = std::min<std::size_t>(data[0], size - 1);
    const auto knock = in.subspan(1, knockSize);
    const auto noise1 = in.subspan(1 + knockSize);
    const auto clientKey = readKnock(knock);
    if (!clientKey) return 0;
    Noise1ReplayGuard guard(8);
    auto reply = answerNoise1(hostKey(), *clientKey, noise1, guard);
    if (!reply) return 0;
    if (reply->datagram.size() < 4 + 48 ||
        !std::equal(kMagicNoise2.begin(), kMagicNoise2.end(), reply->datagram.begin()))
        std::abort();
    if (answerNoise1(hostKey(), *clientKey, noise1, guard)) std::abort();  // a replay is refused
    return 0;
}
