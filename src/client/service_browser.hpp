#pragma once
// The common body of LANBrowser and PairingBrowser: one DNS-SD browse whose complete result sets
// are applied on the browser's strand, in the order the backend reported them. Every browse has a
// generation: a set from a browse that has been stopped or replaced is never applied.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transport/lan/dns_sd.hpp"

namespace nimbrel::transport::lan {

template <class Host>
class ServiceBrowser : public std::enable_shared_from_this<ServiceBrowser<Host>> {
  public:
    using HostSet = std::unordered_set<Host>;
    using UpdateHandler = std::function<void(HostSet)>;

    ServiceBrowser(boost::asio::any_io_executor ex, std::shared_ptr<DnsSd> dnsSd, std::string type,
                   bool startClearsHosts)
        : strand_(boost::asio::make_strand(ex)),
          dnsSd_(std::move(dnsSd)),
          type_(std::move(type)),
          startClearsHosts_(startClearsHosts) {}

    ~ServiceBrowser() { stop(); }

    void start(UpdateHandler onUpdate) {
        std::unique_ptr<DnsSdBrowse> old;
        std::uint64_t generation;
        {
            std::lock_guard lock(mutex_);
            old = std::move(browse_);
            if (startClearsHosts_) hosts_.clear();
            handler_ = std::move(onUpdate);
            generation = ++generation_;
            active_ = true;
        }
        old.reset();  // outside our lock: the backend may be delivering a set right now
        std::weak_ptr<ServiceBrowser> weak = this->weak_from_this();
        auto strand = strand_;
        auto browse =
            dnsSd_->browse(type_, [weak, strand, generation](std::vector<ServiceInstance> set) {
                boost::asio::post(strand, [weak, generation, set = std::move(set)]() mutable {
                    if (auto self = weak.lock()) self->handleResults(std::move(set), generation);
                });
            });
        std::lock_guard lock(mutex_);
        if (generation_ == generation) browse_ = std::move(browse);
    }

    void stop() {
        std::unique_ptr<DnsSdBrowse> old;
        {
            std::lock_guard lock(mutex_);
            old = std::move(browse_);
            hosts_.clear();
            handler_ = nullptr;
            ++generation_;
            active_ = false;
        }
    }

    HostSet discoveredHosts() const {
        std::lock_guard lock(mutex_);
        HostSet set;
        for (const auto& [id, h] : hosts_) set.insert(h);
        return set;
    }

    // Rebuilds the hosts from one complete result set of browse `generation`; runs on the strand.
    void handleResults(std::vector<ServiceInstance> results, std::uint64_t generation) {
        UpdateHandler handler;
        HostSet set;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_ || !active_) return;
            std::unordered_map<std::string, Host> next;
            for (const auto& r : results) {
                auto h = Host::from(r);
                if (!h) continue;
                auto it = next.find(h->id);
                // One service seen on several interfaces is one host; keep one we can connect to.
                if (it == next.end())
                    next.emplace(h->id, std::move(*h));
                else if (!it->second.endpoint.address && h->endpoint.address)
                    it->second = std::move(*h);
            }
            hosts_ = std::move(next);
            handler = handler_;
            for (const auto& [id, h] : hosts_) set.insert(h);
        }
        if (handler) handler(std::move(set));
    }

    std::uint64_t generation() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }

  private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<DnsSd> dnsSd_;
    std::string type_;
    bool startClearsHosts_;

    mutable std::mutex mutex_;
    std::unique_ptr<DnsSdBrowse> browse_;
    std::unordered_map<std::string, Host> hosts_;
    UpdateHandler handler_;
    std::uint64_t generation_ = 0;
    bool active_ = false;
};

}  // namespace nimbrel::transport::lan
