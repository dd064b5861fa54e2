// The WAN host listener and the WAN connector as two processes (wan_peer), each in a network
// namespace of its own, behind NATs of several kinds. Everything lives inside the private
// namespace of scripts/netns-run, which routes between the sides like the internet; a "public"
// namespace on it holds a real TURN server (coturn) and the relay signalling fixture. Each
// scenario ends with a UDP session that carries a payload to the host and its echo back, over the
// kind of path the NATs allow. One more scenario puts the real nimbrel-host program behind a
// symmetric NAT and has a paired client behind another decode its first keyframe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/constants.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/keychain_store.hpp"
#include "support/coturn_server.hpp"
#include "support/relay_fixture.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"
#include "transport/wan/relay_settings.hpp"
#include "transport/wan/wan_path.hpp"

#ifndef NIMBREL_WAN_PEER
#error "NIMBREL_WAN_PEER must name the wan_peer program"
#endif
#ifndef NIMBREL_HOST_EXE
#error "NIMBREL_HOST_EXE must name the nimbrel-host program"
#endif

using namespace std::chrono_literals;
namespace crypto = nimbrel::platform::crypto;
namespace fs = std::filesystem;
using nimbrel::core::PathType;
using nimbrel::testing::CoturnServer;
using nimbrel::testing::privateHomeEnvironment;
using nimbrel::testing::RelayFixture;
using nimbrel::testing::RelayTurn;
using nimbrel::testing::TestPki;
using nimbrel::testing::XvfbServer;
using Env = nimbrel::testing::Environment;

