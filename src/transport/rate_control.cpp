/*
 * Turns frame timing and loss reports into sending parameters. Each frame group updates a filtered
 * delay trend, which sets the network state, which in turn lowers or raises the target bitrate. A
 * separate ladder maps a target to frame rate and scale, and a loss average gives the parity
 * count. The delay controller and the loss average carry state between calls, so measurements must
 * be fed in order.
 */
#include "transport/rate_control.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nimbrel::transport {

using protocol::PriorityMode;

EncoderSettings BitrateAdaptor::settings(std::uint32_t target) const {
    // The minimum is applied last, so it wins if the two limits conflict.
    const std::uint32_t b = std::max(std::min(target, maxBitrate), minBitrate);
    // The ladder depends on the share of the maximum: 2,200,000 of 20,000,000 gives 0.11, which is
    // 15 fps at full scale when balanced, but 15 fps at 0.75 for smoothness, whose third step
    // starts at 0.12.
    const double r = static_cast<double>(b) / static_cast<double>(maxBitrate);
    struct Step {
        double third, fourth;
        int thirdFps;
        float thirdScale;
        int fourthFps;
        float fourthScale;
    };
    Step step{};
    switch (priorityMode) {
        case PriorityMode::balanced:
            step = {0.10, 0.05, 15, 1.0f, 15, 0.75f};
            break;
        case PriorityMode::smoothness:
            step = {0.12, 0.06, 30, 0.75f, 15, 0.75f};
            break;
        case PriorityMode::clarity:
            step = {0.10, 0.04, 15, 1.0f, 15, 0.75f};
            break;
    }
    if (r >= 0.5) return {b, 60, 1.0f};
    if (r >= 0.25) return {b, 30, 1.0f};
    if (r >= step.third) return {b, step.thirdFps, step.thirdScale};
    if (r >= step.fourth) return {b, step.fourthFps, step.fourthScale};
    return {b, 15, 0.5f};
}

DelayController::DelayController(std::uint32_t initialBitrate, std::uint32_t minBitrate,
                                 std::uint32_t maxBitrate, double overuseThresholdMs,
                                 double processNoise, double measurementNoise)
    : processNoise_(processNoise),
      measurementNoise_(measurementNoise),
      overuseThresholdMs_(overuseThresholdMs),
      targetBitrate_(std::max(std::min(initialBitrate, maxBitrate), minBitrate)),
      minBitrate_(minBitrate),
      maxBitrate_(maxBitrate) {
    if (minBitrate > maxBitrate) throw std::invalid_argument("minBitrate exceeds maxBitrate");
}

std::optional<std::uint32_t> DelayController::onFrameGroup(std::uint64_t captureTimestampUs,
                                                           double arrivalSec) {
    const double captureSec = static_cast<double>(captureTimestampUs) * 1e-6;
    std::optional<std::uint32_t> result;
    if (prevArrivalSec_ && prevCaptureSec_) {
        const double dA = arrivalSec - *prevArrivalSec_;
        const double dC = captureSec - *prevCaptureSec_;
        // Groups that don't advance both clocks skip the filter, yet still become the reference
        // for the next one.
        if (dA > 1e-6 && dC > 1e-6) {
            // Growth in delay, in milliseconds: captured 16 ms apart but arriving 20 ms apart
            // gives +4.
            const double z = (dA - dC) * 1000.0;
            const double p = kalmanVariance_ + processNoise_;
            // The gain weighs the reading against the old trend: variance 0.1 with noises 0.1 and
            // 0.2 gives p = 0.2 and k = 0.5, so a reading of 4 moves a trend of 0 to 2.
            const double k = p / (p + measurementNoise_);
            queueingDelayTrendMs_ += k * (z - queueingDelayTrendMs_);
            kalmanVariance_ = (1.0 - k) * p;
            updateState();
            result = applyAIMD(arrivalSec);
        }
    }
    prevArrivalSec_ = arrivalSec;
    prevCaptureSec_ = captureSec;
    return result;
}

void DelayController::updateState() {
    if (queueingDelayTrendMs_ > overuseThresholdMs_) {
        consecutiveOveruse_ += 1;
        // Overuse needs three high trends in a row; the first two leave the state as it was, and
        // one trend at or below the threshold resets the count.
        if (consecutiveOveruse_ > 2) networkState_ = NetworkState::overuse;
    } else {
        consecutiveOveruse_ = 0;
        networkState_ = queueingDelayTrendMs_ < -overuseThresholdMs_ ? NetworkState::underuse
                                                                     : NetworkState::normal;
    }
}

std::optional<std::uint32_t> DelayController::applyAIMD(double nowSec) {
    const std::uint32_t t = targetBitrate_;
    if (networkState_ == NetworkState::overuse) {
        // Cuts are at least 0.2 s apart, giving the last one time to show; the initial minus
        // infinity lets the first cut through.
        if (nowSec - lastDecreaseSec_ < 0.2) return std::nullopt;
        auto next = static_cast<std::uint32_t>(static_cast<double>(t) * 0.85);
        next = std::max(next, minBitrate_);
        lastDecreaseSec_ = nowSec;
        targetBitrate_ = next;
        if (next != t) return next;
        return std::nullopt;
    }
    if (t >= maxBitrate_) return std::nullopt;
    const std::uint32_t step =
        std::max(static_cast<std::uint32_t>(static_cast<double>(t) * 0.05), std::uint32_t{1000});
    // Limiting the step to the remaining headroom avoids overshoot and overflow: 980,000 under a
    // cap of 1,000,000 has a step of 49,000 but gains only 20,000.
    targetBitrate_ = t + std::min(step, maxBitrate_ - t);
    return targetBitrate_;
}

FECRateAdaptor::FECRateAdaptor(double a) : alpha(a) {
    // Written as a negation so that NaN is rejected too.
    if (!(a > 0.0 && a <= 1.0)) throw std::invalid_argument("alpha must lie in (0, 1]");
}

void FECRateAdaptor::recordLoss(int lost, int total) {
    if (total <= 0) return;
    const double sample =
        std::min(static_cast<double>(lost) / static_cast<double>(total), maxLossRate);
    smoothedLoss_ = (1.0 - alpha) * smoothedLoss_ + alpha * sample;
}

int FECRateAdaptor::parityCount(int k) const {
    if (smoothedLoss_ <= 0.005) return 0;
    const double l = std::min(smoothedLoss_, maxLossRate);
    // Solves m = (k + m) * l, the parity that matches the expected loss over all slices: k = 10
    // and l = 0.1 give 1.11, rounded up to 2.
    const int count = static_cast<int>(std::ceil(static_cast<double>(k) * l / (1.0 - l)));
    // Data and parity together must stay within the 255 slices that ReedSolomon accepts.
    return std::min(count, 255 - k);
}

}  // namespace nimbrel::transport
