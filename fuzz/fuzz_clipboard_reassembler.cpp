// The clipboard reassembler fed a stream of datagrams: the input is split into datagrams by a
// one-byte length prefix each. It must never fail, never hold more than its ceiling, and every
// payload it yields must re-serialise.
#include <cstdlib>

#include "protocol/clipboard_payload.hpp"

using namespace nimbrel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ClipboardReassembler r;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        const nimbrel::core::ByteSpan datagram(data + at + 1, n);
        at += 1 + n;
        if (auto p = r.receive(datagram)) {
            if (ClipboardPayload::decode(p->encode()) != *p) std::abort();
        }
        if (r.inProgress && r.inProgress->buf.size() > kClipboardMaxItemSize) std::abort();
    }
    return 0;
}
