#pragma once
// The video encoder backend: FFmpeg's hevc_vaapi / h264_vaapi when a render node opens and the
// driver offers the codec, else libx265 (HEVC) or libx264 (H.264); set for the lowest delay: no
// B-frames, zero-latency tuning, no scene-cut or periodic keyframes, a one-second VBV. Frames are
// encoded on a thread of the session's own, one packet per frame. Profiles: HEVC Main, H.264
// High. An odd width or height is coded
// one larger (4:2:0 cannot crop a single pixel), the last column or row repeated: the decoder
// shows an even-sized picture whose extra column or row the client may drop.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "hostkit/encode_session.hpp"

namespace nimbrel::hostkit::media {

struct FfmpegEncoderOptions {
    // The software encoders' speed preset. Adaptive quantisation is switched back on whatever the
    // preset (ultrafast turns it off), since the region-of-interest hints work only through it.
    std::string preset = "ultrafast";
    // Worker threads of a software encoder; 0: softwareEncoderThreads() for the picture and the
    // CPUs this process may run on.
    int threads = 0;
    // False forces the software encoders.
    bool allowHardware = true;
    std::string renderNode = "/dev/dri/renderD128";
    // Software HEVC is offered only when it keeps up: before the first session of a size, a few
    // frames of moving, textured content are timed, and HEVC is refused (codecUnavailable) when
    // the median frame takes longer than one interval at the expected frame rate, and also while
    // another thread is still timing that size (a session does not wait for it). Off: HEVC is
    // taken whatever its speed.
    bool calibrateSoftwareHevc = false;
    // Set: only this codec is offered; asking for the other fails with codecUnavailable.
    std::optional<VideoCodec> forcedCodec;
};

// "hevc" or "h264" (the value of NIMBREL_VIDEO_CODEC); anything else is no codec.
std::optional<VideoCodec> videoCodecNamed(std::string_view name);

// Worker threads for a software encoder of a `width` x `height` picture given `cores` CPUs: one
// per half a million pixels (2 at 720p, 4 from 1080p up), at least 1, at most 4 and at most
// `cores`. The libraries' own choice (1.5 threads a core for x264, 12 on 8 cores) cuts a frame
// into so many slices that the extra threads cost more CPU than they save time: at the fastest
// preset much of a frame's work (adaptive quantisation, the picture copy) is not sliced at all.
int softwareEncoderThreads(int width, int height, int cores);

// The CPUs this process may run on (its affinity mask, so pinning counts), at least 1.
int usableCores();

// The encoders to try for `codec`, in order: the VAAPI one first when hardware may be used.
std::vector<std::string> encoderCandidates(VideoCodec codec, bool hardware);

// Runs the software HEVC timing for `settings` now, if the options ask for one and it has not run
// for this size and rate yet, so that making the session later does not wait for it. Returns at
// once when another thread is timing the same. Never throws. The timing, and the encoder's frame
// times, are read from `clock`.
// With `background` (the host's timing at start), the timing stands aside while any session is
// starting (holdEncoderTiming): it is dropped at the next frame, waits until no session starts,
// and runs again; a session meanwhile finds it running. It gives up when `background` is stopped.
void prepareFfmpegEncoder(const CompressionSettings& settings, std::shared_ptr<core::Clock> clock,
                          const FfmpegEncoderOptions& options,
                          std::optional<std::stop_token> background = std::nullopt);

// Marks the timing for `settings` as running before the background timing starts it (a later
// prepareFfmpegEncoder with `background` runs it): a session meanwhile takes the next codec at
// once instead of timing it itself. Dropping the reservations not yet started lets sessions time
// their own again.
void reserveFfmpegEncoderTiming(const CompressionSettings& settings,
                                const FfmpegEncoderOptions& options);
void dropFfmpegEncoderTimingReservations();

// Held by a session from the moment its encoder starts until its first picture is encoded: the
// background timing would take the cores that picture needs.
std::shared_ptr<void> holdEncoderTiming();

// What libx265's timing for `settings` found: whether it keeps up; nothing while it has not run or
// is still running (softwareHevcTimingRunning).
std::optional<bool> softwareHevcKeepsUp(const CompressionSettings& settings,
                                        const FfmpegEncoderOptions& options);
bool softwareHevcTimingRunning(const CompressionSettings& settings,
                               const FfmpegEncoderOptions& options);

// Throws EncodeError(sessionCreationFailed) when the encoder is missing or refuses the settings.
std::unique_ptr<CompressionSession> makeFfmpegCompressionSession(
    const CompressionSettings& settings, std::shared_ptr<core::Clock> clock,
    const FfmpegEncoderOptions& options = {});

// Region hints for the encoder: at most `maxRegions`, merging the pair whose union grows least.
std::vector<Rect> mergeRegions(std::vector<Rect> rects, std::size_t maxRegions);

}  // namespace nimbrel::hostkit::media
