#pragma once
// Rate control: a delay-trend controller with AIMD on the target bitrate, the bitrate ladder
// per priority mode, and a parity-count adaptor driven by smoothed loss. Plain IEEE doubles
// throughout (the project never builds with -ffast-math), so results are reproducible.
#include <cstdint>
#include <limits>
#include <optional>

#include "protocol/control_message.hpp"

namespace nimbrel::transport {

struct EncoderSettings {
    std::uint32_t bitrateBitsPerSec = 0;
    int framesPerSecond = 0;
    float resolutionScale = 1.0f;
    bool operator==(const EncoderSettings&) const = default;
};

class BitrateAdaptor {
  public:
    BitrateAdaptor(std::uint32_t maxBitrate, std::uint32_t minBitrate)
        : maxBitrate(maxBitrate), minBitrate(minBitrate) {}

    EncoderSettings settings(std::uint32_t targetBitrate) const;

    const std::uint32_t maxBitrate;
    const std::uint32_t minBitrate;
    protocol::PriorityMode priorityMode = protocol::PriorityMode::balanced;
};

class DelayController {
  public:
    enum class NetworkState { overuse, normal, underuse };

    // minBitrate must not exceed maxBitrate (std::invalid_argument otherwise).
    DelayController(std::uint32_t initialBitrate, std::uint32_t minBitrate,
                    std::uint32_t maxBitrate, double overuseThresholdMs, double processNoise,
                    double measurementNoise);

    // One measurement; the new target when it changed.
    std::optional<std::uint32_t> onFrameGroup(std::uint64_t captureTimestampUs, double arrivalSec);

    double queueingDelayTrendMs() const { return queueingDelayTrendMs_; }
    NetworkState networkState() const { return networkState_; }
    int consecutiveOveruse() const { return consecutiveOveruse_; }
    std::uint32_t targetBitrate() const { return targetBitrate_; }

  private:
    void updateState();
    std::optional<std::uint32_t> applyAIMD(double nowSec);

    double queueingDelayTrendMs_ = 0;
    double kalmanVariance_ = 0.1;
    const double processNoise_;
    const double measurementNoise_;
    NetworkState networkState_ = NetworkState::normal;
    int consecutiveOveruse_ = 0;
    const double overuseThresholdMs_;
    std::uint32_t targetBitrate_;
    const std::uint32_t minBitrate_;
    const std::uint32_t maxBitrate_;
    double lastDecreaseSec_ = -std::numeric_limits<double>::infinity();
    std::optional<double> prevArrivalSec_;
    std::optional<double> prevCaptureSec_;
};

class FECRateAdaptor {
  public:
    static constexpr double maxLossRate = 0.3;

    // Requires 0 < alpha <= 1; throws std::invalid_argument otherwise.
    explicit FECRateAdaptor(double alpha);

    void recordLoss(int lost, int total);
    int parityCount(int dataSlices) const;
    double lossRate() const { return smoothedLoss_; }

    const double alpha;

  private:
    double smoothedLoss_ = 0;
};

}  // namespace nimbrel::transport
