/*
 * Turns file-transfer messages into bulk datagrams and back. Encoding visits the variant and
 * writes the tag, the transfer ID and then the fields of that case; decoding switches on the first
 * byte and reads the same fields in the same order. The two switch-like halves must therefore
 * change together, along with the tag enum and the variant's order. Failures on either side come
 * out as FTError.
 */
#include "protocol/file_transfer_message.hpp"

namespace nimbrel::protocol {

using FTCase = FTError::Case;
using M = FileTransferMessage;

const char* FTError::what() const noexcept {
    switch (kind) {
        case FTCase::unknownTag:
            return "FTError.unknownTag";
        case FTCase::truncated:
            return "FTError.truncated";
        case FTCase::badSHA256:
            return "FTError.badSHA256";
        case FTCase::nameTooLong:
            return "FTError.nameTooLong";
        case FTCase::invalidName:
            return "FTError.invalidName";
    }
    return "FTError";
}

// The generic lambda compiles only while each case has a transferID member of the same type, so a
// new case needs one too.
std::uint32_t FileTransferMessage::transferID() const {
    return std::visit([](const auto& c) { return c.transferID; }, value);
}

std::vector<std::uint8_t> FileTransferMessage::encode() const {
    core::ByteWriter w;
    const auto tagByte = static_cast<std::uint8_t>(tag());
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, M::offer>) {
                // The three checks run before the first byte is written. A default-constructed
                // message is an offer with an empty digest, so it fails here.
                if (c.sha256.size() != 32) throw FTError(FTCase::badSHA256);
                if (c.name.size() > 0xFFFF) throw FTError(FTCase::nameTooLong);
                if (!core::isValidUTF8(c.name)) throw FTError(FTCase::invalidName);
                // 47 is the fixed part: tag 1, ID 4, digest 32, size 8 and name length 2.
                w.reserve(47 + c.name.size());
                w.u8(tagByte);
                w.u32(c.transferID);
                w.bytes(c.sha256);
                w.u64(c.totalSize);
                // The cast loses nothing, because names above 65535 bytes were refused above.
                w.u16(static_cast<std::uint16_t>(c.name.size()));
                w.bytes(std::string_view(c.name));
            } else if constexpr (std::is_same_v<C, M::accept>) {
                w.u8(tagByte);
                w.u32(c.transferID);
                w.u64(c.resumeOffset);
            } else if constexpr (std::is_same_v<C, M::progress>) {
                w.u8(tagByte);
                w.u32(c.transferID);
                w.u64(c.bytesReceived);
            } else if constexpr (std::is_same_v<C, M::chunk>) {
                // Tag 1, ID 4 and offset 8 make the 13 bytes before the data.
                w.reserve(13 + c.data.size());
                w.u8(tagByte);
                w.u32(c.transferID);
                w.u64(c.offset);
                w.bytes(c.data);
            } else {  // reject, complete, abort
                w.u8(tagByte);
                w.u32(c.transferID);
            }
        },
        value);
    return w.take();
}

FileTransferMessage FileTransferMessage::decode(core::ByteSpan bytes) {
    // An empty datagram has no tag to read, so it counts as unknownTag and not as truncated.
    if (bytes.empty()) throw FTError(FTCase::unknownTag);
    core::ByteReader r(bytes.subspan(1));
    try {
        switch (bytes[0]) {
            case 0x10: {
                M::offer o;
                o.transferID = r.u32();
                const auto digest = r.bytes(32);
                o.sha256.assign(digest.begin(), digest.end());
                o.totalSize = r.u64();
                // The two-byte length is read first and then decides how many bytes the name
                // takes.
                const auto name = r.bytes(r.u16());
                if (!core::isValidUTF8(name)) throw FTError(FTCase::invalidName);
                o.name.assign(name.begin(), name.end());
                return o;
            }
            case 0x11: {
                const std::uint32_t id = r.u32();
                return M::accept{id, r.u64()};
            }
            case 0x12:
                return M::reject{r.u32()};
            case 0x13: {
                M::chunk c;
                c.transferID = r.u32();
                c.offset = r.u64();
                // The data has no length field, so whatever follows the offset belongs to the
                // chunk.
                const auto data = r.rest();
                c.data.assign(data.begin(), data.end());
                return c;
            }
            case 0x14:
                return M::complete{r.u32()};
            case 0x15: {
                const std::uint32_t id = r.u32();
                return M::progress{id, r.u64()};
            }
            case 0x16:
                return M::abort{r.u32()};
            default:
                throw FTError(FTCase::unknownTag);
        }
    } catch (const core::ByteUnderflow&) {
        // Only underflow is translated; an FTError thrown inside the switch passes through
        // unchanged.
        throw FTError(FTCase::truncated);
    }
}

}  // namespace nimbrel::protocol
