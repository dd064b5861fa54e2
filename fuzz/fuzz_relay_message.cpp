// Relay signalling text from the network and strict base64: the reader never fails in any way but
// by refusing, a base64 text it accepts is the one canonical encoding of what it decoded, and any
// bytes encode to a text that decodes back to them.
#include <cstdlib>
#include <string_view>

#include "transport/wan/base64.hpp"
#include "transport/wan/relay_message.hpp"

using namespace nimbrel::transport::wan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto raw = RawRelayMessage::parse(text)) {
        auto message = decodeRelayMessage(*raw);
        if (message && raw->type == "challenge") std::abort();  // never a message of its own
    }
    if (auto decoded = base64Decode(text)) {
        if (base64Encode(*decoded) != text) std::abort();
    }
    const nimbrel::core::ByteSpan bytes(data, size);
    auto back = base64Decode(base64Encode(bytes));
    if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) std::abort();
    return 0;
}
