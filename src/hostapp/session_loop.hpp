#pragma once
// The life of one connected client after the handshake: set-up, the launch-identity gate, hello
// and welcome, then one capture pipeline per display period, and teardown. Received payloads are
// dispatched one at a time in delivery order; control and bulk replies leave in the order given.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async_stream.hpp"
#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/task.hpp"
#include "hostapp/host_identity.hpp"
#include "hostapp/session_dispatch.hpp"
#include "hostapp/wake_rate_limiter.hpp"
#include "hostkit/capture_pipeline.hpp"
#include "hostkit/display_descriptor.hpp"
#include "hostkit/geometry.hpp"
#include "protocol/control_message.hpp"
#include "transport/udp_session.hpp"

namespace nimbrel::hostkit {
class InputInjector;
class ClipboardMonitor;
class CursorTracker;
class SystemDisplaySource;
}  // namespace nimbrel::hostkit

namespace nimbrel::hostapp {

class FileTransferReceiver;

inline constexpr const char* kHostVersion = "0.5.0-p7";
inline constexpr std::int64_t kSessionBitrate = 8'000'000;
// A client that never says hello must not hold a session (and its X connections) open.
inline constexpr auto kHelloTimeout = std::chrono::seconds(10);

// What a new session logs when client input cannot be applied: the X server offers no XTEST
// extension, or there is no X server to ask.
inline constexpr const char* kInputNoXTestLine =
    "[NimbrelHost] \u26a0\ufe0f Input injection NOT available \u2014 the X server offers no XTEST "
    "extension, so keyboard and pointer input from clients is dropped. Enable XTEST in the X "
    "server's configuration.";
inline constexpr const char* kInputNoXServerLine =
    "[NimbrelHost] \u26a0\ufe0f Input injection NOT available \u2014 the X server cannot be "
    "reached (DISPLAY, XAUTHORITY), so keyboard and pointer input from clients is dropped until it "
    "is back.";

using OnCount = std::function<void(int)>;

// The host-kit display as the client is told of it.
protocol::DisplayDescriptor toProtocolDisplay(const hostkit::DisplayDescriptor& d);

// The objects a session is made of; the program's composition root gives the real ones.
struct SessionServices {
    std::shared_ptr<core::Clock> clock;
    std::function<std::shared_ptr<hostkit::InputInjector>(boost::asio::any_io_executor,
                                                          std::uint32_t)>
        makeInjector;
    std::function<std::shared_ptr<hostkit::ClipboardMonitor>(boost::asio::any_io_executor)>
        makeClipboardMonitor;
    std::function<std::shared_ptr<FileTransferReceiver>(boost::asio::any_io_executor)>
        makeFileReceiver;
    std::function<std::unique_ptr<hostkit::SystemDisplaySource>()> makeDisplaySource;
    std::function<std::shared_ptr<hostkit::CursorTracker>(boost::asio::any_io_executor)>
        makeCursorTracker;
    std::function<std::shared_ptr<hostkit::CapturePipeline>(boost::asio::any_io_executor,
                                                            const hostkit::PipelineConfiguration&)>
        makePipeline;
    std::function<HostIdentity()> identity;
    std::function<std::optional<std::string>(const char*)> getenv;
    std::function<bool()> accessibilityTrusted;
    std::function<std::optional<std::string>()> macAddress;
    std::function<void(boost::asio::any_io_executor, std::string)> wakeOnLAN;
    std::shared_ptr<WakeRateLimiter> wakeLimiter = WakeRateLimiter::shared();
    std::function<hostkit::Rect(std::uint32_t)> hostScreenFrame;
    // The displays as they are now, for a new session (the list given at server start may be
    // out of date); empty function or a failure: the given list.
    std::function<std::vector<hostkit::DisplayDescriptor>()> currentDisplays;
    // Whether the display server answers; empty function: not known.
    std::function<bool()> displayServerReachable;
    std::function<double()> targetFPS;         // "nimbrel.captureTargetFPS"
    std::function<bool()> captureSystemAudio;  // "nimbrel.captureSystemAudio"
    // The client's key fingerprint (what it owns, such as partial files, is named after it).
    std::string clientFingerprint;
    // The one budget for reliable payloads waiting to be acknowledged, shared by every session of
    // the host (required: the composition root sizes it).
    std::shared_ptr<transport::SendBudget> sendBudget;
};

// One connected client's session: owns its transport session and every part it builds (input
// injector, clipboard monitor, file receiver, display source, cursor tracker, capture pipeline
// and audio), all on one strand: the transport's. run() is the life of the session; it ends
// with the teardown sequence, and destruction then releases the parts in reverse order of
// construction. Destroy it off the io threads: the pipeline, the display source and the file
// receiver join threads of their own as they go (runSession does so).
class HostSession {
  public:
    HostSession(std::shared_ptr<transport::UDPSession> transport,
                std::vector<hostkit::DisplayDescriptor> allDisplays, OnCount onCount,
                SessionServices services);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // On the session's strand: set-up, the identity gate, hello and welcome, one capture pipeline
    // per display period, and the teardown.
    boost::asio::awaitable<void> run();

    // The one strand every part of the session runs on.
    boost::asio::any_io_executor executor() const { return strand_; }

    using Senders = SessionSenders;

  private:
    // From set-up to the end of streaming; returns normally for every regular end and throws for
    // failures, which run() logs.
    boost::asio::awaitable<void> body();
    boost::asio::awaitable<void> stopPipeline();
    // The teardown, in its documented order, whichever way the session leaves.
    void end();

    // In order of construction; destroyed in reverse.
    const std::shared_ptr<transport::UDPSession> transport_;
    const boost::asio::any_io_executor strand_;
    std::vector<hostkit::DisplayDescriptor> allDisplays_;
    const OnCount onCount_;
    const SessionServices services_;
    const Senders send_;
    std::shared_ptr<hostkit::InputInjector> injector_;
    std::shared_ptr<SessionBox> box_;
    std::shared_ptr<hostkit::ClipboardMonitor> monitor_;
    std::shared_ptr<FileTransferReceiver> receiver_;
    std::optional<SessionDispatch> dispatch_;
    bool counted_ = false;
    std::unique_ptr<hostkit::SystemDisplaySource> displaySource_;
    core::Task watcher_;
    std::shared_ptr<hostkit::CursorTracker> tracker_;
    core::AsyncStream<protocol::ControlMessage> cursorMessages_;
    core::Task forwarder_;
    std::shared_ptr<hostkit::CapturePipeline> pipeline_;  // the running one, if any
    core::Task audio_;
};

// Runs on the session's own strand (the transport's), whatever executor the caller is on.
boost::asio::awaitable<void> runSession(std::shared_ptr<transport::UDPSession> session,
                                        std::vector<hostkit::DisplayDescriptor> allDisplays,
                                        OnCount onCount, SessionServices services);

// Whether a capture-start error is a refused capture grant.
bool isScreenCapturePermissionError(std::exception_ptr error);

}  // namespace nimbrel::hostapp