namespace {

// The public namespace: coturn and the relay's WSS port (the product's, 8443) on one address,
// which the relay certificate names.
constexpr const char* kPublicNs = "nbpub";
constexpr const char* kPublicAddress = "192.0.2.10";
constexpr const char* kPublicGateway = "192.0.2.1";

enum class Nat { none, portPreserving, symmetric };

struct Side {
    const char* tag;      // h (host) or c (client)
    const char* lan;      // private /24 behind the NAT
    const char* wan;      // the public address: of the peer itself, or of its NAT
    const char* gateway;  // the internet's address on that link
};
const Side kHostSide{"h", "10.1.0", "203.0.113.10", "203.0.113.1"};
const Side kClientSide{"c", "10.2.0", "198.51.100.20", "198.51.100.1"};

struct Scenario {
    const char* name;
    Nat host;
    Nat client;
    bool clientUdpOnlyToRelay;  // the client's NAT drops every UDP datagram not to or from coturn
    std::vector<PathType> connectorPaths;  // what the connector may end on
    std::vector<PathType> listenerPaths;   // what the listener may hand over
};

const Scenario kScenarios[] = {
    {"NoNat", Nat::none, Nat::none, false, {PathType::direct}, {PathType::direct}},
    {"ClientBehindNat",
     Nat::none,
     Nat::portPreserving,
     false,
     {PathType::direct, PathType::directNAT},
     {PathType::direct, PathType::directNAT}},
    {"TwoPortPreservingNats",
     Nat::portPreserving,
     Nat::portPreserving,
     false,
     {PathType::direct, PathType::directNAT},
     {PathType::direct, PathType::directNAT}},
    {"TwoSymmetricNats",
     Nat::symmetric,
     Nat::symmetric,
     false,
     {PathType::relay},
     {PathType::relay}},
    {"ClientUdpOnlyToRelay",
     Nat::none,
     Nat::portPreserving,
     true,
     {PathType::relay},
     {PathType::relay}},
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

// Runs `fn` on a thread of its own that has entered the named network namespace: sockets it
// makes, and processes it forks, belong to that namespace.
void inNamespace(const std::string& ns, const std::function<void()>& fn) {
    std::exception_ptr error;
    std::thread t([&] {
        try {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            if (!entered) throw std::runtime_error("cannot enter namespace " + ns);
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    });
    t.join();
    if (error) std::rethrow_exception(error);
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program (wan_peer, or the host) started with `ip netns exec` (which execs in place, so the
// pid is the program's), its standard output and error in files, with `env` set over the test's
// environment.
class PeerProcess {
  public:
    PeerProcess(const std::string& ns, const std::vector<std::string>& command, fs::path out,
                fs::path err, const Env& env = {})
        : out_(std::move(out)), err_(std::move(err)) {
        std::vector<std::string> argv{"ip", "netns", "exec", ns};
        argv.insert(argv.end(), command.begin(), command.end());
        // Everything the child needs is made before fork: the test is threaded, so the child
        // may only make async-signal-safe calls until exec.
        std::vector<char*> cargs;
        for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
        cargs.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            if (std::none_of(env.begin(), env.end(),
                             [&](const auto& kv) { return kv.first == name; }))
                envText.push_back(entry);
        }
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0) _exit(126);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execvpe(cargs[0], cargs.data(), envp.data());
            _exit(127);
        }
    }
    ~PeerProcess() { (void)terminate(2s); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(out_));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    // The first output line that starts with `prefix`, waiting up to `limit`.
    std::optional<std::string> waitForLine(const std::string& prefix,
                                           std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const auto& l : lines())
                if (l.rfind(prefix, 0) == 0) return l;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

    // The exit code once the process has ended by itself within `limit`; else it is killed and
    // the result is none.
    std::optional<int> waitExit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        (void)terminate(0ms);
        return std::nullopt;
    }

    // SIGTERM, then SIGKILL after `grace`; the exit code when it ended by itself in time.
    std::optional<int> terminate(std::chrono::milliseconds grace) {
        if (pid_ <= 0) return std::nullopt;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return std::nullopt;
    }

    std::string transcript() const {
        return "--- stdout\n" + readFile(out_) + "--- stderr\n" + readFile(err_);
    }

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
};

// The internet's public side, made once for all scenarios.
struct PublicSide {
    TestPki pki;
    TestPki::Leaf relayCert;
    std::unique_ptr<CoturnServer> turn;
    std::unique_ptr<RelayFixture> relay;
};
PublicSide* gPublic = nullptr;

class NatScenarioTest : public ::testing::TestWithParam<Scenario> {
  public:
    static void SetUpTestSuite() {
        if (!std::getenv("NIMBREL_NETNS")) return;
        // The namespace of netns-run routes between all links.
        const std::string ns = kPublicNs;
        if (run("sysctl -qw net.ipv4.ip_forward=1") != 0 || run("ip netns add " + ns) != 0) return;
        const std::string steps[] = {"ip -n " + ns + " link set lo up",
                                     "ip link add rpub type veth peer name wan0 netns " + ns,
                                     std::string("ip addr add ") + kPublicGateway + "/24 dev rpub",
                                     "ip link set rpub up",
                                     "ip -n " + ns + " addr add " + kPublicAddress + "/24 dev wan0",
                                     "ip -n " + ns + " link set wan0 up",
                                     "ip -n " + ns + " route add default via " + kPublicGateway};
        for (const auto& s : steps)
            if (run(s) != 0) return;
        auto pub = std::make_unique<PublicSide>();
        pub->pki.makeCA("nat-ca");
        pub->relayCert = pub->pki.issue("nat-ca", "relay", kPublicAddress,
                                        {std::string("IP:") + kPublicAddress});
        ::setenv("SSL_CERT_FILE", (pub->pki.dir() / "nat-ca.pem").c_str(), 1);
        inNamespace(ns, [&] {
            CoturnServer::Options o;
            o.listenAddress = kPublicAddress;
            o.relayAddress = kPublicAddress;
            pub->turn = std::make_unique<CoturnServer>(o);
            pub->relay = std::make_unique<RelayFixture>(
                pub->relayCert,
                RelayTurn{kPublicAddress, pub->turn->port(), pub->turn->user(),
                          pub->turn->password(), 600},
                kPublicAddress, nimbrel::transport::wan::NimbrelRelaySettings::signalingPort);
        });
        gPublic = pub.release();
    }
    static void TearDownTestSuite() {
        delete gPublic;
        gPublic = nullptr;
        run("ip link del rpub 2>/dev/null");
        run("ip netns del " + std::string(kPublicNs) + " 2>/dev/null");
    }

  protected:
    void SetUp() override {
        if (!std::getenv("NIMBREL_NETNS"))
            GTEST_SKIP() << "needs the namespace of scripts/netns-run";
        ASSERT_TRUE(gPublic) << "the public namespace with coturn and the relay could not be made";
        index_ = nextIndex_++;
        dir_ = tmp_.emplace("nimbrel-wan-nat").path;
    }
    void TearDown() override {
        for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it) run(*it + " 2>/dev/null");
        tmp_.reset();
    }

    void sh(const std::string& cmd) { ASSERT_EQ(run(cmd), 0) << cmd; }

