// Avahi backend of DnsSd: one client on a threaded poll. The client is created so that a missing
// or restarting daemon is not an error; registrations and browses are (re)made whenever the
// client reaches the running state, and the daemon withdraws our records when we disconnect.
// While there is something to publish and no daemon to publish it, one log line says so.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <tuple>

#include "core/log.hpp"
#include "transport/lan/dns_sd.hpp"

namespace nimbrel::transport::lan {

namespace {

class AvahiDnsSd;

// Non-zero while this thread runs one of our Avahi callbacks (which hold the poll lock already).
thread_local int tCallbackDepth = 0;
struct InCallback {
    InCallback() { ++tCallbackDepth; }
    ~InCallback() { --tCallbackDepth; }
};

// Holds the poll lock unless we are already on the poll thread (inside a callback).
class PollLock {
  public:
    PollLock(AvahiThreadedPoll* poll, bool onPollThread) : poll_(onPollThread ? nullptr : poll) {
        if (poll_) avahi_threaded_poll_lock(poll_);
    }
    ~PollLock() {
        if (poll_) avahi_threaded_poll_unlock(poll_);
    }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

  private:
    AvahiThreadedPoll* poll_;
};

struct Publication;
struct Browse;

class AvahiDnsSd final : public DnsSd, public std::enable_shared_from_this<AvahiDnsSd> {
  public:
    AvahiDnsSd() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) throw std::runtime_error("avahi: cannot create the poll loop");
        connect();
        if (avahi_threaded_poll_start(poll_) < 0) {
            if (client_) avahi_client_free(client_);
            avahi_threaded_poll_free(poll_);
            throw std::runtime_error("avahi: cannot start the poll thread");
        }
    }

    ~AvahiDnsSd() override {
        avahi_threaded_poll_stop(poll_);
        if (retry_) avahi_threaded_poll_get(poll_)->timeout_free(retry_);
        if (client_) avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }

    std::unique_ptr<DnsSdPublication> publish(ServiceAdvert advert) override;
    std::unique_ptr<DnsSdBrowse> browse(std::string type, ResultsHandler onResults) override;

    bool onPollThread() const { return tCallbackDepth > 0; }
    AvahiThreadedPoll* poll() const { return poll_; }

    void registerPublication(Publication* p);
    void unregisterPublication(Publication* p);
    void registerBrowse(Browse* b);
    void unregisterBrowse(Browse* b);

  private:
    void connect();
    static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata);
    void onClientState(AvahiClient* c, AvahiClientState state);
    bool running() const {
        return client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING;
    }
    // No daemon to talk to: the client waits for one, or none could be made at all.
    bool daemonMissing() const {
        return !client_ || avahi_client_get_state(client_) == AVAHI_CLIENT_CONNECTING;
    }
    void tellIfUndiscoverable();
    static void retryCallback(AvahiTimeout* t, void* userdata);

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    // Without a system bus the library cannot even wait for the daemon: we try again on a timer.
    AvahiTimeout* retry_ = nullptr;
    bool toldUndiscoverable_ = false;  // once per absence of the daemon
    std::set<Publication*> publications_;
    std::set<Browse*> browses_;

    friend struct Publication;
    friend struct Browse;
};

// ---- publication ----

struct Publication final : DnsSdPublication {
    Publication(std::shared_ptr<AvahiDnsSd> owner, ServiceAdvert advert)
        : owner(std::move(owner)), advert(std::move(advert)), name(this->advert.name) {}

    ~Publication() override {
        PollLock lock(owner->poll(), owner->onPollThread());
        owner->unregisterPublication(this);
        if (group) avahi_entry_group_free(group);
    }

    std::string currentName() const override {
        PollLock lock(owner->poll(), owner->onPollThread());
        return name;
    }

    // Called with the poll lock held and a running client.
    void create(AvahiClient* client) {
        if (!group) {
            group = avahi_entry_group_new(client, &Publication::groupCallback, this);
            if (!group) return;
        }
        if (!avahi_entry_group_is_empty(group)) return;
        addAndCommit();
    }

    void addAndCommit() {
        AvahiStringList* txt = nullptr;
        for (const auto& [k, v] : advert.txt)
            txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());
        // Our own second registration of the same name is a local collision: pick the next name.
        for (int attempt = 0; attempt < 32; ++attempt) {
            int rc = avahi_entry_group_add_service_strlst(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                advert.type.c_str(), nullptr, nullptr, advert.port, txt);
            if (rc == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            if (rc >= 0) avahi_entry_group_commit(group);
            break;
        }
        avahi_string_list_free(txt);
    }

