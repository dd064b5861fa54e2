// The candidate table's bounds: expiry, the per-sender cap, and who pays when it is full.
#include <gtest/gtest.h>

#include "transport/wan/candidate_table.hpp"

using nimbrel::transport::wan::CandidateTable;
using nimbrel::transport::wan::ICECandidate;
using namespace std::chrono_literals;

namespace {

ICECandidate candidateTableTestCandidate(int port) {
    return *ICECandidate::decode("host:127.0.0.1:" + std::to_string(port));
}

const nimbrel::core::TimePoint kTableT0 = nimbrel::core::TimePoint{} + 1h;

// Fills the table with `senders` strangers sharing kMaxCandidates evenly, at time `at`.
void fillWithStrangers(CandidateTable& table, std::size_t senders, nimbrel::core::TimePoint at) {
    for (std::size_t i = 0; i < CandidateTable::kMaxCandidates; ++i)
        table.add("stranger-" + std::to_string(i % senders),
                  candidateTableTestCandidate(int(1000 + i)), at);
}

}  // namespace

TEST(CandidateTable, ListsExpireFromTheirFirstCandidate) {
    CandidateTable table;
    table.add("a", candidateTableTestCandidate(1), kTableT0);
    table.add("a", candidateTableTestCandidate(2), kTableT0 + CandidateTable::kLifetime - 1s);
    EXPECT_TRUE(table.take("a", kTableT0 + CandidateTable::kLifetime).empty());
    EXPECT_EQ(table.candidates(), 0u);

    // A stale list does not leak into a later attempt of the same sender.
    table.add("b", candidateTableTestCandidate(1), kTableT0);
    table.add("b", candidateTableTestCandidate(2), kTableT0 + CandidateTable::kLifetime);
    auto list = table.take("b", kTableT0 + CandidateTable::kLifetime);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].port, 2);
}

TEST(CandidateTable, ASendersOwnOverflowReplacesItsOldest) {
    CandidateTable table;
    for (int i = 0; i < int(CandidateTable::kMaxPerSender) + 5; ++i)
        EXPECT_TRUE(table.add("a", candidateTableTestCandidate(i), kTableT0));
    auto list = table.take("a", kTableT0);
    ASSERT_EQ(list.size(), CandidateTable::kMaxPerSender);
    EXPECT_EQ(list.front().port, 5);
}

TEST(CandidateTable, WhenFullTheBusiestQuietSenderPaysAndNoOneMidExchange) {
    const auto later = kTableT0 + CandidateTable::kSettle;
    {
        SCOPED_TRACE("quiet strangers make room, the busiest first, its oldest candidate first");
        CandidateTable table;
        fillWithStrangers(table, CandidateTable::kMaxCandidates, kTableT0);
        table.add("busy", candidateTableTestCandidate(1),
                  kTableT0);  // dropped: all are mid-exchange
        EXPECT_EQ(table.senders(), CandidateTable::kMaxCandidates);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(table.add("client", candidateTableTestCandidate(i), later));
        EXPECT_EQ(table.candidates(), CandidateTable::kMaxCandidates);
        EXPECT_EQ(table.take("stranger-0", later).size(), 0u);  // the oldest of the equally busy
        EXPECT_EQ(table.take("client", later).size(), 3u);
    }
    {
        SCOPED_TRACE("the busiest pays before the many quiet ones");
        CandidateTable table;
        fillWithStrangers(table, CandidateTable::kMaxCandidates / CandidateTable::kMaxPerSender,
                          kTableT0);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(table.add("client", candidateTableTestCandidate(i), later));
        std::size_t total = 0;
        for (std::size_t i = 0; i < CandidateTable::kMaxCandidates / CandidateTable::kMaxPerSender;
             ++i)
            total += table.take("stranger-" + std::to_string(i), later).size();
        EXPECT_EQ(total, CandidateTable::kMaxCandidates - 3);
    }
    {
        SCOPED_TRACE("a client mid-exchange is never displaced by a newcomer");
        CandidateTable table;
        fillWithStrangers(table, CandidateTable::kMaxCandidates, kTableT0);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(table.add("client", candidateTableTestCandidate(i), later));
        // Fresh strangers push out the quiet ones, never the client that is still sending.
        for (int i = 0; i < int(CandidateTable::kMaxCandidates); ++i)
            table.add("fresh-" + std::to_string(i), candidateTableTestCandidate(i), later + 1s);
        EXPECT_EQ(table.take("client", later + 1s).size(), 3u);
        EXPECT_LE(table.candidates(), CandidateTable::kMaxCandidates);
    }
}

// A paired client among a sustained flood of fresh identities (every stranger mid-exchange):
// it still gets its candidates in, at the strangers' expense, and strangers never push it out.
TEST(CandidateTable, AFavouredSenderGetsInDuringAFloodAndIsNeverPushedOut) {
    CandidateTable table;
    fillWithStrangers(table, CandidateTable::kMaxCandidates, kTableT0);
    EXPECT_FALSE(table.add("stranger-late", candidateTableTestCandidate(1), kTableT0));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(table.add("paired", candidateTableTestCandidate(i), kTableT0, true));
    EXPECT_EQ(table.candidates(), CandidateTable::kMaxCandidates);

    // Long after it went quiet (but before expiry), fresh strangers take the other places only.
    const auto later = kTableT0 + CandidateTable::kLifetime - 1s;
    for (int i = 0; i < int(CandidateTable::kMaxCandidates); ++i)
        table.add("fresh-" + std::to_string(i), candidateTableTestCandidate(i), later);
    EXPECT_EQ(table.take("paired", later).size(), 3u);
}

// A sender made to pay while mid-exchange (a favoured newcomer needed the room) is spared by
// unfavoured newcomers for as long as it is mid-exchange, and pays once it has gone quiet.
TEST(CandidateTable, ASenderThatPaidMidExchangeIsSparedUntilItGoesQuiet) {
    CandidateTable table;
    fillWithStrangers(table, CandidateTable::kMaxCandidates / 2, kTableT0);  // two each
    const auto later = kTableT0 + CandidateTable::kSettle;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(table.add("mid", candidateTableTestCandidate(i), later));
    // The busiest sender pays for the favoured one, mid-exchange or not.
    EXPECT_TRUE(table.add("paired", candidateTableTestCandidate(1), later + 1s, true));
    // Unfavoured newcomers while "mid" is still mid-exchange take the quiet strangers' places
    // only, and then find none.
    const auto soon = later + 1500ms;
    int added = 0;
    for (int i = 0; i < int(CandidateTable::kMaxCandidates); ++i)
        added += table.add("fresh-" + std::to_string(i), candidateTableTestCandidate(i), soon);
    EXPECT_EQ(added, int(CandidateTable::kMaxCandidates) - 2 - 1);
    EXPECT_EQ(table.candidates(), CandidateTable::kMaxCandidates);
    // Quiet now, "mid" is the busiest quiet sender: the next newcomer's place is its.
    const auto quiet = later + CandidateTable::kSettle;
    EXPECT_TRUE(table.add("newcomer", candidateTableTestCandidate(1), quiet));
    EXPECT_EQ(table.take("mid", quiet).size(), 1u);
    EXPECT_EQ(table.take("paired", quiet).size(), 1u);
}
