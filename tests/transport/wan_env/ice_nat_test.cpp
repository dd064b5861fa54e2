// Two ICE agents, each on a private network behind its own masquerading NAT, find a direct path
// through both NATs. Everything lives in namespaces made inside the private namespace of
// scripts/netns-run, which plays the public internet and holds a small STUN responder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "core/error_text.hpp"
#include "transport/wan/ice_agent.hpp"
#include "transport/wan/stun_codec.hpp"

using namespace nimbrel;
using namespace nimbrel::transport::wan;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

const char* kStunAddress = "203.0.113.1";  // the "internet" side of NAT A
constexpr int kStunPort = 3478;

struct Side {
    const char* name;     // a or b
    const char* lan;      // private /24 prefix
    const char* wan;      // the NAT's public address
    const char* gateway;  // the internet's address on that link
};
const Side kA{"a", "10.1.0", "203.0.113.10", "203.0.113.1"};
const Side kB{"b", "10.2.0", "198.51.100.20", "198.51.100.1"};

// An io_context whose one thread works inside a network namespace: the agent's socket, made on
// that thread, belongs to the namespace.
class NamespacedIo {
  public:
    explicit NamespacedIo(const std::string& ns) : guard_(asio::make_work_guard(io_)) {
        std::promise<bool> entered;
        auto ok = entered.get_future();
        thread_ = std::thread([this, ns, &entered] {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            const bool in = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            entered.set_value(in);
            io_.run();
        });
        entered_ = ok.get();
    }
    ~NamespacedIo() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    bool entered() const { return entered_; }
    asio::io_context& io() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    bool entered_ = false;
};