    void rename() {
        char* alt = avahi_alternative_service_name(name.c_str());
        if (alt) {
            name = alt;
            avahi_free(alt);
        }
    }

    void dropGroup() { group = nullptr; }  // the client that owned it is gone

    static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        InCallback in;
        auto* self = static_cast<Publication*>(userdata);
        if (state == AVAHI_ENTRY_GROUP_COLLISION && self->group == g) {
            self->rename();
            avahi_entry_group_reset(g);
            self->addAndCommit();
        }
    }

    std::shared_ptr<AvahiDnsSd> owner;
    ServiceAdvert advert;
    std::string name;
    AvahiEntryGroup* group = nullptr;
};

// ---- browse ----

struct Browse final : DnsSdBrowse {
    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;
    struct Entry {
        ServiceInstance instance;
        AvahiServiceResolver* resolver = nullptr;
    };

    Browse(std::shared_ptr<AvahiDnsSd> owner, std::string type, DnsSd::ResultsHandler handler)
        : owner(std::move(owner)), type(std::move(type)), handler(std::move(handler)) {}

    ~Browse() override {
        PollLock lock(owner->poll(), owner->onPollThread());
        owner->unregisterBrowse(this);
        for (auto& [k, e] : entries)
            if (e.resolver) avahi_service_resolver_free(e.resolver);
        if (browser) avahi_service_browser_free(browser);
    }

    void create(AvahiClient* client) {
        if (browser) return;
        browser =
            avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                      nullptr, AvahiLookupFlags(0), &Browse::browseCallback, this);
    }

    // The client went away and took browser and resolvers with it.
    void dropAll() {
        browser = nullptr;
        bool had = !entries.empty();
        entries.clear();
        if (had) emit();
    }

    void emit() {
        std::vector<ServiceInstance> set;
        set.reserve(entries.size());
        for (const auto& [k, e] : entries) set.push_back(e.instance);
        if (handler) handler(std::move(set));
    }

    static void browseCallback(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                               AvahiBrowserEvent event, const char* name, const char* type,
                               const char* domain, AvahiLookupResultFlags, void* userdata) {
        InCallback in;
        auto* self = static_cast<Browse*>(userdata);
        if (event == AVAHI_BROWSER_NEW) {
            Key key{iface, proto, name, type, domain};
            if (self->entries.count(key)) return;
            Entry e;
            e.instance.endpoint.name = name;
            e.instance.endpoint.type = type;
            e.instance.endpoint.domain = domain;
            e.instance.endpoint.interfaceIndex = iface;
            auto [it, ok] = self->entries.emplace(key, std::move(e));
            it->second.resolver = avahi_service_resolver_new(
                avahi_service_browser_get_client(self->browser), iface, proto, name, type, domain,
                AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &Browse::resolveCallback, self);
            self->emit();
        } else if (event == AVAHI_BROWSER_REMOVE) {
            auto it = self->entries.find(Key{iface, proto, name, type, domain});
            if (it == self->entries.end()) return;
            if (it->second.resolver) avahi_service_resolver_free(it->second.resolver);
            self->entries.erase(it);
            self->emit();
        }
    }

    static void resolveCallback(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol,
                                AvahiResolverEvent event, const char*, const char*, const char*,
                                const char* hostName, const AvahiAddress* address,
                                std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                                void* userdata) {
        InCallback in;
        auto* self = static_cast<Browse*>(userdata);
        Entry* entry = nullptr;
        for (auto& [k, e] : self->entries)
            if (e.resolver == r) entry = &e;
        if (!entry) return;
        if (event != AVAHI_RESOLVER_FOUND) {
            avahi_service_resolver_free(r);
            entry->resolver = nullptr;
            return;
        }
        // The resolver stays until the result goes: it reports a re-registration under the same
        // name (a new port after a restart) without another browse event.
        auto& ep = entry->instance.endpoint;
        ep.address.reset();
        ep.hostName = hostName ? hostName : "";
        ep.port = port;
        if (address) {
            char buf[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(buf, sizeof buf, address);
            boost::system::error_code ec;
            auto a = boost::asio::ip::make_address(buf, ec);
            if (!ec) {
                if (a.is_v6() && a.to_v6().is_link_local()) {
                    auto v6 = a.to_v6();
                    v6.scope_id(static_cast<unsigned>(ep.interfaceIndex));
                    a = v6;
                }
                ep.address = a;
            }
        }
        TxtRecord record;
        for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
            char* key = nullptr;
            char* value = nullptr;
            size_t size = 0;
            if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
            std::string k(key ? key : "");
            std::string v = value ? std::string(value, size) : std::string();
            avahi_free(key);
            avahi_free(value);
            record.emplace(std::move(k), std::move(v));  // the first of duplicate keys counts
        }
        entry->instance.txt = std::move(record);
        self->emit();
    }

    std::shared_ptr<AvahiDnsSd> owner;
    std::string type;
    DnsSd::ResultsHandler handler;
    AvahiServiceBrowser* browser = nullptr;
    std::map<Key, Entry> entries;
};

