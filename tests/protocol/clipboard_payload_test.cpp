/*
 * Tests how a clipboard item is serialised, cut into datagrams and put together again. A small
 * item travels whole behind a kind byte of 1; a larger one becomes a start datagram (kind 2,
 * transfer id, total size, chunk) and continuations (kind 3, id, chunk), and kind 4 aborts a
 * transfer. The reassembler holds at most one unfinished transfer in inProgress, returning an item
 * only when a datagram completes it. Further tests cover the size ceiling and the memory budget
 * that several reassemblers share.
 */
#include "protocol/clipboard_payload.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "support/hex.hpp"

using namespace nimbrel::protocol;
using nimbrel::core::toHex;
using Bytes = std::vector<std::uint8_t>;
using CE = ClipboardPayloadError::Case;

namespace {

using nimbrel::testsupport::hex;

// An item whose serialised form is exactly `size` bytes (type "t").
ClipboardPayload itemOfSerialisedSize(std::size_t size, std::uint32_t generation = 1) {
    // The fixed part takes 11 bytes: generation 4, type length 2, the one-letter type 1 and data
    // length 4. A size below 11 would wrap around in the unsigned subtraction, so callers must ask
    // for at least that.
    Bytes data(size - 11);
    // The pattern repeats every 256 bytes, and 1100-byte chunks are not a multiple of that, so
    // swapped neighbouring chunks show up in a comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    return {generation, "t", data};
}

// Builds a start datagram by hand, so a test can pick the id and announce a total that does not
// match the chunk.
Bytes startDatagram(std::uint32_t id, std::uint32_t total, const Bytes& chunk) {
    nimbrel::core::ByteWriter w;
    w.u8(2);
    w.u32(id);
    w.u32(total);
    w.bytes(chunk);
    return w.take();
}

Bytes contDatagram(std::uint32_t id, const Bytes& chunk) {
    nimbrel::core::ByteWriter w;
    w.u8(3);
    w.u32(id);
    w.bytes(chunk);
    return w.take();
}

// Start and continuation datagrams both carry the id right after the kind byte. A whole-item
// datagram has no id, so its result would be meaningless, and fewer than five bytes would be read
// out of range.
std::uint32_t idOf(const Bytes& datagram) {
    return nimbrel::core::loadBE32(datagram.data() + 1);
}

CE clipboardDecodeError(const Bytes& b) {
    try {
        ClipboardPayload::decode(b);
    } catch (const ClipboardPayloadError& e) {
        return e.kind;
    }
    ADD_FAILURE() << "decoded " << toHex(b);
    // Reached only after the failure is recorded. No row of the error table expects this value, so
    // it cannot be mistaken for a match.
    return CE::payloadTooLarge;
}

}  // namespace

TEST(ClipboardPayloadTest, SerialisedForm) {
    const ClipboardPayload p{7, "abc", {1, 2}};
    // Generation 7, type length 3, "abc", data length 2, then the data, with numbers in big-endian
    // order.
    const Bytes expected = hex("00000007 0003 616263 00000002 0102");
    EXPECT_EQ(p.encode(), expected);
    EXPECT_EQ(ClipboardPayload::decode(expected), p);
    Bytes trailing = expected;
    trailing.push_back(0xEE);
    EXPECT_EQ(ClipboardPayload::decode(trailing), p);

    const auto datagrams = encodeClipboardDatagrams(p);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(toHex(datagrams[0]), "01" + toHex(expected));

    // The truncated rows stop in turn before the generation, inside it, inside the type, inside
    // the data length, and one byte short of the announced data. The last row is complete, but its
    // type FF FE is not valid UTF-8.
    struct Case {
        const char* hex;
        CE expected;
    } errors[] = {
        {"", CE::truncated},
        {"000000", CE::truncated},
        {"00000007 0003 6162", CE::truncated},
        {"00000007 0003 616263 000000", CE::truncated},
        {"00000007 0003 616263 00000003 0102", CE::truncated},
        {"00000007 0002 fffe 00000000", CE::invalidType},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(clipboardDecodeError(hex(c.hex)), c.expected);
    }
    try {
        ClipboardPayload{1, std::string(65536, 'x'), {}}.encode();
        FAIL() << "encoded";
    } catch (const ClipboardPayloadError& e) {
        EXPECT_EQ(e.kind, CE::typeTooLong);
    }
}

