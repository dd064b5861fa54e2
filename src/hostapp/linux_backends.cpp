// The one place that names the Linux backends the host runs on: X11 (capture, input, clipboard,
// cursor, displays), FFmpeg encoders and PulseAudio system audio (through the X11 capture
// service). Everything else takes its backend as a parameter.
#include "hostapp/linux_backends.hpp"

#include <boost/asio/co_spawn.hpp>
#include <cstdlib>

#include "core/log.hpp"
#include "hostapp/file_transfer_receiver.hpp"
#include "hostapp/mac_address.hpp"
#include "hostapp/session_loop.hpp"
#include "hostkit/clipboard_monitor.hpp"
#include "hostkit/cursor_tracker.hpp"
#include "hostkit/input_injector.hpp"
#include "hostkit/system_display_source.hpp"
#include "hostkit/media/ffmpeg_compression_session.hpp"
#include "hostkit/x11/x11_capture_service.hpp"
#include "hostkit/x11/x11_clipboard.hpp"
#include "hostkit/x11/x11_cursor_source.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "hostkit/x11/x11_event_poster.hpp"
#include "platform/settings/user_defaults.hpp"
#include "platform/x11/x11_connection.hpp"
#include "platform/x11/x11_permissions.hpp"
#include "transport/lan/wake_on_lan.hpp"

