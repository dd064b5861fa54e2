/*
 * Assembles the Linux capture and encoding backends: X11 screen capture plus a factory that opens
 * FFmpeg sessions, all sharing encoder options settled once here.
 */
#include <cstdlib>

#include "core/log.hpp"
#include "hostkit/capture_pipeline.hpp"
#include "hostkit/media/ffmpeg_compression_session.hpp"
#include "hostkit/x11/x11_capture_service.hpp"

namespace nimbrel::hostkit {

PipelineBackends PipelineBackends::linuxDefault(bool allowHardwareEncoder) {
    PipelineBackends b;
    b.capture = std::make_shared<x11::X11CaptureService>();
    media::FfmpegEncoderOptions options;
    options.allowHardware = allowHardwareEncoder;
    options.calibrateSoftwareHevc = true;
    // Tests and benchmarks pin the codec; the host otherwise picks the best one it can sustain.
    if (const char* forced = std::getenv("NIMBREL_VIDEO_CODEC"); forced && *forced) {
        // Matching is exact, so "HEVC" is ignored. A forced codec also skips the software HEVC
        // timing, and sessions asking for the other codec throw codecUnavailable.
        options.forcedCodec = media::videoCodecNamed(forced);
        if (!options.forcedCodec)
            core::log::line(std::string("[NimbrelHost] NIMBREL_VIDEO_CODEC=") + forced +
                            " is neither hevc nor h264; ignored");
    }
    // Captures the options by value because the factory outlives this function.
    b.encoderFactory = [options](const CompressionSettings& s) {
        return media::makeFfmpegCompressionSession(s, options);
    };
    return b;
}

}  // namespace nimbrel::hostkit
