// Input message decoding: every input decodes or fails with a decoder error, and what decodes
// re-encodes stably.
#include <cstdlib>

#include "protocol/input_message.hpp"

using namespace nimbrel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputMessage m;
    try {
        m = BinaryDecoder::decode<InputMessage>(nimbrel::core::ByteSpan(data, size));
    } catch (const BinaryDecoderError&) {
        return 0;
    }
    const auto bytes = BinaryEncoder::encode(m);
    if (BinaryEncoder::encode(BinaryDecoder::decode<InputMessage>(bytes)) != bytes) std::abort();
    return 0;
}
