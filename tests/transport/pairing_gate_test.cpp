// The limits per source of pairing: requests, questions, and the bound on the table itself.
#include "transport/lan/pairing_gate.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"

using namespace nimbrel::transport::lan;
using namespace std::chrono_literals;
using nimbrel::core::VirtualClock;
using Q = PairingGate::Question;
using Ended = PairingGate::Ended;

namespace {

struct Gate : ::testing::Test {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    PairingGate gate{clock};
};

}  // namespace

TEST_F(Gate, RequestsFromOneSourceAreLimitedAndOthersAreNot) {
    int admitted = 0;
    for (int i = 0; i < 1000; ++i) admitted += gate.admitRequest("10.0.0.9");
    EXPECT_EQ(admitted, static_cast<int>(PairingGate::kRequestBurst));
    EXPECT_TRUE(gate.admitRequest("10.0.0.3")) << "another address keeps its own share";
    EXPECT_TRUE(gate.admitRequest(relayPairingSource("ab12")));
    // Then one per interval.
    clock->advance(PairingGate::kRequestInterval);
    EXPECT_TRUE(gate.admitRequest("10.0.0.9"));
    EXPECT_FALSE(gate.admitRequest("10.0.0.9"));
    // An idle source is back to its full burst.
    clock->advance(PairingGate::kRequestInterval * PairingGate::kRequestBurst);
    admitted = 0;
    for (int i = 0; i < 10; ++i) admitted += gate.admitRequest("10.0.0.9");
    EXPECT_EQ(admitted, static_cast<int>(PairingGate::kRequestBurst));
}

TEST_F(Gate, ASourceThatHeldTheQuestionWhileAnotherWaitedGivesWay) {
    const std::string eve = "10.0.0.66", bob = "10.0.0.7";
    // Uncontested: a device the user declined may ask again at once, and one question at a time
    // per source.
    ASSERT_EQ(gate.beginQuestion(bob), Q::ask);
    EXPECT_EQ(gate.beginQuestion(bob), Q::open);
    gate.endQuestion(bob, Ended::closed);  // the second one, turned away
    gate.endQuestion(bob, Ended::declined);
    ASSERT_EQ(gate.beginQuestion(bob), Q::ask);
    gate.endQuestion(bob, Ended::allowed);

    // Eve's question shows while Bob is turned away: once it ends, Eve waits and Bob gets his.
    ASSERT_EQ(gate.beginQuestion(eve), Q::ask);
    ASSERT_EQ(gate.beginQuestion(bob), Q::ask);
    gate.endQuestion(bob, Ended::busy);
    clock->advance(15s);
    gate.endQuestion(eve, Ended::declined);
    EXPECT_EQ(gate.beginQuestion(eve), Q::paused);
    ASSERT_EQ(gate.beginQuestion(bob), Q::ask);
    gate.endQuestion(bob, Ended::declined);

    // The pause doubles for a source that keeps doing it, up to its ceiling.
    clock->advance(PairingGate::kQuestionPause);
    for (auto pause : {PairingGate::kQuestionPause * 2, PairingGate::kQuestionPause * 4,
                       PairingGate::kQuestionPause * 8, PairingGate::kMaxQuestionPause}) {
        ASSERT_EQ(gate.beginQuestion(eve), Q::ask);
        ASSERT_EQ(gate.beginQuestion(bob), Q::ask);
        gate.endQuestion(bob, Ended::busy);
        gate.endQuestion(eve, Ended::declined);
        clock->advance(pause - 1s);
        EXPECT_EQ(gate.beginQuestion(eve), Q::paused);
        clock->advance(1s);
    }
}

// Each new source takes the place of the least recently seen once the table is full, so a flood
// of forged sources (sixty times the table's size here; a million behave no differently) holds it
// at its bound.
TEST_F(Gate, AFloodOfForgedSourcesKeepsTheTableBounded) {
    for (int i = 0; i < 250'000; ++i) {
        const std::string source = relayPairingSource(std::to_string(i) + std::string(80, 'f'));
        gate.admitRequest(source);
        if (i % 3 == 0) {
            gate.beginQuestion(source);
            gate.endQuestion(source, Ended::declined);
        }
        if (i % 1000 == 0) {
            ASSERT_LE(gate.sources(), PairingGate::kMaxSources);
        }
    }
    EXPECT_EQ(gate.sources(), PairingGate::kMaxSources);
    // Once they stop and their limits have run out, the entries leave as the table is used.
    clock->advance(PairingGate::kForgetAfter + PairingGate::kMaxQuestionPause);
    for (int i = 0; i < 10; ++i) gate.admitRequest("10.0.0.1");
    EXPECT_LT(gate.sources(), PairingGate::kMaxSources);
}
