// Header parsing and datagram opening on arbitrary bytes: nothing but a refusal or a packet
// whose header re-serialises to the bytes it came from.
#include <cstdlib>

#include "protocol/packet.hpp"

using namespace nimbrel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::array<std::uint8_t, 32> key{7, 7, 7};
    static PacketOpener opener(key);
    static PacketSealer sealer(key);
    const nimbrel::core::ByteSpan in(data, size);

    if (auto h = PacketHeader::parse(in)) {
        const auto back = h->bytes();
        if (!std::equal(back.begin(), back.end(), data)) std::abort();
    }
    std::array<std::uint8_t, 2048> out;
    if (size <= out.size() + kPacketOverhead) {
        if (opener.tryOpen(in, out)) std::abort();  // nothing random may authenticate
    }
    try {
        Packet::open(in, key);
        std::abort();
    } catch (const PacketError&) {
    }
    // Sealing the input as a payload must open back to it.
    if (size <= kMaxPacketPlaintext) {
        std::array<std::uint8_t, 1200> datagram;
        const PacketHeader h{Channel::bulk, PacketFlags{0x01}, 1, 2, size};
        const std::size_t len = sealer.seal(h, in, datagram);
        auto opened = opener.tryOpen(nimbrel::core::ByteSpan(datagram.data(), len), out);
        if (!opened || *opened != h || !std::equal(in.begin(), in.end(), out.begin())) std::abort();
    }
    return 0;
}
