#pragma once
// Watches the machine's network path: which interfaces are usable, and whether any is. Changes
// come from rtnetlink (links, addresses, routes) after a short debounce; where netlink is not
// available the path is polled every 2 s. The first update is reported at start.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/task.hpp"

namespace nimbrel::transport::lan {

enum class InterfaceType { other, wifi, cellular, wiredEthernet, loopback };

struct NetworkInterface {
    std::string name;
    InterfaceType type = InterfaceType::other;
    bool operator==(const NetworkInterface&) const = default;
};

struct NetworkPath {
    enum class Status { satisfied, unsatisfied };
    Status status = Status::unsatisfied;
    std::vector<NetworkInterface> availableInterfaces;  // up, running, with an address; no loopback

    bool operator==(const NetworkPath&) const = default;
    std::set<InterfaceType> interfaceTypes() const;

    // The current path, from getifaddrs and /sys/class/net.
    static NetworkPath current();
};

class PathMonitor {
  public:
    using UpdateHandler = std::function<void(NetworkPath)>;
    virtual ~PathMonitor() = default;
    // Reports the current path at once and every change after it, in order, on the monitor's
    // executor. Starting twice has no effect.
    virtual void start(UpdateHandler onUpdate) = 0;
    virtual void cancel() = 0;
};

class NetlinkPathMonitor final : public PathMonitor,
                                 public std::enable_shared_from_this<NetlinkPathMonitor> {
  public:
    static constexpr core::Duration kDebounce = std::chrono::milliseconds(100);
    static constexpr core::Duration kPollInterval = std::chrono::seconds(2);

    NetlinkPathMonitor(boost::asio::any_io_executor ex, std::shared_ptr<core::Clock> clock);
    ~NetlinkPathMonitor() override;

    void start(UpdateHandler onUpdate) override;
    void cancel() override;

  private:
    static boost::asio::awaitable<void> run(std::weak_ptr<NetlinkPathMonitor> weak,
                                            UpdateHandler onUpdate,
                                            std::shared_ptr<core::Clock> clock);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<core::Clock> clock_;
    core::Task task_;
    bool started_ = false;
};

}  // namespace nimbrel::transport::lan
