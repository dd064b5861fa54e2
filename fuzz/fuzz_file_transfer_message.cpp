// File-transfer message decoding: every input decodes or fails with FTError, and what decodes
// encodes back to a message that decodes the same.
#include <cstdlib>

#include "protocol/file_transfer_message.hpp"

using namespace nimbrel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FileTransferMessage m;
    try {
        m = FileTransferMessage::decode(nimbrel::core::ByteSpan(data, size));
    } catch (const FTError&) {
        return 0;
    }
    if (size == 0 || !FileTransferMessage::isFileTransferBulk(data[0])) std::abort();
    if (FileTransferMessage::decode(m.encode()) != m) std::abort();
    return 0;
}
