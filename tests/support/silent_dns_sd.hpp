#pragma once
// A DNS-SD stand-in that publishes and finds nothing, for hosts that clients reach by port.
#include <memory>
#include <string>

#include "transport/lan/dns_sd.hpp"

namespace nimbrel::testsupport {

class SilentDnsSd final : public transport::lan::DnsSd {
  public:
    std::unique_ptr<transport::lan::DnsSdPublication> publish(
        transport::lan::ServiceAdvert advert) override {
        struct Publication final : transport::lan::DnsSdPublication {
            std::string name;
            std::string currentName() const override { return name; }
        };
        auto p = std::make_unique<Publication>();
        p->name = advert.name;
        return p;
    }
    std::unique_ptr<transport::lan::DnsSdBrowse> browse(std::string, ResultsHandler) override {
        struct Browse final : transport::lan::DnsSdBrowse {};
        return std::make_unique<Browse>();
    }
};

}  // namespace nimbrel::testsupport
