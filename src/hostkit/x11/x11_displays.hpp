#pragma once
// Displays of an X server: RandR monitors, re-listed on RandR and root ConfigureNotify events.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/display_descriptor.hpp"
#include "hostkit/system_display_source.hpp"

namespace nimbrel::hostkit::x11 {

// One active RandR monitor with its place on the root window.
struct MonitorGeometry {
    std::uint32_t id = 0;  // the monitor's name atom: non-zero, stable while the server lives
    int x = 0, y = 0, width = 0, height = 0;
};

// The active monitors of `displayName` (empty: $DISPLAY); throws when the server cannot be reached.
std::vector<MonitorGeometry> listMonitors(const std::string& displayName);

// The monitor name from an EDID block's display-name descriptor, if it has one.
std::optional<std::string> edidMonitorName(const std::vector<std::uint8_t>& edid);
bool isBuiltinOutputName(const std::string& outputName);

class X11DisplayEnumerator : public DisplayEnumerating {
public:
    explicit X11DisplayEnumerator(std::string displayName = {}) : displayName_(std::move(displayName)) {}
    std::vector<DisplayDescriptor> currentDisplays() override;

private:
    std::string displayName_;
};

// Watches one X server for display reconfiguration on a thread of its own.
class X11ReconfigWatcher : public ReconfigurationNotifier {
public:
    explicit X11ReconfigWatcher(std::string displayName = {}) : displayName_(std::move(displayName)) {}
    ~X11ReconfigWatcher() override { stop(); }
    void start(std::function<void()> onChange) override;
    void stop() override;

private:
    std::string displayName_;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace nimbrel::hostkit::x11
