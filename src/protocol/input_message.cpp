/*
 * Delegates both directions to the shared tagged-message helpers, which work on the bare variant,
 * not its wrapper.
 */
#include "protocol/input_message.hpp"

#include "protocol/tagged_message.hpp"

namespace nimbrel::protocol {

void InputMessage::encode(BinaryWriter& w) const {
    detail::encodeTagged(w, value);
}

InputMessage InputMessage::decode(BinaryReader& r) {
    InputMessage m;
    m.value = detail::decodeTagged<Value>(r);
    return m;
}

}  // namespace nimbrel::protocol
