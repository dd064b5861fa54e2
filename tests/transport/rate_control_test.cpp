/*
 * Checks the three parts that steer the sending rate: the ladder that turns a target bitrate into
 * encoder settings, the controller that moves the target by frame-group timing, and the loss
 * average that sizes FEC parity. Times are passed in by hand, capture in microseconds and arrival
 * in seconds, so no real clock is involved. The controller and the loss average keep state between
 * calls, so the expected numbers depend on call order.
 */
#include "transport/rate_control.hpp"

#include <gtest/gtest.h>

using namespace nimbrel::transport;
using nimbrel::protocol::PriorityMode;

TEST(BitrateAdaptor, LadderPerMode) {
    struct Case {
        PriorityMode mode;
        std::uint32_t min, target;
        EncoderSettings expected;
    };
    const Case cases[] = {
        {PriorityMode::balanced, 1'000'000, 20'000'000, {10'000'000, 60, 1.0f}},
        {PriorityMode::balanced, 1'000'000, 4'000'000, {4'000'000, 30, 1.0f}},
        {PriorityMode::balanced, 1'000'000, 500'000, {1'000'000, 15, 1.0f}},
        {PriorityMode::smoothness, 1'000'000, 500'000, {1'000'000, 15, 0.75f}},
        {PriorityMode::smoothness, 100'000, 1'200'000, {1'200'000, 30, 0.75f}},
        {PriorityMode::clarity, 500'000, 500'000, {500'000, 15, 0.75f}},
        {PriorityMode::balanced, 100'000, 499'999, {499'999, 15, 0.5f}},
        {PriorityMode::clarity, 100'000, 399'999, {399'999, 15, 0.5f}},
    };
    for (const auto& c : cases) {
        // The ceiling comes first, then the floor: a target of 20,000,000 comes back as
        // 10,000,000, and 500,000 with a floor of 1,000,000 comes back as 1,000,000.
        BitrateAdaptor a(10'000'000, c.min);
        a.priorityMode = c.mode;
        EXPECT_EQ(a.settings(c.target), c.expected) << int(c.mode) << " " << c.target;
    }
}

TEST(DelayController, AdditiveIncrease) {
    DelayController atMax(10'000'000, 100'000, 10'000'000, 5, 0.01, 1);
    atMax.onFrameGroup(0, 0);
    // Already at the maximum, so the target cannot move and no new value is reported.
    EXPECT_EQ(atMax.onFrameGroup(16'000, 0.016), std::nullopt);

    DelayController c(1'000'000, 100'000, 1'100'000, 5, 0.01, 1);
    EXPECT_EQ(c.onFrameGroup(0, 10.0), std::nullopt) << "first call only remembers";
    EXPECT_EQ(c.targetBitrate(), 1'000'000u);
    EXPECT_EQ(c.onFrameGroup(16'000, 10.016), 1'050'000u);
    EXPECT_EQ(c.onFrameGroup(32'000, 10.032), 1'100'000u) << "capped at the maximum";

    DelayController small(10'000, 1'000, 1'000'000, 5, 0.01, 1);
    small.onFrameGroup(0, 0);
    // Five percent of 10,000 is only 500, yet the rate rises by 1,000: low rates grow by a minimum
    // step.
    EXPECT_EQ(small.onFrameGroup(16'000, 0.016), 11'000u);
    EXPECT_THROW(DelayController(1, 2'000, 1'000, 5, 0.01, 1), std::invalid_argument);
    // Non-increasing times are skipped.
    EXPECT_EQ(small.onFrameGroup(16'000, 0.030), std::nullopt);
}

TEST(DelayController, OveruseDecreasesAfterThreeAndHoldsOff) {
    // Measurement noise 0 makes the trend follow each measurement exactly.
    DelayController c(1'000'000, 100'000, 2'000'000, 5, 0.01, 0);
    c.onFrameGroup(0, 0);
    double arrival = 0;
    std::uint64_t capture = 0;
    auto step = [&](double gapSec) {
        capture += 10'000;         // 10 ms between captures
        arrival += 0.010 + 0.020;  // arrivals 20 ms further apart: z = 20 ms
        arrival += gapSec;
        return c.onFrameGroup(capture, arrival);
    };
    // The first two late groups still count as normal, so the rate keeps growing by 5 percent; the
    // third in a row switches the state and cuts it.
    EXPECT_EQ(step(0), 1'050'000u);
    EXPECT_EQ(c.networkState(), DelayController::NetworkState::normal);
    EXPECT_EQ(step(0), 1'102'500u);
    EXPECT_EQ(c.networkState(), DelayController::NetworkState::normal);
    EXPECT_EQ(step(0), 937'125u) << "1,102,500 x 0.85";
    EXPECT_EQ(c.networkState(), DelayController::NetworkState::overuse);
    // 0.1 s later (the 30 ms step plus 70 ms): held off.
    EXPECT_EQ(step(0.070), std::nullopt);
    // 0.2 s after the decrease.
    EXPECT_EQ(step(0.070), 796'556u);

    DelayController floor(120'000, 115'000, 2'000'000, 5, 0.01, 0);
    floor.onFrameGroup(0, 0);
    capture = 0;
    arrival = 0;
    for (int i = 0; i < 2; ++i) {
        capture += 10'000;
        arrival += 0.030;
        floor.onFrameGroup(capture, arrival);
    }
    // The two groups above raised the rate to 126,000 and then 132,300; this third one cuts it to
    // 112,455, which is below the minimum.
    capture += 10'000;
    arrival += 0.030;
    EXPECT_EQ(floor.onFrameGroup(capture, arrival), 115'000u) << "raised to the minimum";
}

TEST(FECRateAdaptor, SmoothingAndParityCount) {
    FECRateAdaptor f(0.5);
    EXPECT_EQ(f.parityCount(10), 0);
    f.recordLoss(1, 10);
    EXPECT_DOUBLE_EQ(f.lossRate(), 0.05);
    // 10 x 0.05 / 0.95 is about 0.53, rounded up to one parity slice.
    EXPECT_EQ(f.parityCount(10), 1);
    f.recordLoss(5, 0);
    EXPECT_DOUBLE_EQ(f.lossRate(), 0.05) << "no total, no sample";

    FECRateAdaptor g(1.0);
    g.recordLoss(9, 10);
    // With a weight of 1.0 the sample replaces the average, so 0.9 would stand if the rate were
    // not capped at 0.3.
    EXPECT_DOUBLE_EQ(g.lossRate(), 0.3);
    EXPECT_EQ(g.parityCount(100), 43);  // ceil(100 x 0.3 / 0.7)
    EXPECT_EQ(g.parityCount(250), 5) << "limited to 255 - k";
    EXPECT_LE(g.parityCount(255), 0);

    EXPECT_THROW(FECRateAdaptor(0.0), std::invalid_argument);
    EXPECT_THROW(FECRateAdaptor(1.5), std::invalid_argument);
}
