#pragma once
// The host's session listener and its advert: a UDP port chosen by the system, published as
// "_nimbrel._udp" under the machine's name with TXT "fp", "name" and "v". Every new flow on the
// port goes to the connection handler; with none, datagrams from new endpoints are dropped.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "transport/lan/dns_sd.hpp"
#include "transport/lan/session_listener.hpp"

namespace nimbrel::transport::lan {

class LANAdvertiser : public std::enable_shared_from_this<LANAdvertiser> {
  public:
    using ConnectionHandler = std::function<void(std::shared_ptr<SessionFlow>)>;

    LANAdvertiser(boost::asio::any_io_executor ex, std::string fingerprint, std::string machineName,
                  std::uint8_t protocolVersion, std::shared_ptr<DnsSd> dnsSd);
    ~LANAdvertiser();

    // A given handler replaces the stored one; none keeps it. Closes any earlier listener, then
    // opens and advertises a fresh one. Throws boost::system::system_error when no socket can be
    // made (the advertiser then has no listener but keeps the handler). A missing DNS-SD daemon is
    // not an error: the advert appears when the daemon does.
    void start(ConnectionHandler onNewConnection = nullptr);
    // The front door of every listener started from now on (see SessionListener::setFrontDoor).
    void setFrontDoor(FrontDoor door);
    void stop();
    // start() with the stored handler: a new port and a new advert.
    void restart();

    std::optional<std::uint16_t> port() const;
    // The advert's instance name now (it changes when another host holds the machine name).
    std::optional<std::string> advertisedName() const;

    const std::string& fingerprint() const { return fingerprint_; }
    const std::string& machineName() const { return machineName_; }

    static TxtRecord txtRecord(const std::string& fingerprint, const std::string& machineName,
                               std::uint8_t protocolVersion);

  private:
    void cancelListener();

    boost::asio::any_io_executor ex_;
    const std::string fingerprint_;
    const std::string machineName_;
    const std::uint8_t protocolVersion_;
    std::shared_ptr<DnsSd> dnsSd_;

    mutable std::mutex mutex_;
    std::shared_ptr<SessionListener> listener_;
    std::unique_ptr<DnsSdPublication> publication_;
    ConnectionHandler connectionHandler_;
    std::optional<FrontDoor> frontDoor_;
};

}  // namespace nimbrel::transport::lan
