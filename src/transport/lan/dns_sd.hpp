#pragma once
// DNS service discovery seam: publish a service with a TXT record and browse a service type for
// complete result sets. The production backend is the Avahi client library in-process; unit tests
// substitute a fake.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::transport::lan {

// TXT keys and values in key order; a key without "=" reads as an empty value.
using TxtRecord = std::map<std::string, std::string>;

// Where a discovered service lives: its DNS-SD identity plus, once resolved, host, address, port.
struct ServiceEndpoint {
    std::string name;
    std::string type;
    std::string domain;
    int interfaceIndex = -1;
    std::string hostName;
    std::optional<boost::asio::ip::address> address;
    std::uint16_t port = 0;

    bool operator==(const ServiceEndpoint&) const = default;
};

// One browse result. `txt` is empty until the service has been resolved.
struct ServiceInstance {
    ServiceEndpoint endpoint;
    std::optional<TxtRecord> txt;
};

struct ServiceAdvert {
    std::string name;  // instance name, at most 63 bytes (see instanceName)
    std::string type;  // e.g. "_nimbrel._udp"
    std::uint16_t port = 0;
    TxtRecord txt;
};

// A live registration; destroying it withdraws the service.
class DnsSdPublication {
  public:
    virtual ~DnsSdPublication() = default;
    // The name the service is registered under now (differs from the advert after a collision).
    virtual std::string currentName() const = 0;
};

// A live browse; destroying it stops the browse, and no results are delivered after that.
class DnsSdBrowse {
  public:
    virtual ~DnsSdBrowse() = default;
};

class DnsSd {
  public:
    // Receives the complete current result set after every change, on a backend thread; it must
    // not call back into the backend (post to an executor instead).
    using ResultsHandler = std::function<void(std::vector<ServiceInstance>)>;

    virtual ~DnsSd() = default;
    // Never fails for lack of a daemon: the service appears when the daemon does.
    virtual std::unique_ptr<DnsSdPublication> publish(ServiceAdvert advert) = 0;
    virtual std::unique_ptr<DnsSdBrowse> browse(std::string type, ResultsHandler onResults) = 0;

    // The process-wide Avahi backend (created on first use, shared while anyone holds it).
    static std::shared_ptr<DnsSd> system();
};

// A DNS label holds at most 63 bytes: longer machine names are cut on a UTF-8 character boundary.
std::string instanceName(std::string_view machineName);

// Reads a decimal unsigned 8-bit number the usual way: optional "+", leading zeros allowed, a "-"
// only before nothing but zeros. Anything else gives none.
std::optional<std::uint8_t> parseUInt8(std::string_view text, int radix);

}  // namespace nimbrel::transport::lan
