#pragma once
// Shared by the LAN tests: an io_context on its own thread, a way to run a coroutine to its end
// from a test, a deadline poll for real-network effects, and a DNS-SD fake.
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

#include "transport/lan/dns_sd.hpp"

namespace nimbrel::transport::lan::test {

class IoThread {
public:
    IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~IoThread() {
        // Let cancellations that were posted last (a task's stop signal) run before stopping, so
        // no coroutine is left parked on a timer.
        for (int i = 0; i < 3; ++i) {
            auto f = boost::asio::post(io_, boost::asio::use_future);
            f.wait_for(std::chrono::seconds(1));
        }
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::io_context& context() { return io_; }

    // Runs `body` on the io thread and waits for its result (rethrowing its exception).
    template <class T>
    T run(boost::asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto f = boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
        if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine hung");
        return f.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Polls `pred` until it holds or `limit` passes: for effects of real sockets and daemons.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

class FakeDnsSd final : public DnsSd, public std::enable_shared_from_this<FakeDnsSd> {
public:
    struct Pub final : DnsSdPublication {
        Pub(std::shared_ptr<FakeDnsSd> o, ServiceAdvert a) : owner(std::move(o)), advert(std::move(a)) {}
        ~Pub() override {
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
        live.insert(p.get());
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
        std::lock_guard lock(mutex);
        for (auto* b : browses)
            if (b->type == type) b->handler(set);
    }
    std::vector<ServiceAdvert> liveAdverts() {
        std::lock_guard lock(mutex);
        std::vector<ServiceAdvert> out;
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
