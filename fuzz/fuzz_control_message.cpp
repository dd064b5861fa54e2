// Control message decoding: every input decodes or fails with a decoder error, and what decodes
// encodes to bytes that decode to the same message.
#include <cmath>
#include <cstdlib>

#include "protocol/control_message.hpp"

using namespace nimbrel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nimbrel::core::ByteSpan in(data, size);
    std::optional<ControlMessage> m;
    try {
        m = ControlMessage::decodeSkipping(in);
    } catch (const BinaryDecoderError& e) {
        if (e.kind == BinaryDecoderError::Case::unknownDiscriminant) std::abort();
        return 0;
    }
    if (!m) return 0;
    const auto bytes = BinaryEncoder::encode(*m);
    const auto again = BinaryDecoder::decode<ControlMessage>(bytes);
    // NaN floats never compare equal; compare the bytes instead.
    if (BinaryEncoder::encode(again) != bytes) std::abort();
    return 0;
}