    // One end of the connection; returns the namespace its peer runs in. Without a NAT the peer
    // holds the side's public address itself; with one, the NAT holds it and masquerades the
    // peer's private network (keeping ports where it can, or drawing a fresh random port for
    // every mapping). Its firewall, as a home router's does, lets nothing from outside reach the
    // router itself.
    std::string buildSide(const Side& s, Nat nat, bool udpOnlyToRelay) {
        const std::string id = std::string(s.tag) + std::to_string(index_);
        const std::string end = "nb" + id, router = "r" + id;
        const std::string first = nat == Nat::none ? end : "nb" + id + "nat";
        sh("ip netns add " + end);
        cleanup_.push_back("ip netns del " + end);
        sh("ip -n " + end + " link set lo up");
        if (first != end) {
            sh("ip netns add " + first);
            cleanup_.push_back("ip netns del " + first);
            sh("ip -n " + first + " link set lo up");
        }
        sh("ip link add " + router + " type veth peer name wan0 netns " + first);
        cleanup_.push_back("ip link del " + router);
        sh(std::string("ip addr add ") + s.gateway + "/24 dev " + router);
        sh("ip link set " + router + " up");
        sh("ip -n " + first + " addr add " + s.wan + "/24 dev wan0");
        sh("ip -n " + first + " link set wan0 up");
        sh("ip -n " + first + " route add default via " + s.gateway);
        if (nat == Nat::none) return end;

        const std::string lan = s.lan;
        sh("ip link add lan0 netns " + first + " type veth peer name eth0 netns " + end);
        sh("ip -n " + first + " addr add " + lan + ".1/24 dev lan0");
        sh("ip -n " + first + " link set lan0 up");
        sh("ip -n " + end + " addr add " + lan + ".2/24 dev eth0");
        sh("ip -n " + end + " link set eth0 up");
        sh("ip -n " + end + " route add default via " + lan + ".1");
        const std::string in = "ip netns exec " + first + " ";
        sh(in + "sysctl -qw net.ipv4.ip_forward=1");
        sh(in + "iptables -t nat -A POSTROUTING -o wan0 -j MASQUERADE" +
           (nat == Nat::symmetric ? " --random-fully" : ""));
        sh(in + "iptables -A INPUT -i wan0 -j DROP");
        if (udpOnlyToRelay) {
            sh(in + "iptables -A FORWARD -i lan0 -p udp ! -d " + kPublicAddress + " -j DROP");
            sh(in + "iptables -A FORWARD -i wan0 -p udp ! -s " + kPublicAddress + " -j DROP");
        }
        return end;
    }

    static int provenRegistrations() {
        int n = 0;
        for (const auto& e : gPublic->relay->events())
            n += e["event"] == "proof" && e["ok"] == true;
        return n;
    }

    static void writeKey(const fs::path& p, const crypto::SecretKey32& key) {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(key.data()), 32);
    }

    int index_ = 0;
    static inline int nextIndex_ = 0;
    std::optional<nimbrel::testsupport::TempDir> tmp_;
    fs::path dir_;
    std::vector<std::string> cleanup_;
};

// The host and server-reflexive candidates a peer logged as gathered ("... gathered N candidates
// [host:A:P srflx:B:Q ...]"), as "A:P" and "B:Q".
struct Gathered {
    std::string host, srflx;
};
std::optional<Gathered> gatheredIn(const std::string& log) {
    const auto at = log.find(" candidates [");
    if (at == std::string::npos) return std::nullopt;
    const auto begin = at + std::string(" candidates [").size();
    std::istringstream list(log.substr(begin, log.find(']', begin) - begin));
    Gathered g;
    for (std::string c; list >> c;) {
        if (c.rfind("host:", 0) == 0 && g.host.empty()) g.host = c.substr(5);
        if (c.rfind("srflx:", 0) == 0) g.srflx = c.substr(6);
    }
    return g;
}

// Whether the NAT in front of a side did what the scenario says: the peer's own address, the
// public address coturn saw, and whether the port survived the translation.
void expectTranslation(const std::string& who, const std::string& log, const Side& s, Nat nat) {
    const auto g = gatheredIn(log);
    ASSERT_TRUE(g) << who << " logged no gathered candidates";
    const auto port = [](const std::string& hp) { return hp.substr(hp.find(':') + 1); };
    const std::string own = nat == Nat::none ? s.wan : std::string(s.lan) + ".2";
    EXPECT_EQ(g->host, own + ":" + port(g->host)) << who;
    EXPECT_EQ(g->srflx, std::string(s.wan) + ":" + port(g->srflx)) << who;
    if (nat == Nat::symmetric)
        EXPECT_NE(port(g->srflx), port(g->host)) << who << ": the NAT kept the port";
    else
        EXPECT_EQ(port(g->srflx), port(g->host)) << who << ": the NAT changed the port";
}