namespace nimbrel::hostapp {

namespace asio = boost::asio;

// Each call makes a new poster; nothing is shared between calls but the clock.
std::shared_ptr<hostkit::InputBackend> linuxInputBackend(std::shared_ptr<core::Clock> clock) {
    return std::make_shared<hostkit::x11::X11EventPoster>(std::move(clock));
}

// Builds a fresh capture service and reads the codec variable on each call, so a changed variable
// applies to the next pipeline and not to those already made.
hostkit::PipelineBackends linuxPipelineBackends(std::shared_ptr<core::Clock> clock,
                                                bool allowHardwareEncoder) {
    hostkit::PipelineBackends b;
    b.clock = clock;
    b.capture = std::make_shared<hostkit::x11::X11CaptureService>(clock);
    hostkit::media::FfmpegEncoderOptions options;
    options.allowHardware = allowHardwareEncoder;
    options.calibrateSoftwareHevc = true;
    // Tests and benchmarks pin the codec; the host otherwise picks the best one it can sustain.
    if (const char* forced = std::getenv("NIMBREL_VIDEO_CODEC"); forced && *forced) {
        // An unknown name gives no codec, which leaves the choice open just as an unset or empty
        // variable does, only with a warning.
        options.forcedCodec = hostkit::media::videoCodecNamed(forced);
        if (!options.forcedCodec)
            core::log::warn(std::string("[NimbrelHost] NIMBREL_VIDEO_CODEC=") + forced +
                            " is neither hevc nor h264; ignored");
    }
    // The options are captured by value, because the factory is called after this function has
    // returned.
    b.encoderFactory = [options, clock](const hostkit::CompressionSettings& s) {
        return hostkit::media::makeFfmpegCompressionSession(s, clock, options);
    };
    // Uses the same options and clock as the factory above. Keep the two alike, or the encoder
    // prepared may not be the one that is then made.
    b.prepareEncoder = [options, clock](const hostkit::CompressionSettings& s) {
        hostkit::media::prepareFfmpegEncoder(s, clock, options);
    };
    return b;
}

// Fills each service with a closure that creates its backend when called, so wiring them up opens
// no display connection here. Closures that need time share the one system clock.
SessionServices SessionServices::linuxDefault() {
    const auto clock = core::Clock::system();
    SessionServices s;
    s.clock = clock;
    // The session's executor is left unnamed because it is not used.
    s.makeInjector = [clock](asio::any_io_executor, std::uint32_t displayID) {
        // X round trips wait on the server: on threads of their own, not the sessions'.
        return hostkit::InputInjector::make(hostkit::InputInjector::sharedInputExecutor(), displayID,
                                            {std::chrono::seconds(2)}, linuxInputBackend(clock),
                                            clock);
    };
    s.makeClipboardMonitor = [clock](asio::any_io_executor ex) {
        return hostkit::ClipboardMonitor::make(
            ex, std::make_shared<hostkit::x11::X11Clipboard>(clock), clock);
    };
    s.makeFileReceiver = [](asio::any_io_executor ex) { return FileTransferReceiver::create(ex); };
    s.makeDisplaySource = [clock] {
        return std::make_unique<hostkit::SystemDisplaySource>(std::make_shared<hostkit::x11::X11DisplayEnumerator>(),
                                                              std::make_unique<hostkit::x11::X11ReconfigWatcher>(clock));
    };
    s.makeCursorTracker = [clock](asio::any_io_executor ex) {
        return hostkit::CursorTracker::make(ex, std::make_shared<hostkit::x11::X11CursorSource>(), clock);
    };
    // The hardware encoder argument is left at its default, so hardware encoding is allowed for
    // sessions.
    s.makePipeline = [clock](asio::any_io_executor ex, const hostkit::PipelineConfiguration& config) {
        return hostkit::CapturePipeline::make(ex, config, linuxPipelineBackends(clock));
    };
    s.identity = [] { return HostIdentity::current(); };
    // Goes through the host identity's environment, unlike the codec variable above, which is read
    // straight from the process.
    s.getenv = [](const char* name) { return hostIdentityEnvironment().getenv(name); };
    s.accessibilityTrusted = [] { return platform::x11::inputInjectionTrusted(); };
    s.macAddress = [] { return primaryMACAddress(); };
    s.wakeOnLAN = [](asio::any_io_executor ex, std::string mac) {
        // Runs detached from the caller, who learns nothing of the outcome. The handler must not
        // throw: an exception leaving it would come out of the executor's run loop.
        asio::co_spawn(ex, transport::lan::WakeOnLAN::send(std::move(mac)),
                       [](std::exception_ptr e) {
                           // A null pointer means the send finished without an exception.
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               core::log::warn(std::string("[NimbrelHost] wake-on-LAN failed: ") +
                                               ex.what());
                           } catch (...) {
                           }
                       });
    };
    // Finds the monitor by id, else falls back to the first one listed. With monitors 5 and 7,
    // asking for 9 gives the frame of 5. With no monitors, or when listing them throws, the result
    // is a default Rect, so callers must expect one.
    s.hostScreenFrame = [](std::uint32_t displayID) {
        try {
            auto monitors = hostkit::x11::listMonitors({});
            for (const auto& m : monitors)
                if (m.id == displayID) return hostkit::Rect{double(m.x), double(m.y), double(m.width), double(m.height)};
            if (!monitors.empty()) {
                const auto& m = monitors.front();
                return hostkit::Rect{double(m.x), double(m.y), double(m.width), double(m.height)};
            }
        } catch (const std::exception&) {
        }
        return hostkit::Rect{};
    };
    s.currentDisplays = [] { return hostkit::x11::X11DisplayEnumerator().currentDisplays(); };
    // Tests by opening a connection of its own that lasts only for this block; failure is known by
    // the exception. Each call makes a new attempt, so the answer follows a server that comes or
    // goes.
    s.displayServerReachable = [] {
        try {
            platform::x11::Connection probe({});
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    // Read from the settings on each call; an unset value is passed on as 0.
    s.targetFPS = [] {
        return platform::UserDefaults::standard().number("nimbrel.captureTargetFPS").value_or(0);
    };
    // Off unless the setting is present and true.
    s.captureSystemAudio = [] {
        return platform::UserDefaults::standard().boolean("nimbrel.captureSystemAudio").value_or(false);
    };
    return s;
}

}  // namespace nimbrel::hostapp
