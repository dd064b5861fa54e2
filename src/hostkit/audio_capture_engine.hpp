#pragma once
// System audio to AAC: FFmpeg's native AAC-LC encoder at 96 kbit/s with the source's rate and
// channel count; every AAC packet becomes one AudioPacket datagram payload.
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/bytes.hpp"
#include "hostkit/captured_frame.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace nimbrel::hostkit {

class AudioCaptureEngine {
  public:
    static constexpr std::int64_t kBitRate = 96000;
    static constexpr int kFrameSize = 1024;  // samples per channel in one AAC-LC packet

    AudioCaptureEngine() = default;
    ~AudioCaptureEngine();
    AudioCaptureEngine(const AudioCaptureEngine&) = delete;
    AudioCaptureEngine& operator=(const AudioCaptureEngine&) = delete;

    // The encoded AudioPackets of the AAC packets this buffer completes, in order; empty when the
    // buffer is not usable audio, the encoder cannot be made, or no packet is complete yet.
    // `sessionStartMs` is on the clock of the buffers' capture times (steady clock, ms since its
    // epoch). Safe to call from any thread; calls run one at a time.
    std::vector<core::Bytes> encode(const CapturedAudioBuffer& buffer,
                                    std::uint64_t sessionStartMs);

    // The source format the encoder was made for (0 before the first usable buffer).
    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }

    // Milliseconds since the session start for a buffer captured at `captureTime` (0 when the
    // time is not after the start), wrapped to 32 bits.
    static std::uint32_t timestampFor(core::TimePoint captureTime, std::uint64_t sessionStartMs);

  private:
    bool makeEncoder(int sampleRate, int channels);

    std::mutex mutex_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int sampleRate_ = 0;
    int channels_ = 0;
    // Planar samples waiting for a full AAC frame, one vector per channel.
    std::vector<std::vector<float>> fifo_;
};

}  // namespace nimbrel::hostkit
