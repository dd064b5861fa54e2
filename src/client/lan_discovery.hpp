#pragma once
// Both sides of session discovery in one object: an advert (a LANAdvertiser without a connection
// handler) and a browse (a LANBrowser), with a path monitor that renews the advert when the set
// of usable interface types changes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "client/lan_browser.hpp"
#include "client/path_monitor.hpp"
#include "transport/lan/lan_advertiser.hpp"

namespace nimbrel::transport::lan {

class LANDiscovery : public std::enable_shared_from_this<LANDiscovery> {
  public:
    struct Configuration {
        bool relayEnabled = false;
        static Configuration lanOnly() { return Configuration{false}; }
    };
    using PathMonitorFactory = std::function<std::shared_ptr<PathMonitor>()>;

    // The DNS-SD service and the path monitors are the caller's: on Linux, DnsSd::system() and
    // a NetlinkPathMonitor.
    LANDiscovery(boost::asio::any_io_executor ex, Configuration configuration,
                 std::shared_ptr<DnsSd> dnsSd, PathMonitorFactory pathMonitors);
    ~LANDiscovery();

    // Replaces any advert; throws what the advertiser's start throws (the monitor is then not
    // started by this call).
    void startAdvertising(const std::string& fingerprint, const std::string& machineName,
                          std::uint8_t protocolVersion);
    void startBrowsing(LANBrowser::UpdateHandler onUpdate);
    void stop();
    LANBrowser::HostSet discoveredHosts() const;

    // Renews the advert when the satisfied path's interface types differ from the last ones.
    void handlePathUpdate(const NetworkPath& path);

    // How often the advert was renewed for a path change (diagnostics and tests).
    std::size_t advertRenewals() const;
    std::shared_ptr<LANAdvertiser> advertiser() const;
    const Configuration& configuration() const { return configuration_; }

  private:
    void startPathMonitor();

    boost::asio::any_io_executor ex_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const Configuration configuration_;
    std::shared_ptr<DnsSd> dnsSd_;
    PathMonitorFactory pathMonitors_;

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<LANAdvertiser> advertiser_;
    std::shared_ptr<LANBrowser> browser_;
    std::shared_ptr<PathMonitor> pathMonitor_;
    std::set<InterfaceType> lastInterfaceTypes_;
    std::uint64_t monitorGeneration_ = 0;
    std::size_t renewals_ = 0;
};

}  // namespace nimbrel::transport::lan