TEST(ClipboardPayloadTest, CuttingIntoDatagrams) {
    // A chunk holds up to 1100 payload bytes, behind a header of 1 byte for a whole item, 9 for a
    // start and 5 for a continuation. So 1101 bytes give 9 + 1100 = 1109 and 5 + 1 = 6, while 5000
    // leaves 600 for the last chunk, or 605 with its header. An exact multiple such as 2200 gets
    // no empty datagram at the end.
    struct Case {
        std::size_t serialised;
        std::vector<std::size_t> datagramSizes;
    } cases[] = {
        {1100, {1101}},
        {1101, {1109, 6}},
        {2200, {1109, 1105}},
        {2201, {1109, 1105, 6}},
        {5000, {1109, 1105, 1105, 1105, 605}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serialised);
        const ClipboardPayload item = itemOfSerialisedSize(c.serialised);
        ASSERT_EQ(item.encode().size(), c.serialised);
        const auto datagrams = encodeClipboardDatagrams(item);
        ASSERT_EQ(datagrams.size(), c.datagramSizes.size());
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            EXPECT_EQ(datagrams[i].size(), c.datagramSizes[i]);
            EXPECT_EQ(datagrams[i][0], datagrams.size() == 1 ? 1 : (i == 0 ? 2 : 3));
            if (datagrams.size() > 1) {
                const std::uint32_t id = idOf(datagrams[i]);
                // The id ties the chunks together, so it must be the same in each datagram of one
                // transfer.
                EXPECT_EQ(id, idOf(datagrams[0]));
                EXPECT_NE(id, 0u);
                EXPECT_NE(id, 0xFFFFFFFFu);
            }
        }
        if (datagrams.size() > 1) {
            // The total follows the kind byte and the id, at offset 5, and counts the serialised
            // item without datagram headers.
            EXPECT_EQ(nimbrel::core::loadBE32(datagrams[0].data() + 5), c.serialised);
        }

        ClipboardReassembler r;
        for (std::size_t i = 0; i + 1 < datagrams.size(); ++i)
            EXPECT_EQ(r.receive(datagrams[i]), std::nullopt);
        // Only the last datagram yields the item; the ones before it return nothing.
        EXPECT_EQ(r.receive(datagrams.back()), item);
        EXPECT_FALSE(r.inProgress);
    }
}

TEST(ClipboardPayloadTest, TransferIDsAvoidReservedValues) {
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t id = randomTransferID();
        ASSERT_NE(id, 0u);
        ASSERT_NE(id, 0xFFFFFFFFu);
    }
}

// Members are initialised in declaration order, so the items must stay above the datagrams cut
// from them. At 2500 and 1500 bytes the items need three and two datagrams. Each test gets a new
// fixture and therefore starts with an idle reassembler.
class ClipboardReassemblerTest : public ::testing::Test {
  protected:
    // Two chunked items and a small one.
    ClipboardPayload first = itemOfSerialisedSize(2500, 1);
    ClipboardPayload second = itemOfSerialisedSize(1500, 2);
    ClipboardPayload tiny{3, "public.utf8-plain-text", {'h', 'i'}};
    std::vector<Bytes> firstDatagrams = encodeClipboardDatagrams(first);
    std::vector<Bytes> secondDatagrams = encodeClipboardDatagrams(second);
    Bytes tinyDatagram = encodeClipboardDatagrams(tiny).at(0);
    ClipboardReassembler r;
};

