#pragma once
// Clipboard items on the bulk channel: the serialised item, how it is cut into datagrams, and the
// receiver that puts a chunked item together again. Packed by hand, not through the binary coder.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace nimbrel::protocol {

// Payload bytes carried by one clipboard datagram.
inline constexpr std::size_t kClipboardChunkSize = 1100;
// Largest item a receiver assembles. The announced size is the peer's choice (up to 4 GiB), so a
// transfer that announces or grows past this is dropped; the wire format is unchanged.
inline constexpr std::size_t kClipboardMaxItemSize = 64u * 1024 * 1024;
// The receive buffer is reserved from the announced size only up to this much; beyond it, it grows
// with the bytes that actually arrive.
inline constexpr std::size_t kClipboardReserveCap = 64u * 1024;

class ClipboardPayloadError : public std::exception {
  public:
    enum class Case : std::uint8_t {
        truncated,        // the bytes end inside a field
        invalidType,      // the type is not UTF-8
        typeTooLong,      // the type's UTF-8 form exceeds 65,535 bytes
        payloadTooLarge,  // data or serialised form exceeds the 32-bit length fields
    };
    explicit ClipboardPayloadError(Case c) : kind(c) {}
    const char* what() const noexcept override;
    bool operator==(const ClipboardPayloadError& o) const { return kind == o.kind; }
    Case kind;
};

struct ClipboardPayload {
    std::uint32_t generation = 0;  // the sender's clipboard generation of this item
    std::string type;              // type identifier, UTF-8
    std::vector<std::uint8_t> data;

    // [generation u32][type length u16][type][data length u32][data]
    std::vector<std::uint8_t> encode() const;
    // Bytes after the data are not looked at.
    static ClipboardPayload decode(core::ByteSpan bytes);

    bool operator==(const ClipboardPayload&) const = default;
};

enum class BulkClipboardTag : std::uint8_t { small = 1, start = 2, cont = 3, abort = 4 };

// A transfer identifier in 1 to 0xFFFFFFFE from the secure random source.
std::uint32_t randomTransferID();

// The datagrams that carry one item, in sending order: one `small`, or a `start` followed by
// `cont` datagrams under one fresh transfer identifier.
std::vector<std::vector<std::uint8_t>> encodeClipboardDatagrams(const ClipboardPayload& payload);
// The same datagrams handed over one at a time, cut straight from `data`: the item is never
// copied whole, so a sender that queues each as it comes holds no second copy while it does.
// Throws ClipboardPayloadError, before the first, where encode() would.
void forEachClipboardDatagram(std::uint32_t generation, std::string_view type, core::ByteSpan data,
                              const std::function<void(std::vector<std::uint8_t>)>& emit);

// The bytes that unfinished clipboard transfers may hold at once, across every session of the
// process: the per-item ceiling alone lets each of many sessions hold 64 MiB.
class ClipboardBudget {
  public:
    static constexpr std::size_t kDefaultLimit = 2 * kClipboardMaxItemSize;

    explicit ClipboardBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}
    static const std::shared_ptr<ClipboardBudget>& shared();

    // False (and nothing taken) when `n` more bytes would exceed the limit.
    bool take(std::size_t n);
    void give(std::size_t n);
    std::size_t inUse() const { return used_.load(); }
    std::size_t limit() const { return limit_; }

  private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// Puts chunked items together again, one transfer at a time. Never fails: anything malformed,
// unknown, out of turn or too large gives nothing. A transfer whose buffer cannot grow within
// the shared budget is dropped like one over the ceiling.
struct ClipboardReassembler {
    struct Transfer {
        std::uint32_t transferID = 0;
        std::uint32_t totalSize = 0;  // as announced by `start`
        std::vector<std::uint8_t> buf;
        std::size_t charged = 0;  // bytes of the budget that `buf`'s capacity holds
    };
    std::optional<Transfer> inProgress;

    explicit ClipboardReassembler(
        std::shared_ptr<ClipboardBudget> budget = ClipboardBudget::shared());
    ~ClipboardReassembler();
    ClipboardReassembler(const ClipboardReassembler&) = delete;
    ClipboardReassembler& operator=(const ClipboardReassembler&) = delete;

    std::optional<ClipboardPayload> receive(core::ByteSpan datagram);

  private:
    std::optional<ClipboardPayload> completeIfDone();
    // Makes room for `needed` bytes in the transfer's buffer within the budget; false after
    // dropping the transfer when there is none.
    bool reserveFor(std::size_t needed);
    void dropTransfer();

    std::shared_ptr<ClipboardBudget> budget_;
};

}  // namespace nimbrel::protocol
