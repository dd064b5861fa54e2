#pragma once
// Finds pairing services ("_nimbrel-pair._tcp"). A new start cancels only the earlier browse: its
// hosts stay visible until the new browse reports its first set.
#include "client/discovered_host.hpp"
#include "client/service_browser.hpp"

namespace nimbrel::transport::lan {

class PairingBrowser : public ServiceBrowser<DiscoveredPairingHost> {
  public:
    explicit PairingBrowser(boost::asio::any_io_executor ex, std::shared_ptr<DnsSd> dnsSd)
        : ServiceBrowser(std::move(ex), std::move(dnsSd), kPairingServiceType, false) {}
};

}  // namespace nimbrel::transport::lan
