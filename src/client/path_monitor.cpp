/*
 * Takes snapshots of the machine's network interfaces and reports a new one whenever it differs
 * from the last. A snapshot walks the system's address list, keeps interfaces that are up, running
 * and hold a usable address, and sorts each into a type. The monitor's coroutine reports one
 * snapshot at once, then waits for netlink messages, or sleeps between polls if the netlink socket
 * can't be set up. Both ways end in the same comparison with the last reported snapshot.
 */
#include "client/path_monitor.hpp"

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <map>

namespace nimbrel::transport::lan {

namespace asio = boost::asio;

std::set<InterfaceType> NetworkPath::interfaceTypes() const {
    std::set<InterfaceType> types;
    for (const auto& i : availableInterfaces) types.insert(i.type);
    return types;
}

namespace {

// Wifi is tested before the hardware type because a wireless interface usually reports
// ARPHRD_ETHER too and would otherwise pass for wired. The error_code overloads keep a failed
// lookup from throwing, and an unreadable type file leaves -1, which ends as `other`.
InterfaceType typeOf(const std::string& name, unsigned flags) {
    if (flags & IFF_LOOPBACK) return InterfaceType::loopback;
    const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / name;
    std::error_code ec;
    if (std::filesystem::exists(sys / "wireless", ec) ||
        std::filesystem::exists(sys / "phy80211", ec))
        return InterfaceType::wifi;
    std::ifstream typeFile(sys / "type");
    int arphrd = -1;
    if (typeFile >> arphrd) {
        if (arphrd == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
        if (arphrd == ARPHRD_NONE && name.rfind("wwan", 0) == 0) return InterfaceType::cellular;
    }
    return InterfaceType::other;
}

// A link-local IPv6 address doesn't count, since an interface can give itself one without any
// network behind it. Entries without an address come with a null pointer.
bool usableAddress(const sockaddr* sa) {
    if (!sa) return false;
    if (sa->sa_family == AF_INET) return true;
    if (sa->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
        return !IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
    }
    return false;
}

}  // namespace

NetworkPath NetworkPath::current() {
    NetworkPath path;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return path;
    // getifaddrs lists an interface once per address, so the map folds eth0 with an IPv4 and a
    // global IPv6 address into one entry. It also sorts by name, which keeps two snapshots equal
    // when only the list order differs.
    std::map<std::string, NetworkInterface> usable;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        const unsigned flags = i->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        if (!usableAddress(i->ifa_addr)) continue;
        std::string name = i->ifa_name;
        if (!usable.count(name)) usable.emplace(name, NetworkInterface{name, typeOf(name, flags)});
    }
    freeifaddrs(list);
    for (auto& [name, iface] : usable) path.availableInterfaces.push_back(iface);
    path.status = path.availableInterfaces.empty() ? Status::unsatisfied : Status::satisfied;
    return path;
}

NetlinkPathMonitor::NetlinkPathMonitor(asio::any_io_executor ex, std::shared_ptr<core::Clock> clock)
    : strand_(asio::make_strand(ex)), clock_(std::move(clock)) {}

NetlinkPathMonitor::~NetlinkPathMonitor() {
    task_.cancel();
}

void NetlinkPathMonitor::start(UpdateHandler onUpdate) {
    // The flag is not reset by cancel(), so a cancelled monitor can't be started again. The
    // monitor must be owned by a shared_ptr, or the weak pointer is already expired and run() ends
    // before the first report.
    if (started_) return;
    started_ = true;
    task_ = core::Task::spawn(strand_, run(weak_from_this(), std::move(onUpdate), clock_));
}

void NetlinkPathMonitor::cancel() {
    task_.cancel();
}

// Static and given only a weak pointer, so the running coroutine doesn't keep the monitor alive
// and the destructor can cancel it.
asio::awaitable<void> NetlinkPathMonitor::run(std::weak_ptr<NetlinkPathMonitor> weak,
                                              UpdateHandler onUpdate,
                                              std::shared_ptr<core::Clock> clock) {
    auto ex = co_await asio::this_coro::executor;
    NetworkPath last = NetworkPath::current();
    if (weak.expired()) co_return;
    onUpdate(last);

    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd >= 0) {
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                         RTMGRP_IPV6_ROUTE;
        // A failed bind is treated like a failed socket: fd becomes -1 and the polling loop below
        // takes over.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }

    auto report = [&](NetworkPath now) {
        if (now == last) return;
        last = now;
        onUpdate(std::move(now));
    };

    if (fd < 0) {
        for (;;) {
            co_await core::sleepFor(*clock, kPollInterval);
            if (weak.expired()) co_return;
            report(NetworkPath::current());
        }
    }

    // The descriptor now owns fd and closes it when the coroutine ends.
    asio::posix::stream_descriptor nl(ex, fd);
    std::vector<char> buf(16384);
    for (;;) {
        boost::system::error_code ec;
        co_await nl.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        // A burst of changes (an interface coming up brings link, address and route messages)
        // is one update: wait a moment, then drop whatever queued meanwhile.
        co_await core::sleepFor(*clock, kDebounce);
        // The messages are only a signal and their content is not parsed. Draining comes before
        // the snapshot, so a change arriving after the drain leaves the socket readable and wakes
        // the next wait.
        while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        }
        if (weak.expired()) co_return;
        report(NetworkPath::current());
    }
}

}  // namespace nimbrel::transport::lan
