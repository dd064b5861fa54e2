/*
 * Converts control messages to and from their tagged binary form by handing the variant of cases
 * to shared helpers.
 */
#include "protocol/control_message.hpp"

#include "protocol/tagged_message.hpp"

namespace nimbrel::protocol {

void ControlMessage::encode(BinaryWriter& w) const {
    detail::encodeTagged(w, value);
}

ControlMessage ControlMessage::decode(BinaryReader& r) {
    ControlMessage m;
    m.value = detail::decodeTagged<Value>(r);
    return m;
}

std::optional<ControlMessage> ControlMessage::decodeSkipping(core::ByteSpan bytes) {
    try {
        return BinaryDecoder::decode<ControlMessage>(bytes);
    } catch (const BinaryDecoderError& e) {
        // An unknown tag becomes an empty result; input that ends early, for example, still
        // throws.
        if (e.kind == BinaryDecoderError::Case::unknownDiscriminant) return std::nullopt;
        throw;
    }
}

}  // namespace nimbrel::protocol