// Answers Binding requests with the address they came from, as a TURN server's STUN side does.
class StunResponder {
  public:
    StunResponder() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto ep = *ICEAgent::makeEndpoint(kStunAddress, kStunPort);
        bound_ = ::bind(fd_, ep.data(), ep.size()) == 0;
        timeval tv{0, 50000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { run(); });
    }
    ~StunResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }

  private:
    void run() {
        while (!stop_) {
            std::uint8_t buf[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            core::ByteSpan d(buf, static_cast<std::size_t>(n));
            if (!STUNCodec::isBindingRequest(d)) continue;
            auto h = STUNCodec::parseHeader(d);
            if (!h) continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            auto answer = STUNCodec::bindingSuccess(h->txID, HostPort{text, ntohs(from.sin_port)});
            ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct IceNatTest : ::testing::Test {
    std::vector<std::string> cleanup;

    void SetUp() override {
        if (!std::getenv("NIMBREL_NETNS"))
            GTEST_SKIP() << "needs the namespace of scripts/netns-run";
    }
    void TearDown() override {
        for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it) std::system(it->c_str());
    }
    static void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

    // internet <-> NAT (masquerading on its public link, port kept) <-> host
    void buildSide(const Side& s) {
        const std::string n = s.name, nat = std::string("nbnat-") + n,
                          host = std::string("nbhost-") + n;
        const std::string lan = s.lan;
        sh("ip netns add " + nat);
        cleanup.push_back("ip netns del " + nat + " 2>/dev/null");
        sh("ip netns add " + host);
        cleanup.push_back("ip netns del " + host + " 2>/dev/null");
        sh("ip -n " + nat + " link set lo up");
        sh("ip -n " + host + " link set lo up");
        sh("ip link add nbi-" + n + " type veth peer name nbw-" + n + " netns " + nat);
        sh(std::string("ip addr add ") + s.gateway + "/24 dev nbi-" + n);
        sh("ip link set nbi-" + n + " up");
        sh("ip -n " + nat + " addr add " + s.wan + "/24 dev nbw-" + n);
        sh("ip -n " + nat + " link set nbw-" + n + " up");
        sh("ip -n " + nat + " route add default via " + s.gateway);
        sh("ip link add nbl-" + n + " netns " + nat + " type veth peer name nbh-" + n + " netns " +
           host);
        sh("ip -n " + nat + " addr add " + lan + ".1/24 dev nbl-" + n);
        sh("ip -n " + nat + " link set nbl-" + n + " up");
        sh("ip -n " + host + " addr add " + lan + ".2/24 dev nbh-" + n);
        sh("ip -n " + host + " link set nbh-" + n + " up");
        sh("ip -n " + host + " route add default via " + lan + ".1");
        sh("ip netns exec " + nat + " sysctl -qw net.ipv4.ip_forward=1");
        sh("ip netns exec " + nat + " iptables -t nat -A POSTROUTING -o nbw-" + n +
           " -j MASQUERADE");
        // As a home router's firewall does: nothing from outside is for the router itself. A
        // packet let in here would leave a conntrack entry that takes the port the peer's own
        // mapping needs, and the NAT would stop preserving it.
        sh("ip netns exec " + nat + " iptables -A INPUT -i nbw-" + n + " -j DROP");
    }

    static std::shared_ptr<ICEAgent> makeAgent(NamespacedIo& io, const Side& s) {
        ICEAgent::Config config;
        config.clock = nimbrel::core::Clock::system();
        config.relayFactory = [](const HostPort&, const TurnCredentials&) {
            return std::shared_ptr<ICERelayClient>();  // no relay: only a direct path can win
        };
        const std::string address = std::string(s.lan) + ".2";
        config.hostAddresses = [address] { return std::vector<std::string>{address}; };
        return ICEAgent::create(io.io().get_executor(), config);
    }
};

template <class T>
std::optional<T> within(std::future<T>& f, std::chrono::seconds limit, std::string* error) {
    if (f.wait_for(limit) != std::future_status::ready) {
        *error = "timed out";
        return std::nullopt;
    }
    try {
        return f.get();
    } catch (...) {
        *error = core::errorText(std::current_exception());
        return std::nullopt;
    }
}

}  // namespace

TEST_F(IceNatTest, AgentsBehindTwoMasqueradingNatsReachADirectPath) {
    ASSERT_NO_FATAL_FAILURE(buildSide(kA));
    ASSERT_NO_FATAL_FAILURE(buildSide(kB));
    sh("sysctl -qw net.ipv4.ip_forward=1");
    StunResponder stun;
    ASSERT_TRUE(stun.bound());

    NamespacedIo ioA("nbhost-a"), ioB("nbhost-b");
    ASSERT_TRUE(ioA.entered() && ioB.entered());
    auto a = makeAgent(ioA, kA);
    auto b = makeAgent(ioB, kB);

    auto ga = asio::co_spawn(ioA.io(), a->gatherCandidates(kStunAddress, kStunPort, {}),
                             asio::use_future);
    auto gb = asio::co_spawn(ioB.io(), b->gatherCandidates(kStunAddress, kStunPort, {}),
                             asio::use_future);
    std::string error;
    auto ca = within(ga, 10s, &error);
    ASSERT_TRUE(ca) << error;
    auto cb = within(gb, 10s, &error);
    ASSERT_TRUE(cb) << error;
    // Each side sees its own private address and its NAT's public one (the port kept).
    using Type = ICECandidate::CandidateType;
    ASSERT_EQ(*ca, (std::vector<ICECandidate>{{Type::host, "10.1.0.2", a->probePort()},
                                              {Type::srflx, kA.wan, a->probePort()}}));
    ASSERT_EQ(*cb, (std::vector<ICECandidate>{{Type::host, "10.2.0.2", b->probePort()},
                                              {Type::srflx, kB.wan, b->probePort()}}));

    auto na = asio::co_spawn(ioA.io(), a->negotiate(*ca, *cb), asio::use_future);
    auto nb = asio::co_spawn(ioB.io(), b->negotiate(*cb, *ca), asio::use_future);
    auto pa = within(na, 20s, &error);
    ASSERT_TRUE(pa) << "A: " << error;
    auto pb = within(nb, 20s, &error);
    ASSERT_TRUE(pb) << "B: " << error;
    EXPECT_NE(pa->pathType, core::PathType::relay);
    EXPECT_NE(pb->pathType, core::PathType::relay);

    // Datagrams flow both ways through both NATs.
    auto receiveOne = [](NamespacedIo& io, core::AsyncStream<core::Bytes> s) {
        return asio::co_spawn(
            io.io(),
            [s]() -> asio::awaitable<std::optional<core::Bytes>> { co_return co_await s.next(); },
            asio::use_future);
    };
    const core::Bytes toB{'Q', 'X', 'G', '0', 1, 2, 3}, toA{'Q', 'X', 'G', '1', 4, 5, 6};
    auto rb = receiveOne(ioB, pb->receive);
    auto ra = receiveOne(ioA, pa->receive);
    pa->transmit(toB);
    pb->transmit(toA);
    auto gotB = within(rb, 5s, &error);
    ASSERT_TRUE(gotB) << error;
    EXPECT_EQ(*gotB, toB);
    auto gotA = within(ra, 5s, &error);
    ASSERT_TRUE(gotA) << error;
    EXPECT_EQ(*gotA, toA);

    a->close();
    b->close();
    // The paths hold their agents; dropping them lets the agents go before the io threads stop.
    pa.reset();
    pb.reset();
}
