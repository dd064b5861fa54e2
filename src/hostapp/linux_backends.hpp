#pragma once
// The Linux backends of the host (see linux_backends.cpp); SessionServices::linuxDefault() wires
// them into a session.
#include <memory>

#include "core/clock.hpp"
#include "hostkit/capture_pipeline.hpp"
#include "hostkit/input_injector.hpp"

namespace nimbrel::hostapp {

// XTEST on $DISPLAY.
std::shared_ptr<hostkit::InputBackend> linuxInputBackend(std::shared_ptr<core::Clock> clock);

// X11 capture of $DISPLAY (with PulseAudio for system audio) and FFmpeg encoders: VAAPI when a
// render node offers the codec and `allowHardwareEncoder`, else libx264, and libx265 only where
// it keeps up (NIMBREL_VIDEO_CODEC pins either codec).
hostkit::PipelineBackends linuxPipelineBackends(std::shared_ptr<core::Clock> clock,
                                                bool allowHardwareEncoder = true);

}  // namespace nimbrel::hostapp