TEST_F(ClipboardReassemblerTest, SmallBetweenChunksLeavesTransferAlone) {
    ASSERT_EQ(firstDatagrams.size(), 3u);
    EXPECT_EQ(r.receive(firstDatagrams[0]), std::nullopt);
    // A whole item is delivered at once and does not touch the unfinished transfer, which
    // completes normally afterwards.
    EXPECT_EQ(r.receive(tinyDatagram), tiny);
    EXPECT_EQ(r.receive(firstDatagrams[1]), std::nullopt);
    EXPECT_EQ(r.receive(firstDatagrams[2]), first);
}

TEST_F(ClipboardReassemblerTest, SecondStartReplacesFirst) {
    // The test relies on two different ids; were they equal, the late chunks of the first item
    // would be taken for the second.
    ASSERT_NE(idOf(firstDatagrams[0]), idOf(secondDatagrams[0]));
    EXPECT_EQ(r.receive(firstDatagrams[0]), std::nullopt);
    EXPECT_EQ(r.receive(secondDatagrams[0]), std::nullopt);
    EXPECT_EQ(r.receive(firstDatagrams[1]), std::nullopt);  // ignored, not appended
    // This would have completed the first item, but its transfer is gone, so it is ignored as
    // well.
    EXPECT_EQ(r.receive(firstDatagrams[2]), std::nullopt);
    EXPECT_EQ(r.receive(secondDatagrams[1]), second);
}

TEST_F(ClipboardReassemblerTest, StrayAndAbortDatagrams) {
    const std::uint32_t id = idOf(firstDatagrams[0]);
    // No transfer in progress: a cont changes nothing.
    EXPECT_EQ(r.receive(firstDatagrams[1]), std::nullopt);
    EXPECT_FALSE(r.inProgress);

    EXPECT_EQ(r.receive(firstDatagrams[0]), std::nullopt);
    // Copied so that the loop can show that not one buffered byte changed.
    const auto before = r.inProgress->buf;
    nimbrel::core::ByteWriter otherAbort;
    otherAbort.u8(4);
    otherAbort.u32(id + 1);
    // In order: a continuation for another id, a start without its total, a continuation with a
    // cut id, an empty datagram, the unknown kinds 0, 5 and 255, an abort without an id, and an
    // abort for another id. Each must leave the open transfer as it was.
    const std::vector<Bytes> strays{contDatagram(id + 1, {1, 2, 3}),
                                    hex("0200000005"),
                                    hex("03000000"),
                                    Bytes{},
                                    hex("00"),
                                    hex("05 00000001"),
                                    hex("ff"),
                                    hex("04"),
                                    otherAbort.take()};
    for (const Bytes& d : strays) {
        SCOPED_TRACE(toHex(d));
        EXPECT_EQ(r.receive(d), std::nullopt);
        ASSERT_TRUE(r.inProgress);
        EXPECT_EQ(r.inProgress->transferID, id);
        EXPECT_EQ(r.inProgress->buf, before);
    }

    nimbrel::core::ByteWriter abort;
    abort.u8(4);
    abort.u32(id);
    // An abort takes effect only when its id matches. A late continuation afterwards must not
    // reopen the transfer.
    EXPECT_EQ(r.receive(abort.take()), std::nullopt);
    EXPECT_FALSE(r.inProgress);
    EXPECT_EQ(r.receive(firstDatagrams[1]), std::nullopt);
    EXPECT_FALSE(r.inProgress);
}

