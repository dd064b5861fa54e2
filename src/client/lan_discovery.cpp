#include "client/lan_discovery.hpp"

#include <boost/asio/post.hpp>
#include <stdexcept>

namespace nimbrel::transport::lan {

LANDiscovery::LANDiscovery(boost::asio::any_io_executor ex, Configuration configuration,
                           std::shared_ptr<DnsSd> dnsSd, PathMonitorFactory pathMonitors)
    : ex_(ex),
      strand_(boost::asio::make_strand(ex)),
      configuration_(configuration),
      dnsSd_(std::move(dnsSd)),
      pathMonitors_(std::move(pathMonitors)) {
    if (!dnsSd_ || !pathMonitors_)
        throw std::invalid_argument("LAN discovery needs a DNS-SD service and path monitors");
}

LANDiscovery::~LANDiscovery() {
    stop();
}

void LANDiscovery::startAdvertising(const std::string& fingerprint, const std::string& machineName,
                                    std::uint8_t protocolVersion) {
    std::lock_guard lock(mutex_);
    if (advertiser_) advertiser_->stop();
    advertiser_ =
        std::make_shared<LANAdvertiser>(ex_, fingerprint, machineName, protocolVersion, dnsSd_);
    advertiser_->start();
    startPathMonitor();
}

void LANDiscovery::startBrowsing(LANBrowser::UpdateHandler onUpdate) {
    std::lock_guard lock(mutex_);
    if (browser_) browser_->stop();
    browser_ = std::make_shared<LANBrowser>(ex_, dnsSd_);
    browser_->start(std::move(onUpdate));
    startPathMonitor();
}

void LANDiscovery::stop() {
    std::lock_guard lock(mutex_);
    if (pathMonitor_) pathMonitor_->cancel();
    pathMonitor_.reset();
    ++monitorGeneration_;
    lastInterfaceTypes_.clear();
    if (advertiser_) advertiser_->stop();
    advertiser_.reset();
    if (browser_) browser_->stop();
    browser_.reset();
}

LANBrowser::HostSet LANDiscovery::discoveredHosts() const {
    std::lock_guard lock(mutex_);
    return browser_ ? browser_->discoveredHosts() : LANBrowser::HostSet{};
}

std::size_t LANDiscovery::advertRenewals() const {
    std::lock_guard lock(mutex_);
    return renewals_;
}

std::shared_ptr<LANAdvertiser> LANDiscovery::advertiser() const {
    std::lock_guard lock(mutex_);
    return advertiser_;
}

void LANDiscovery::startPathMonitor() {
    if (pathMonitor_) return;
    pathMonitor_ = pathMonitors_();
    std::weak_ptr<LANDiscovery> weak = weak_from_this();
    auto strand = strand_;
    const auto generation = monitorGeneration_;
    // Updates hop to our strand in the order the monitor reported them; those of a monitor that
    // has been stopped since are dropped.
    pathMonitor_->start([weak, strand, generation](NetworkPath path) {
        boost::asio::post(strand, [weak, generation, path = std::move(path)] {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex_);
            if (self->monitorGeneration_ != generation) return;
            self->handlePathUpdate(path);
        });
    });
}

void LANDiscovery::handlePathUpdate(const NetworkPath& path) {
    std::lock_guard lock(mutex_);
    if (path.status != NetworkPath::Status::satisfied) return;
    auto types = path.interfaceTypes();
    if (types == lastInterfaceTypes_) return;
    lastInterfaceTypes_ = std::move(types);
    if (!advertiser_) return;
    try {
        advertiser_->restart();
        ++renewals_;
    } catch (const std::exception&) {
        // The advert stays down until the next change or the next startAdvertising.
    }
}

}  // namespace nimbrel::transport::lan
