#pragma once
// File-transfer messages on the bulk channel, packed by hand: a tag byte 0x10 to 0x16, then the
// fields big-endian. Bulk datagrams whose first byte lies in 0x10..0x1F belong here; every other
// bulk datagram is a clipboard datagram.
#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.hpp"

namespace nimbrel::protocol {

// Data bytes per chunk of a sending side. One bulk datagram carries at most 1155 chunk bytes, so a
// sender must cut chunks to what a datagram holds.
inline constexpr std::size_t kFileTransferChunkSize = 32768;

enum class FileTransferTag : std::uint8_t {
    offer = 0x10,
    accept = 0x11,
    reject = 0x12,
    chunk = 0x13,
    complete = 0x14,
    progress = 0x15,
    abort = 0x16,
};

class FTError : public std::exception {
  public:
    enum class Case : std::uint8_t { unknownTag, truncated, badSHA256, nameTooLong, invalidName };
    explicit FTError(Case c) : kind(c) {}
    const char* what() const noexcept override;
    bool operator==(const FTError& o) const { return kind == o.kind; }
    Case kind;
};

namespace file_transfer_cases {
struct offer {
    std::uint32_t transferID = 0;
    // The sender's name for the file, checked only for UTF-8: it may hold separators, "..", NUL or
    // control characters, so a receiver that stores the file must make it a safe bare name.
    std::string name;
    std::uint64_t totalSize = 0;
    std::vector<std::uint8_t> sha256;  // exactly 32 bytes
    bool operator==(const offer&) const = default;
};
struct accept {
    std::uint32_t transferID = 0;
    std::uint64_t resumeOffset = 0;
    bool operator==(const accept&) const = default;
};
struct reject {
    std::uint32_t transferID = 0;
    bool operator==(const reject&) const = default;
};
struct chunk {
    std::uint32_t transferID = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> data;  // runs to the end of the datagram
    bool operator==(const chunk&) const = default;
};
struct complete {
    std::uint32_t transferID = 0;
    bool operator==(const complete&) const = default;
};
struct progress {
    std::uint32_t transferID = 0;
    std::uint64_t bytesReceived = 0;
    bool operator==(const progress&) const = default;
};
struct abort {
    std::uint32_t transferID = 0;
    bool operator==(const abort&) const = default;
};
}  // namespace file_transfer_cases

// One message; 0x10 plus the index of its case in Value is the tag.
struct FileTransferMessage {
    using offer = file_transfer_cases::offer;
    using accept = file_transfer_cases::accept;
    using reject = file_transfer_cases::reject;
    using chunk = file_transfer_cases::chunk;
    using complete = file_transfer_cases::complete;
    using progress = file_transfer_cases::progress;
    using abort = file_transfer_cases::abort;

    using Value = std::variant<offer, accept, reject, chunk, complete, progress, abort>;
    Value value;

    FileTransferMessage() = default;
    template <class Case>
    requires std::is_constructible_v<Value, Case&&> FileTransferMessage(Case&& c)
        : value(std::forward<Case>(c)) {}  // NOLINT: a case is a message

    FileTransferTag tag() const { return static_cast<FileTransferTag>(0x10 + value.index()); }
    std::uint32_t transferID() const;
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }

    // Fails only for an offer: badSHA256 first, then nameTooLong (or invalidName for a name that
    // is not UTF-8, which no receiver could read).
    std::vector<std::uint8_t> encode() const;
    // One whole bulk datagram; bytes after the fixed fields of a message are not looked at.
    static FileTransferMessage decode(core::ByteSpan bytes);
    // Whether a bulk datagram starting with this byte is a file-transfer message.
    static constexpr bool isFileTransferBulk(std::uint8_t firstByte) {
        return (firstByte & 0xF0) == 0x10;
    }

    bool operator==(const FileTransferMessage&) const = default;
};

}  // namespace nimbrel::protocol
