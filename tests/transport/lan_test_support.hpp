/*
 * Replaces the system's DNS-SD with an in-memory registry. publish and browse return handles whose
 * raw pointers sit in two sets, and destroying a handle takes its pointer out again. Published
 * adverts do not reach browses by themselves: a test passes results to report and inspects the
 * rest through liveAdverts, browseCount and publishCount. One mutex covers changes to both sets.
 * The fake must be owned by a shared_ptr, because publish and browse call shared_from_this.
 */
#pragma once
// Shared by the LAN tests: the io helpers of every suite (an io_context on its own thread, a
// deadline poll for real-network effects) and a DNS-SD fake.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/io_pump.hpp"
#include "transport/lan/dns_sd.hpp"

namespace nimbrel::transport::lan::test {

// The LAN suites reach the shared io helpers through this kit.
using testsupport::eventually;
using testsupport::IoThread;

class FakeDnsSd final : public DnsSd, public std::enable_shared_from_this<FakeDnsSd> {
  public:
    struct Pub final : DnsSdPublication {
        Pub(std::shared_ptr<FakeDnsSd> o, ServiceAdvert a)
            : owner(std::move(o)), advert(std::move(a)) {}
        ~Pub() override {
            // owner is a member, so it is released only after this lock, and the mutex cannot
            // vanish while held.
            std::lock_guard lock(owner->mutex);
            owner->live.erase(this);
        }
        std::string currentName() const override { return advert.name; }
        std::shared_ptr<FakeDnsSd> owner;
        ServiceAdvert advert;
    };
    struct Br final : DnsSdBrowse {
        Br(std::shared_ptr<FakeDnsSd> o, std::string t, ResultsHandler h)
            : owner(std::move(o)), type(std::move(t)), handler(std::move(h)) {}
        ~Br() override {
            // Waits for a running report to finish, so the handler is not destroyed in mid-call.
            std::lock_guard lock(owner->mutex);
            owner->browses.erase(this);
        }
        std::shared_ptr<FakeDnsSd> owner;
        std::string type;
        ResultsHandler handler;
    };

    std::unique_ptr<DnsSdPublication> publish(ServiceAdvert advert) override {
        auto p = std::make_unique<Pub>(shared_from_this(), std::move(advert));
        std::lock_guard lock(mutex);
        // The pointer stays valid when the unique_ptr is moved to the caller, since the object
        // itself does not move.
        live.insert(p.get());
        // Only ever grows, so renewals can be counted after their old adverts are gone.
        ++publishCount;
        return p;
    }
    std::unique_ptr<DnsSdBrowse> browse(std::string type, ResultsHandler onResults) override {
        auto b = std::make_unique<Br>(shared_from_this(), std::move(type), std::move(onResults));
        std::lock_guard lock(mutex);
        browses.insert(b.get());
        return b;
    }

    // Delivers a complete result set to every live browse of `type`.
    void report(const std::string& type, const std::vector<ServiceInstance>& set) {
        // Handlers run on the caller's thread with this non-recursive mutex held, so they must not
        // call the fake or drop a browse directly.
        std::lock_guard lock(mutex);
        for (auto* b : browses)
            if (b->type == type) b->handler(set);
    }
    std::vector<ServiceAdvert> liveAdverts() {
        std::lock_guard lock(mutex);
        std::vector<ServiceAdvert> out;
        // The set is ordered by address, not by time of publishing, so an index means something
        // only when one advert is live.
        for (auto* p : live) out.push_back(p->advert);
        return out;
    }
    std::size_t browseCount() {
        std::lock_guard lock(mutex);
        return browses.size();
    }

    std::mutex mutex;
    std::set<Pub*> live;
    std::set<Br*> browses;
    std::size_t publishCount = 0;
};

// Leaves the endpoint's address and port at their defaults; passing nullopt as txt gives an
// instance that is not yet resolved.
inline ServiceInstance instance(std::string name, std::string type, std::string domain,
                                std::optional<TxtRecord> txt, int iface = 1) {
    ServiceInstance s;
    s.endpoint.name = std::move(name);
    s.endpoint.type = std::move(type);
    s.endpoint.domain = std::move(domain);
    s.endpoint.interfaceIndex = iface;
    s.txt = std::move(txt);
    return s;
}

}  // namespace nimbrel::transport::lan::test
