/*
 * Keeps one session listener and its advert as a pair: start() drops the old pair, opens a new
 * listener and publishes the port that listener got. One mutex guards the pair together with the
 * stored handler and front door, and cancelListener() relies on its callers holding it. Handler
 * and front door are kept through stop(), so a later restart() uses them again.
 */
#include "transport/lan/lan_advertiser.hpp"

#include "transport/lan/service_types.hpp"

namespace nimbrel::transport::lan {

LANAdvertiser::LANAdvertiser(boost::asio::any_io_executor ex, std::string fingerprint,
                             std::string machineName, std::uint8_t protocolVersion,
                             std::shared_ptr<DnsSd> dnsSd)
    : ex_(std::move(ex)),
      fingerprint_(std::move(fingerprint)),
      machineName_(std::move(machineName)),
      protocolVersion_(protocolVersion),
      dnsSd_(std::move(dnsSd)) {}

LANAdvertiser::~LANAdvertiser() {
    stop();
}

TxtRecord LANAdvertiser::txtRecord(const std::string& fingerprint, const std::string& machineName,
                                   std::uint8_t protocolVersion) {
    return TxtRecord{
        {"fp", fingerprint}, {"name", machineName}, {"v", std::to_string(protocolVersion)}};
}

void LANAdvertiser::start(ConnectionHandler onNewConnection) {
    std::lock_guard lock(mutex_);
    if (onNewConnection) connectionHandler_ = std::move(onNewConnection);
    // Comes before the new listener opens, so a throw from open() leaves neither listener nor
    // advert behind, while the handler stored above stays for the next start.
    cancelListener();

    auto listener = std::make_shared<SessionListener>(ex_);
    if (frontDoor_) listener->setFrontDoor(*frontDoor_);
    listener->open();  // throws; the old listener is gone already
    if (connectionHandler_) listener->setHandler(connectionHandler_);

    ServiceAdvert advert;
    advert.name = instanceName(machineName_);
    advert.type = kSessionServiceType;
    // Has to follow open(), because the system picks the port only then.
    advert.port = listener->port().value_or(0);
    advert.txt = txtRecord(fingerprint_, machineName_, protocolVersion_);
    publication_ = dnsSd_->publish(std::move(advert));
    listener_ = std::move(listener);
}

void LANAdvertiser::setFrontDoor(FrontDoor door) {
    std::lock_guard lock(mutex_);
    frontDoor_ = std::move(door);
}

void LANAdvertiser::stop() {
    std::lock_guard lock(mutex_);
    cancelListener();
}

void LANAdvertiser::restart() {
    start(nullptr);
}

std::optional<std::uint16_t> LANAdvertiser::port() const {
    std::lock_guard lock(mutex_);
    if (!listener_) return std::nullopt;
    return listener_->port();
}

std::optional<std::string> LANAdvertiser::advertisedName() const {
    std::lock_guard lock(mutex_);
    if (!publication_) return std::nullopt;
    return publication_->currentName();
}

// The caller holds mutex_. The advert goes before the listener closes, so a closed port is not
// left published. With nothing running this does nothing, so the destructor may follow an earlier
// stop().
void LANAdvertiser::cancelListener() {
    publication_.reset();
    if (listener_) listener_->close();
    listener_.reset();
}

}  // namespace nimbrel::transport::lan
