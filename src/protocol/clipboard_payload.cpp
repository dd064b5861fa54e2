/*
 * Serialises clipboard items, cuts them into datagrams and joins received datagrams back into
 * items. On the way out the head is built and checked first, then head and data are treated as one
 * run of bytes and cut into chunks. On the way in, receive() switches on the first byte: a small
 * datagram is decoded at once, while start and cont datagrams fill the single transfer in progress
 * until the announced size is reached. Buffer capacity is charged to a budget that several
 * reassemblers can share, and dropTransfer() gives that charge back.
 */
#include "protocol/clipboard_payload.hpp"

#include <algorithm>

#include "platform/crypto/crypto.hpp"

namespace nimbrel::protocol {

using Case = ClipboardPayloadError::Case;

const char* ClipboardPayloadError::what() const noexcept {
    switch (kind) {
        case Case::truncated:
            return "ClipboardPayloadError.truncated";
        case Case::invalidType:
            return "ClipboardPayloadError.invalidType";
        case Case::typeTooLong:
            return "ClipboardPayloadError.typeTooLong";
        case Case::payloadTooLarge:
            return "ClipboardPayloadError.payloadTooLarge";
    }
    // Reached when kind holds a value outside the enumerators.
    return "ClipboardPayloadError";
}

namespace {

// [generation u32][type length u16][type][data length u32]: what comes before the data.
std::vector<std::uint8_t> payloadHead(std::uint32_t generation, std::string_view type,
                                      std::size_t dataSize) {
    if (type.size() > 0xFFFF) throw ClipboardPayloadError(Case::typeTooLong);
    // A type the receiver could not read back is refused here rather than sent.
    if (!core::isValidUTF8(type)) throw ClipboardPayloadError(Case::invalidType);
    // The 10 is the fixed fields, 4 + 2 + 4 bytes, and ull keeps the sum in 64 bits: a 5-byte type
    // with 2000 data bytes gives 2015. dataSize is also tested on its own, so a huge size cannot
    // pass by wrapping the sum.
    const std::uint64_t total = 10ull + type.size() + dataSize;
    if (dataSize > 0xFFFFFFFFull || total > 0xFFFFFFFFull)
        throw ClipboardPayloadError(Case::payloadTooLarge);
    core::ByteWriter w;
    w.reserve(10 + type.size());
    w.u32(generation);
    w.u16(static_cast<std::uint16_t>(type.size()));
    w.bytes(type);
    w.u32(static_cast<std::uint32_t>(dataSize));
    return w.take();
}

}  // namespace

std::vector<std::uint8_t> ClipboardPayload::encode() const {
    std::vector<std::uint8_t> out = payloadHead(generation, type, data.size());
    out.reserve(out.size() + data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Running out of bytes in any field surfaces as ByteUnderflow and is turned into truncated; the
// invalidType thrown inside the try is not caught here and reaches the caller unchanged.
ClipboardPayload ClipboardPayload::decode(core::ByteSpan bytes) {
    try {
        core::ByteReader r(bytes);
        ClipboardPayload p;
        p.generation = r.u32();
        const auto typeBytes = r.bytes(r.u16());
        if (!core::isValidUTF8(typeBytes)) throw ClipboardPayloadError(Case::invalidType);
        p.type.assign(typeBytes.begin(), typeBytes.end());
        const auto dataBytes = r.bytes(r.u32());
        p.data.assign(dataBytes.begin(), dataBytes.end());
        return p;
    } catch (const core::ByteUnderflow&) {
        throw ClipboardPayloadError(Case::truncated);
    }
}

std::uint32_t randomTransferID() {
    for (;;) {
        const std::uint32_t id = platform::crypto::randomU32();
        if (id != 0 && id != 0xFFFFFFFFu) return id;
    }
}

void forEachClipboardDatagram(std::uint32_t generation, std::string_view type, core::ByteSpan data,
                              const std::function<void(std::vector<std::uint8_t>)>& emit) {
    const std::vector<std::uint8_t> head = payloadHead(generation, type, data.size());
    const std::size_t total = head.size() + data.size();
    // Copies the serialised payload's bytes [offset, offset + n) to the end of `out`.
    const auto append = [&](std::vector<std::uint8_t>& out, std::size_t offset, std::size_t n) {
        // The part that lies in the head is copied first, then offset and n are moved on to what
        // is left, so one chunk can straddle head and data. With a 15-byte head, offset 0 and n
        // 1100 copy 15 head bytes and 1085 data bytes.
        if (offset < head.size()) {
            const std::size_t h = std::min(n, head.size() - offset);
            out.insert(out.end(), head.begin() + static_cast<std::ptrdiff_t>(offset),
                       head.begin() + static_cast<std::ptrdiff_t>(offset + h));
            offset += h;
            n -= h;
        }
        if (n == 0) return;
        const auto* from = data.data() + (offset - head.size());
        out.insert(out.end(), from, from + n);
    };
    if (total <= kClipboardChunkSize) {
        std::vector<std::uint8_t> d;
        d.reserve(1 + total);
        d.push_back(static_cast<std::uint8_t>(BulkClipboardTag::small));
        append(d, 0, total);
        emit(std::move(d));
        return;
    }
    // Drawn once per item, because the receiver accepts a cont only under the identifier of its
    // start. A total of 2015 becomes a start with 1100 payload bytes and a cont with 915.
    const std::uint32_t id = randomTransferID();
    for (std::size_t offset = 0; offset < total; offset += kClipboardChunkSize) {
        const std::size_t n = std::min(kClipboardChunkSize, total - offset);
        core::ByteWriter w;
        if (offset == 0) {
            w.reserve(9 + n);
            w.u8(static_cast<std::uint8_t>(BulkClipboardTag::start));
            w.u32(id);
            w.u32(static_cast<std::uint32_t>(total));
        } else {
            w.reserve(5 + n);
            w.u8(static_cast<std::uint8_t>(BulkClipboardTag::cont));
            w.u32(id);
        }
        std::vector<std::uint8_t> d = w.take();
        append(d, offset, n);
        emit(std::move(d));
    }
}

std::vector<std::vector<std::uint8_t>> encodeClipboardDatagrams(const ClipboardPayload& payload) {
    std::vector<std::vector<std::uint8_t>> out;
    // The quotient plus one is never below the number of datagrams: 2015 / 1100 + 1 = 2, while an
    // exact multiple such as 2200 reserves one slot more than it needs.
    out.reserve((10 + payload.type.size() + payload.data.size()) / kClipboardChunkSize + 1);
    forEachClipboardDatagram(payload.generation, payload.type, payload.data,
                             [&out](std::vector<std::uint8_t> d) { out.push_back(std::move(d)); });
    return out;
}

namespace {

std::optional<ClipboardPayload> decodeOrNothing(core::ByteSpan bytes) {
    try {
        return ClipboardPayload::decode(bytes);
    } catch (const ClipboardPayloadError&) {
        return std::nullopt;
    }
}

}  // namespace

const std::shared_ptr<ClipboardBudget>& ClipboardBudget::shared() {
    static const auto instance = std::make_shared<ClipboardBudget>();
    return instance;
}

bool ClipboardBudget::take(std::size_t n) {
    std::size_t used = used_.load();
    // A failed exchange reloads used, so the limit is tested again against the current value
    // before each retry.
    do {
        // Testing n against limit_ first keeps limit_ - n from wrapping, and comparing with that
        // difference avoids an overflow in used + n.
        if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
}

// Callers must return no more than they took, since a larger n would wrap the unsigned counter.
void ClipboardBudget::give(std::size_t n) {
    used_.fetch_sub(n);
}

ClipboardReassembler::ClipboardReassembler(std::shared_ptr<ClipboardBudget> budget)
    : budget_(std::move(budget)) {}

ClipboardReassembler::~ClipboardReassembler() {
    dropTransfer();
}

void ClipboardReassembler::dropTransfer() {
    if (!inProgress) return;
    // The charge has to be read before reset() destroys the transfer that records it.
    budget_->give(inProgress->charged);
    inProgress.reset();
}

bool ClipboardReassembler::reserveFor(std::size_t needed) {
    auto& t = *inProgress;
    if (needed <= t.buf.capacity()) return true;
    // Grow geometrically, but never past what the transfer announced: the budget is charged
    // with the capacity, so doubling past the item would waste it.
    std::size_t target = std::max(
        needed,
        std::min<std::size_t>(std::max<std::size_t>(t.buf.capacity() * 2, kClipboardReserveCap),
                              t.totalSize));
    // Cannot wrap: target is at least needed, which exceeds the capacity, which is at least
    // charged. With 200,000 bytes announced and 1100-byte chunks, target goes 65,536, 131,072,
    // 200,000 if reserve() allocates exactly that, so extra is 65,536, 65,536 and 68,928.
    const std::size_t extra = target - t.charged;
    // The budget is charged before memory is allocated. After a refusal inProgress is empty, so a
    // caller that gets false must not touch it.
    if (!budget_->take(extra)) {
        dropTransfer();
        return false;
    }
    t.charged = target;
    t.buf.reserve(target);
    return true;
}

std::optional<ClipboardPayload> ClipboardReassembler::completeIfDone() {
    if (!inProgress) return std::nullopt;
    // The announced size was checked at the start, but the last chunk may overshoot it, so the
    // ceiling is tested on the bytes held too.
    if (inProgress->buf.size() > kClipboardMaxItemSize) {
        dropTransfer();
        return std::nullopt;
    }
    if (inProgress->buf.size() < inProgress->totalSize) return std::nullopt;
    // The transfer is over whether or not its bytes decode.
    std::vector<std::uint8_t> buf = std::move(inProgress->buf);
    dropTransfer();
    return decodeOrNothing(buf);
}

std::optional<ClipboardPayload> ClipboardReassembler::receive(core::ByteSpan datagram) {
    if (datagram.empty()) return std::nullopt;
    const core::ByteSpan rest = datagram.subspan(1);
    switch (datagram[0]) {
        case static_cast<std::uint8_t>(BulkClipboardTag::small):
            return decodeOrNothing(rest);

        case static_cast<std::uint8_t>(BulkClipboardTag::start): {
            // A start too short for its identifier and size is ignored before the drop below,
            // leaving a running transfer as it was.
            if (rest.size() < 8) return std::nullopt;
            Transfer t;
            t.transferID = core::loadBE32(rest.data());
            t.totalSize = core::loadBE32(rest.data() + 4);
            // A new start always ends the transfer in progress, even one that is refused.
            dropTransfer();
            if (t.totalSize > kClipboardMaxItemSize) return std::nullopt;
            const core::ByteSpan chunk = rest.subspan(8);
            // Must be in place before reserveFor(), which works on inProgress.
            inProgress = std::move(t);
            if (!reserveFor(std::max(chunk.size(), std::min<std::size_t>(inProgress->totalSize,
                                                                         kClipboardReserveCap))))
                return std::nullopt;
            inProgress->buf.assign(chunk.begin(), chunk.end());
            return completeIfDone();
        }

        case static_cast<std::uint8_t>(BulkClipboardTag::cont): {
            if (rest.size() < 4) return std::nullopt;
            const std::uint32_t id = core::loadBE32(rest.data());
            if (!inProgress || inProgress->transferID != id) return std::nullopt;
            const core::ByteSpan chunk = rest.subspan(4);
            // A cont carries no offset, so chunks are joined in order of arrival.
            if (!reserveFor(inProgress->buf.size() + chunk.size())) return std::nullopt;
            inProgress->buf.insert(inProgress->buf.end(), chunk.begin(), chunk.end());
            return completeIfDone();
        }

        case static_cast<std::uint8_t>(BulkClipboardTag::abort): {
            if (rest.size() < 4) return std::nullopt;
            // An abort for another identifier leaves the current transfer alone.
            if (inProgress && inProgress->transferID == core::loadBE32(rest.data())) dropTransfer();
            return std::nullopt;
        }

        default:
            return std::nullopt;
    }
}

}  // namespace nimbrel::protocol