std::string joined(const std::vector<PathType>& paths) {
    std::string s;
    for (auto p : paths) s += (s.empty() ? "" : "|") + std::string(nimbrel::core::rawValue(p));
    return s;
}

bool allowed(const std::vector<PathType>& paths, const std::string& raw) {
    return std::any_of(paths.begin(), paths.end(),
                       [&](PathType p) { return nimbrel::core::rawValue(p) == raw; });
}

}  // namespace

TEST_P(NatScenarioTest, SessionCarriesAPayloadBothWaysOverTheExpectedPath) {
    const Scenario& sc = GetParam();
    std::string hostNs, clientNs;
    ASSERT_NO_FATAL_FAILURE(hostNs = buildSide(kHostSide, sc.host, false));
    ASSERT_NO_FATAL_FAILURE(clientNs = buildSide(kClientSide, sc.client, sc.clientUdpOnlyToRelay));

    const auto hostKey = crypto::x25519::generatePrivateKey();
    const auto clientKey = crypto::x25519::generatePrivateKey();
    const auto hostFingerprint =
        nimbrel::protocol::makeFingerprint(crypto::x25519::publicKey(hostKey));
    writeKey(dir_ / "host.key", hostKey);
    writeKey(dir_ / "client.key", clientKey);
    nimbrel::protocol::KeychainStore::savePeer(crypto::x25519::publicKey(clientKey), "nat-client",
                                               dir_ / "store");

    const std::string relayPort = std::to_string(gPublic->relay->port());
    const int proofsBefore = provenRegistrations();
    PeerProcess listener(
        hostNs,
        {NIMBREL_WAN_PEER, "listen", "--key", (dir_ / "host.key").string(), "--folder",
         (dir_ / "store").string(), "--relay", kPublicAddress, "--port", relayPort},
        dir_ / "listener.out", dir_ / "listener.err");
    ASSERT_TRUE(listener.waitForLine("status registered", 10s)) << listener.transcript();
    // The relay must know the host before the client looks it up.
    const auto proofDeadline = std::chrono::steady_clock::now() + 10s;
    while (provenRegistrations() == proofsBefore &&
           std::chrono::steady_clock::now() < proofDeadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(provenRegistrations(), proofsBefore) << listener.transcript();

    const auto started = std::chrono::steady_clock::now();
    PeerProcess connector(
        clientNs,
        {NIMBREL_WAN_PEER, "connect", "--key", (dir_ / "client.key").string(), "--host-fp",
         hostFingerprint, "--relay", kPublicAddress, "--port", relayPort, "--limit-ms", "40000"},
        dir_ / "connector.out", dir_ / "connector.err");
    const auto exit = connector.waitExit(45s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const std::string both =
        "=== connector\n" + connector.transcript() + "=== listener\n" + listener.transcript();
    ASSERT_EQ(exit, 0) << both << "=== coturn\n" << gPublic->turn->logText();

    const auto outcome = connector.waitForLine("path=", 0ms);
    ASSERT_TRUE(outcome) << both;
    const std::string connectorPath = outcome->substr(5, outcome->find(' ') - 5);
    EXPECT_EQ(*outcome, "path=" + connectorPath + " echo=ok") << both;
    EXPECT_TRUE(allowed(sc.connectorPaths, connectorPath))
        << "connector path " << connectorPath << ", expected " << joined(sc.connectorPaths) << "\n"
        << both;

    const auto handed = listener.waitForLine("session path=", 5s);
    ASSERT_TRUE(handed) << both;
    const std::string listenerPath = handed->substr(std::string("session path=").size());
    EXPECT_TRUE(allowed(sc.listenerPaths, listenerPath))
        << "listener path " << listenerPath << ", expected " << joined(sc.listenerPaths) << "\n"
        << both;

    expectTranslation("connector", connector.transcript(), kClientSide, sc.client);
    expectTranslation("listener", listener.transcript(), kHostSide, sc.host);

    RecordProperty("connector_path", connectorPath);
    RecordProperty("listener_path", listenerPath);
    RecordProperty("connect_ms", static_cast<int>(took.count()));
    std::cout << "[ scenario ] " << sc.name << ": connector " << connectorPath << ", listener "
              << listenerPath << ", " << took.count() << " ms\n";

    // The listener ends cleanly on SIGTERM.
    EXPECT_EQ(listener.terminate(5s), 0) << listener.transcript();
}

INSTANTIATE_TEST_SUITE_P(Nat, NatScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

// The same namespaces and public side, with the real host program in place of the listener.
class RealHostBehindNatTest : public NatScenarioTest {};

// nimbrel-host behind a symmetric NAT, with its own X server and home, is put on the WAN by its
// relay setting alone; a paired client behind another symmetric NAT, knowing only the host's
// fingerprint, reaches it through the relay and coturn and decodes the host's first keyframe.
TEST_F(RealHostBehindNatTest, APairedClientDecodesTheHostsKeyframeOverTheRelay) {
    std::string hostNs, clientNs;
    ASSERT_NO_FATAL_FAILURE(hostNs = buildSide(kHostSide, Nat::symmetric, false));
    ASSERT_NO_FATAL_FAILURE(clientNs = buildSide(kClientSide, Nat::symmetric, false));

    const fs::path home = dir_ / "home";
    fs::create_directories(home / "config" / "nimbrel");
    std::ofstream(home / "config" / "nimbrel" / "defaults.json")
        << R"({")" << nimbrel::transport::wan::NimbrelRelaySettings::kRelayHostKey << R"(": ")"
        << kPublicAddress << R"("})";
    const fs::path keyFolder =
        home / "data" / std::string(nimbrel::protocol::KeychainStore::kProductFolderName);
    // The host keeps the static key it finds, so its fingerprint is known before it starts.
    const auto hostKey = nimbrel::protocol::KeychainStore::loadOrGenerate(
        nimbrel::protocol::KeychainStore::kHostStaticLabel, keyFolder);
    const auto hostFingerprint =
        nimbrel::protocol::makeFingerprint(crypto::x25519::publicKey(hostKey));
    const auto clientKey = crypto::x25519::generatePrivateKey();
    const auto clientPublic = crypto::x25519::publicKey(clientKey);
    writeKey(dir_ / "client.key", clientKey);
    nimbrel::protocol::KeychainStore::savePeer(
        clientPublic, nimbrel::protocol::makeFingerprint(clientPublic), keyFolder);

    // The X server in the host's namespace, where the host reaches it by either of its sockets.
    std::optional<XvfbServer> xvfb;
    inNamespace(hostNs, [&] { xvfb.emplace("640x480x24"); });

    const int proofsBefore = provenRegistrations();
    const auto started = std::chrono::steady_clock::now();
    auto hostEnv = privateHomeEnvironment(home);
    hostEnv.insert(hostEnv.end(),
                   {{"DISPLAY", xvfb->display()},
                    {"NIMBREL_ALLOW_UNSIGNED", "1"},
                    {"SSL_CERT_FILE", (gPublic->pki.dir() / "nat-ca.pem").string()}});
    PeerProcess host(hostNs, {NIMBREL_HOST_EXE, "--headless"}, dir_ / "host.out", dir_ / "host.err",
                     hostEnv);
    // The relay must know the host before the client looks it up.
    const auto proofDeadline = std::chrono::steady_clock::now() + 30s;
    while (provenRegistrations() == proofsBefore &&
           std::chrono::steady_clock::now() < proofDeadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(provenRegistrations(), proofsBefore)
        << "the host never registered with the relay its setting names\n"
        << host.transcript();
    const auto registered = std::chrono::steady_clock::now();

    PeerProcess connector(
        clientNs,
        {NIMBREL_WAN_PEER, "keyframe", "--key", (dir_ / "client.key").string(), "--host-fp",
         hostFingerprint, "--relay", kPublicAddress, "--port",
         std::to_string(nimbrel::transport::wan::NimbrelRelaySettings::signalingPort), "--limit-ms",
         "30000"},
        dir_ / "connector.out", dir_ / "connector.err");
    const auto exit = connector.waitExit(70s);
    const auto ms = [](auto d) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    const std::string both =
        "=== connector\n" + connector.transcript() + "=== host\n" + host.transcript();
    ASSERT_EQ(exit, 0) << both << "=== coturn\n" << gPublic->turn->logText();
    const auto outcome = connector.waitForLine("path=", 0ms);
    ASSERT_TRUE(outcome) << both;
    EXPECT_EQ(*outcome, "path=relay keyframe=640x480") << both;
    expectTranslation("connector", connector.transcript(), kClientSide, Nat::symmetric);

    std::cout << "[ scenario ] real host: registered after " << ms(registered - started)
              << " ms, keyframe after " << ms(std::chrono::steady_clock::now() - registered)
              << " ms\n";

    // The host ends cleanly on SIGTERM.
    EXPECT_EQ(host.terminate(15s), 0) << host.transcript();
}
