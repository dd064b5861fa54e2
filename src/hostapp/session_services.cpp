/*
 * Builds the table of callables through which a session reaches the Linux host: input, clipboard,
 * file receiving, display capture, cursor, identity, settings and wake-on-LAN. The lambdas capture
 * nothing, so building the table starts no work and reads no setting; that happens when one is
 * called, on the executor passed to it where it needs one. Settings that are not stored and a
 * screen that cannot be found give a neutral value.
 */
#include <boost/asio/co_spawn.hpp>

#include "core/log.hpp"
#include "hostapp/file_transfer_receiver.hpp"
#include "hostapp/mac_address.hpp"
#include "hostapp/session_loop.hpp"
#include "hostkit/clipboard_monitor.hpp"
#include "hostkit/cursor_tracker.hpp"
#include "hostkit/input_injector.hpp"
#include "hostkit/system_display_source.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "platform/settings/user_defaults.hpp"
#include "platform/x11/x11_permissions.hpp"
#include "transport/lan/wake_on_lan.hpp"

namespace nimbrel::hostapp {

namespace asio = boost::asio;

SessionServices SessionServices::linuxDefault() {
    SessionServices s;
    s.makeInjector = [](asio::any_io_executor ex, std::uint32_t displayID) {
        return hostkit::InputInjector::make(ex, displayID, {std::chrono::seconds(2)});
    };
    s.makeClipboardMonitor = [](asio::any_io_executor ex) {
        return hostkit::ClipboardMonitor::make(ex);
    };
    s.makeFileReceiver = [](asio::any_io_executor ex) { return FileTransferReceiver::create(ex); };
    s.makeDisplaySource = [] { return hostkit::SystemDisplaySource::makeDefault(); };
    s.makeCursorTracker = [](asio::any_io_executor ex) { return hostkit::CursorTracker::make(ex); };
    s.makePipeline = [](asio::any_io_executor ex, const hostkit::PipelineConfiguration& config) {
        return hostkit::CapturePipeline::make(ex, config, hostkit::PipelineBackends::linuxDefault());
    };
    s.identity = [] { return HostIdentity::current(); };
    s.getenv = [](const char* name) { return hostIdentityEnvironment().getenv(name); };
    s.accessibilityTrusted = [] { return platform::x11::inputInjectionTrusted(); };
    s.macAddress = [] { return primaryMACAddress(); };
    s.wakeOnLAN = [](asio::any_io_executor ex, std::string mac) {
        // Returns without waiting for the send: the outcome reaches only the handler below, which
        // logs a failure, so the caller does not learn of one.
        asio::co_spawn(ex, transport::lan::WakeOnLAN::send(std::move(mac)),
                       [](std::exception_ptr e) {
                           if (!e) return;
                           try {
                               // Rethrowing is how the message inside an exception_ptr is reached.
                               // The two catches keep the exception in this handler; otherwise it
                               // would come out of the executor's run loop.
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               core::log::line(std::string("[NimbrelHost] wake-on-LAN failed: ") +
                                               ex.what());
                           } catch (...) {
                           }
                       });
    };
    s.hostScreenFrame = [](std::uint32_t displayID) {
        try {
            auto monitors = hostkit::x11::listMonitors({});
            // The exact id wins, then the first monitor listed: with ids 1 and 2, a request for 7
            // gets whichever comes first. No monitors, or a standard exception from the listing,
            // gives the empty Rect at the end.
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
    // A caller cannot tell an unset preference from a stored 0.
    s.targetFPS = [] {
        return platform::UserDefaults::standard().number("nimbrel.captureTargetFPS").value_or(0);
    };
    s.captureSystemAudio = [] {
        return platform::UserDefaults::standard().boolean("nimbrel.captureSystemAudio").value_or(false);
    };
    return s;
}

}  // namespace nimbrel::hostapp
