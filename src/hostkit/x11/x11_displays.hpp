#pragma once
// Displays of an X server: RandR monitors, re-listed on RandR and root ConfigureNotify events.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "hostkit/display_descriptor.hpp"
#include "hostkit/system_display_source.hpp"

namespace nimbrel::hostkit::x11 {

// One active RandR monitor with its place on the root window.
struct MonitorGeometry {
    // Derived from the monitor's name (its first output's name, else the monitor's own): the
    // same monitor keeps its id across a restart of the X server, which renumbers atoms.
    std::uint32_t id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    std::string name;
    bool primary = false;
};

// The active monitors of `displayName` (empty: $DISPLAY), the primary one first; throws when the
// server cannot be reached.
std::vector<MonitorGeometry> listMonitors(const std::string& displayName);
// The same over an open connection; empty when the server does not answer.
std::vector<MonitorGeometry> listMonitors(xcb_connection_t* c, xcb_window_t root);

// The display id of a monitor name: non-zero, and distinct in its low 16 bits (the id the client
// sees) from every id in `taken`.
std::uint32_t displayIdForName(const std::string& name,
                               const std::vector<std::uint32_t>& taken = {});

// The monitor name from an EDID block's display-name descriptor, if it has one.
std::optional<std::string> edidMonitorName(const std::vector<std::uint8_t>& edid);
bool isBuiltinOutputName(const std::string& outputName);

class X11DisplayEnumerator : public DisplayEnumerating {
  public:
    explicit X11DisplayEnumerator(std::string displayName = {})
        : displayName_(std::move(displayName)) {}
    std::vector<DisplayDescriptor> currentDisplays() override;

  private:
    std::string displayName_;
};

// Watches one X server for display reconfiguration on a thread of its own. The events of one
// change (screen, CRTC, output, root ConfigureNotify) arrive in a burst and are reported once the
// burst has settled. When the server goes away the watcher reconnects (bounded retry, one log
// line) and reports a change, so that the displays of the new server are listed.
class X11ReconfigWatcher : public ReconfigurationNotifier {
  public:
    // The settling of a burst and the reconnect limit are timed on `clock`.
    explicit X11ReconfigWatcher(std::shared_ptr<core::Clock> clock, std::string displayName = {})
        : clock_(std::move(clock)), displayName_(std::move(displayName)) {}
    ~X11ReconfigWatcher() override { stop(); }
    void start(std::function<void()> onChange) override;
    void stop() override;

  private:
    std::shared_ptr<core::Clock> clock_;
    std::string displayName_;
    int wakeFd_ = -1;
    std::thread thread_;
};

// How long the watcher waits for a burst of events to end, and how long it tries to reach a
// server that went away.
inline constexpr auto kReconfigSettle = std::chrono::milliseconds(100);
inline constexpr auto kReconfigSettleLimit = std::chrono::milliseconds(1000);
inline constexpr auto kReconnectLimit = std::chrono::seconds(60);

}  // namespace nimbrel::hostkit::x11