TEST_F(ClipboardReassemblerTest, StartThatAlreadyHoldsEverything) {
    const Bytes p = tiny.encode();
    // The first chunk already reaches the announced total, so the start alone delivers the item.
    EXPECT_EQ(r.receive(startDatagram(9, static_cast<std::uint32_t>(p.size()), p)), tiny);
    EXPECT_FALSE(r.inProgress);
    // Total 0 completes at once; an undecodable chunk gives nothing and leaves nothing behind.
    EXPECT_EQ(r.receive(startDatagram(10, 0, {1, 2})), std::nullopt);
    EXPECT_FALSE(r.inProgress);
    // A completed transfer is cleared even when its bytes do not decode.
    EXPECT_EQ(r.receive(startDatagram(11, 4, {})), std::nullopt);
    // The empty start stays open because 0 is less than 4. These five bytes pass the total, so the
    // transfer counts as complete, but they end halfway through the type length and cannot be
    // decoded.
    EXPECT_EQ(r.receive(contDatagram(11, {0, 0, 0, 1, 0xFF})), std::nullopt);
    EXPECT_FALSE(r.inProgress);
}

TEST_F(ClipboardReassemblerTest, OverCeilingTransferIsDroppedAndNextWorks) {
    // Announced past the ceiling: refused at once, and it ends the transfer it replaces.
    EXPECT_EQ(r.receive(firstDatagrams[0]), std::nullopt);
    // The announced total alone causes the refusal. The older transfer still ends, since a start
    // replaces whatever was in progress.
    EXPECT_EQ(r.receive(startDatagram(77, 0xFFFFFFFF, Bytes(1100, 0))), std::nullopt);
    EXPECT_FALSE(r.inProgress);
    EXPECT_EQ(r.receive(contDatagram(77, Bytes(1100, 0))), std::nullopt);
    EXPECT_FALSE(r.inProgress);
    // One byte over the ceiling is refused, while the start further down with exactly the ceiling
    // is accepted; together they fix the boundary.
    EXPECT_EQ(r.receive(startDatagram(78, kClipboardMaxItemSize + 1, {})), std::nullopt);
    EXPECT_FALSE(r.inProgress);

    // Announced at the ceiling: accepted, but the buffer is not sized from the announcement.
    EXPECT_EQ(r.receive(startDatagram(79, kClipboardMaxItemSize, Bytes(1100, 0))), std::nullopt);
    ASSERT_TRUE(r.inProgress);
    // Reserving the announced size would let a single small datagram claim the memory of a
    // full-size item. The reservation is capped and the buffer grows as chunks arrive.
    EXPECT_LE(r.inProgress->buf.capacity(), kClipboardReserveCap);

    // Grown past the ceiling by one oversized chunk: dropped.
    r.inProgress->totalSize = 0xFFFFFFFF;  // as if the ceiling were not checked at start
    // The buffer already holds 1100 bytes, so this chunk takes it past the ceiling. The raised
    // total keeps the transfer from counting as complete, so the size check on growing is what
    // ends it.
    EXPECT_EQ(r.receive(contDatagram(79, Bytes(kClipboardMaxItemSize, 0))), std::nullopt);
    EXPECT_FALSE(r.inProgress);

    for (std::size_t i = 0; i + 1 < secondDatagrams.size(); ++i)
        EXPECT_EQ(r.receive(secondDatagrams[i]), std::nullopt);
    // A dropped transfer leaves nothing behind that would disturb the next one.
    EXPECT_EQ(r.receive(secondDatagrams.back()), second);
}