// ---- client ----

constexpr int kRetrySeconds = 2;

void AvahiDnsSd::connect() {
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                               &AvahiDnsSd::clientCallback, this, &error);
    if (client_) {
        // A client made while the daemon is away reports that before it is stored here.
        tellIfUndiscoverable();
        return;
    }
    timeval when{};
    avahi_elapse_time(&when, kRetrySeconds * 1000, 0);
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    if (retry_) {
        api->timeout_update(retry_, &when);
    } else {
        retry_ = api->timeout_new(api, &when, &AvahiDnsSd::retryCallback, this);
    }
    tellIfUndiscoverable();
}

void AvahiDnsSd::retryCallback(AvahiTimeout*, void* userdata) {
    InCallback in;
    auto* self = static_cast<AvahiDnsSd*>(userdata);
    self->connect();
    if (self->running()) self->onClientState(self->client_, AVAHI_CLIENT_S_RUNNING);
}

// Called with the poll lock held.
void AvahiDnsSd::tellIfUndiscoverable() {
    if (toldUndiscoverable_ || publications_.empty() || !daemonMissing()) return;
    toldUndiscoverable_ = true;
    core::log::warn(
        "[DnsSd] avahi-daemon is not running, so this host is not discoverable on the LAN; it "
        "will advertise as soon as the daemon starts");
}

void AvahiDnsSd::clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    InCallback in;
    static_cast<AvahiDnsSd*>(userdata)->onClientState(c, state);
}

void AvahiDnsSd::onClientState(AvahiClient* c, AvahiClientState state) {
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            toldUndiscoverable_ = false;
            for (auto* p : publications_) p->create(c);
            for (auto* b : browses_) b->create(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being (re)established: withdraw, and add again once running.
            for (auto* p : publications_)
                if (p->group) avahi_entry_group_reset(p->group);
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away: everything made on this client dies with it. Wait for the
                // next daemon with a fresh client.
                for (auto* p : publications_) p->dropGroup();
                for (auto* b : browses_) b->dropAll();
                avahi_client_free(c);
                client_ = nullptr;
                connect();
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            // The library waits for the daemon and calls again when it is there.
            if (client_ == c) tellIfUndiscoverable();  // else connect() tells, once it stored c
            break;
    }
}

void AvahiDnsSd::registerPublication(Publication* p) {
    publications_.insert(p);
    if (running()) p->create(client_);
    tellIfUndiscoverable();
}
void AvahiDnsSd::unregisterPublication(Publication* p) {
    publications_.erase(p);
}
void AvahiDnsSd::registerBrowse(Browse* b) {
    browses_.insert(b);
    if (running()) b->create(client_);
}
void AvahiDnsSd::unregisterBrowse(Browse* b) {
    browses_.erase(b);
}

std::unique_ptr<DnsSdPublication> AvahiDnsSd::publish(ServiceAdvert advert) {
    auto p = std::make_unique<Publication>(shared_from_this(), std::move(advert));
    PollLock lock(poll_, onPollThread());
    registerPublication(p.get());
    return p;
}

std::unique_ptr<DnsSdBrowse> AvahiDnsSd::browse(std::string type, ResultsHandler onResults) {
    auto b = std::make_unique<Browse>(shared_from_this(), std::move(type), std::move(onResults));
    PollLock lock(poll_, onPollThread());
    registerBrowse(b.get());
    return b;
}

}  // namespace

std::shared_ptr<DnsSd> DnsSd::system() {
    static std::mutex mutex;
    static std::weak_ptr<AvahiDnsSd> shared;
    std::lock_guard lock(mutex);
    if (auto s = shared.lock()) return s;
    auto s = std::make_shared<AvahiDnsSd>();
    shared = s;
    return s;
}

}  // namespace nimbrel::transport::lan
