#pragma once
// The program's composition root: the one place that names the Linux backends the host runs on
// (X11 capture, input, clipboard, cursor and displays; FFmpeg encoders; PulseAudio system audio;
// Avahi; the Secret Service; the shell's X11 probes, key files, autostart entry and banner) and
// hands them to the platform-neutral libraries, which take every backend as a parameter.
#include <memory>

#include "core/clock.hpp"
#include "hostapp/host_server.hpp"
#include "hostapp/self_tests.hpp"
#include "hostapp/session_loop.hpp"
#include "hostkit/capture_pipeline.hpp"
#include "hostkit/input_injector.hpp"
#include "protocol/clipboard_payload.hpp"
#include "shell/shell_runtime.hpp"
#include "transport/udp_session.hpp"

namespace nimbrel::app {

// XTEST on $DISPLAY.
std::shared_ptr<hostkit::InputBackend> linuxInputBackend(std::shared_ptr<core::Clock> clock);

// X11 capture of $DISPLAY with PulseAudio for system audio, and FFmpeg encoders: VAAPI when a
// render node offers the codec and `allowHardwareEncoder`, else libx264, and libx265 only where
// it keeps up (NIMBREL_VIDEO_CODEC pins either codec).
hostkit::PipelineBackends linuxPipelineBackends(std::shared_ptr<core::Clock> clock,
                                                bool allowHardwareEncoder = true);

// The host's one budget for reliable payloads waiting to be acknowledged, over all its sessions.
// Each session's own queues hold up to 96 MiB of bulk and 512 KiB of control and input, so 16
// sessions of peers that stop acknowledging could pile up 1.5 GiB; a client that acknowledges
// needs at most one clipboard item queued at once. The budget holds two of the largest items
// (64 MiB each, cut into chunks and counted with their per-payload overhead: about 68 MiB), so
// two clients can each be sent one at the same moment, plus a full control queue for every
// session the host admits: about 144 MiB.
inline constexpr std::size_t kClipboardItemQueuedBytes =
    (protocol::kClipboardMaxItemSize / protocol::kClipboardChunkSize + 1) *
    (protocol::kClipboardChunkSize + 5 + transport::UDPSession::pendingOverhead);
inline constexpr std::size_t kHostSendBudgetBytes =
    2 * kClipboardItemQueuedBytes +
    hostapp::SessionRegistry::kMaxSessions * transport::UDPSession::pendingLimitControl;

// The real objects a session is made of, on $DISPLAY, with a send budget of their own (sessions
// share one budget by sharing these services).
hostapp::SessionServices linuxSessionServices(std::shared_ptr<core::Clock> clock);

// The host server's options on this machine: the sessions' services and Avahi's DNS-SD.
hostapp::HostServer::Options linuxHostServerOptions(std::shared_ptr<core::Clock> clock);

// Everything the host model needs on this machine, around the main thread of the program's event
// loop.
shell::HostStateServices linuxHostStateServices(std::shared_ptr<shell::Executor> mainThread,
                                                bool pairRequested);

// What the command-line diagnoses read and move: the X server of $DISPLAY.
hostapp::DiagnosisServices linuxDiagnosisServices();

// Whether an X display is reachable ($DISPLAY set and a connection succeeds): the host then runs
// as the tray application, otherwise headless.
bool displayAvailable();

// The program's log: syslog, or where no syslog socket answers, a bounded file under
// $XDG_STATE_HOME/nimbrel/ (default ~/.local/state/nimbrel/nimbrel.log).
void configureLogging();

}  // namespace nimbrel::app