TEST(ClipboardBudgetTest, UnfinishedTransfersShareOneBudgetAcrossReassemblers) {
    // Two sessions' reassemblers under one budget that holds a bit more than one item.
    auto budget = std::make_shared<ClipboardBudget>(3000);
    const ClipboardPayload big = itemOfSerialisedSize(2500, 1);
    const auto bigDatagrams = encodeClipboardDatagrams(big);
    ASSERT_GE(bigDatagrams.size(), 3u);
    {
        // Both share one budget through the shared pointer, so what one of them buffers reduces
        // the room of the other.
        ClipboardReassembler first(budget), second(budget);
        EXPECT_EQ(first.receive(bigDatagrams[0]), std::nullopt);
        EXPECT_EQ(first.receive(bigDatagrams[1]), std::nullopt);
        ASSERT_TRUE(first.inProgress);
        // Two chunks of 1100 bytes are buffered by now, which leaves at most 800 of the 3000 for
        // anyone else.
        EXPECT_GE(budget->inUse(), 2000u) << "the unfinished buffer is charged";
        EXPECT_LE(budget->inUse(), budget->limit());

        // The other session's item does not fit beside it: dropped, not buffered.
        for (const auto& d : bigDatagrams) EXPECT_EQ(second.receive(d), std::nullopt);
        EXPECT_FALSE(second.inProgress);

        // The first finishes and gives its share back; then the second has room.
        EXPECT_EQ(first.receive(bigDatagrams.back()), big);
        // Completion must release the whole charge; any remainder would shrink the budget for the
        // rest of its life.
        EXPECT_EQ(budget->inUse(), 0u);
        // The last datagram is held back on purpose, so the second reassembler still has a charge
        // when the scope ends and its destruction has something to return.
        for (std::size_t i = 0; i + 1 < bigDatagrams.size(); ++i)
            EXPECT_EQ(second.receive(bigDatagrams[i]), std::nullopt);
        EXPECT_GT(budget->inUse(), 0u);
    }
    EXPECT_EQ(budget->inUse(), 0u) << "a session that ends mid-transfer returns its share";
}

// Cut straight from the item, the datagrams carry the serialised payload's bytes in order, where
// the type, the length fields or the data fall across a cut too.
TEST(ClipboardPayloadTest, DatagramsCarryTheSerialisedFormWhereverItsPartsFall) {
    // With a three-letter type the fixed part is 13 bytes, so 1087 data bytes fill one chunk
    // exactly and 1088 need a second. A type of 1094 ends right at the cut (4 + 2 + 1094 = 1100),
    // one of 1099 crosses it by five bytes, and one of 2500 spans three chunks.
    struct Case {
        std::size_t typeLength;
        std::size_t dataSize;
    } cases[] = {{3, 0}, {3, 1}, {3, 1087}, {3, 1088}, {1094, 5}, {1099, 5}, {2500, 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.typeLength) + " / " + std::to_string(c.dataSize));
        ClipboardPayload item{9, std::string(c.typeLength, 't'), Bytes(c.dataSize)};
        for (std::size_t i = 0; i < c.dataSize; ++i) item.data[i] = std::uint8_t(i * 31);
        const Bytes serialised = item.encode();
        std::vector<Bytes> datagrams;
        forEachClipboardDatagram(item.generation, item.type, item.data,
                                 [&](Bytes d) { datagrams.push_back(std::move(d)); });
        Bytes carried;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            // Strips the header of each kind: 1 byte for a whole item, 9 for a start, 5 for a
            // continuation. What remains, joined in order, must equal the output of encode.
            const std::size_t skip = datagrams.size() == 1 ? 1 : (i == 0 ? 9 : 5);
            ASSERT_LE(datagrams[i].size(), skip + kClipboardChunkSize);
            carried.insert(carried.end(), datagrams[i].begin() + skip, datagrams[i].end());
        }
        EXPECT_EQ(carried, serialised);
        ClipboardReassembler r;
        std::optional<ClipboardPayload> back;
        // Each call overwrites the result, so the comparison sees only what the last datagram
        // returned.
        for (const auto& d : datagrams) back = r.receive(d);
        EXPECT_EQ(back, item);
    }
    // Refused before anything is handed over.
    std::size_t handed = 0;
    // The type length has to be checked before the first callback, otherwise a receiver could be
    // left with a transfer that is never finished.
    EXPECT_THROW(
        forEachClipboardDatagram(1, std::string(65536, 'x'), Bytes(10), [&](Bytes) { ++handed; }),
        ClipboardPayloadError);
    EXPECT_EQ(handed, 0u);
}
