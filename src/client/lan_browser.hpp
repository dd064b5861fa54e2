#pragma once
// Finds session services ("_nimbrel._udp") on the local network. A new start ends the earlier
// browse fully: its hosts and handler are dropped.
#include "client/discovered_host.hpp"
#include "client/service_browser.hpp"

namespace nimbrel::transport::lan {

class LANBrowser : public ServiceBrowser<DiscoveredHost> {
  public:
    explicit LANBrowser(boost::asio::any_io_executor ex, std::shared_ptr<DnsSd> dnsSd)
        : ServiceBrowser(std::move(ex), std::move(dnsSd), kSessionServiceType, true) {}
};

}  // namespace nimbrel::transport::lan
