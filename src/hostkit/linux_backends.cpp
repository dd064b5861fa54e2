#include "hostkit/capture_pipeline.hpp"
#include "hostkit/media/ffmpeg_compression_session.hpp"
#include "hostkit/x11/x11_capture_service.hpp"

namespace nimbrel::hostkit {

PipelineBackends PipelineBackends::linuxDefault(bool allowHardwareEncoder) {
    PipelineBackends b;
    b.capture = std::make_shared<x11::X11CaptureService>();
    media::FfmpegEncoderOptions options;
    options.allowHardware = allowHardwareEncoder;
    b.encoderFactory = [options](const CompressionSettings& s) {
        return media::makeFfmpegCompressionSession(s, options);
    };
    return b;
}

}  // namespace nimbrel::hostkit
