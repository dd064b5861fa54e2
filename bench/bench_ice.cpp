// Time for two ICE agents to get a path to each other, against the no-NAT case, in the same run.
// The baseline ("direct") is two agents on loopback with one host candidate each. The cases:
//   all_pairs: four host addresses on each side (127.0.0.1...4, all on loopback): sixteen pairs,
//              every one of them answers;
//   dead_pair: the direct setup plus one remote candidate ahead of the live one that never
//              answers (a bound socket nobody reads);
//   relay:     only relayed candidates, exchanged through a real TURN server (coturn on
//              loopback, free ports), so the path goes through the relay.
// The time runs from both agents starting to negotiate until both have a path; gathering is
// timed apart (for the relay it holds the two allocations). Every path carries one datagram
// afterwards, untimed, so a figure never stands for a path that does not work.
// Baseline and case runs are interleaved; for each case:
// ratio bench_ice/<case>_vs_direct: median over the rounds of (case time / direct time in the
// same round). Lower is better; 1 means the case costs nothing over the direct path.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/error_text.hpp"
#include "support/coturn_server.hpp"
#include "transport/wan/ice_agent.hpp"

using namespace nimbrel;
using namespace nimbrel::transport::wan;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Type = ICECandidate::CandidateType;

namespace {

constexpr int kRounds = 21;  // measured; one more round first warms up
constexpr auto kWait = 20s;  // any single step; longer than the agent's own relay wait

// A gathering that left nothing to time: no TURN allocation in the relay case (seen now and then
// on a loaded machine), or both agents on one probe port (the kernel hands out a port twice to
// sockets bound with SO_REUSEADDR). Such a run is done again, a few times at most and said so in
// the output, rather than losing the case.
struct SetupFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};
constexpr int kSetupRetries = 3;

struct Timing {
    double gatherMs = 0;
    double negotiateMs = 0;
};

template <class T>
T waitFor(std::future<T> f, const char* what) {
    if (f.wait_for(kWait) != std::future_status::ready)
        throw std::runtime_error(std::string(what) + " timed out");
    return f.get();
}

double msSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

class Rig {
  public:
    Rig() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {}
    ~Rig() {
        work_.reset();
        runner_.join();
    }

    asio::io_context& io() { return io_; }

    // Lazily: the TURN server only when the relay case runs.
    testing::CoturnServer& turn() {
        if (!turn_) turn_.emplace();
        return *turn_;
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::optional<testing::CoturnServer> turn_;
    std::thread runner_;
};

struct Setup {
    std::vector<std::string> hostAddresses;
    bool relay = false;       // gather through the TURN server, exchange relayed candidates only
    bool deadRemote = false;  // the first agent also gets a candidate that never answers
};

std::vector<std::string> loopbackAddresses(int n) {
    std::vector<std::string> v;
    for (int i = 1; i <= n; ++i) v.push_back("127.0.0." + std::to_string(i));
    return v;
}

const std::map<std::string, Setup>& cases() {
    static const std::map<std::string, Setup> c{
        {"direct", {loopbackAddresses(1), false, false}},
        {"all_pairs", {loopbackAddresses(4), false, false}},
        {"dead_pair", {loopbackAddresses(1), false, true}},
        {"relay", {{}, true, false}},
    };
    return c;
}

// One datagram from a to b over the new paths, within kWait.
void checkPathCarries(Rig& rig, ICEPath& from, ICEPath& to) {
    const core::Bytes probe{'b', 'e', 'n', 'c', 'h'};
    auto s = to.receive;
    auto got = asio::co_spawn(
        rig.io(),
        [s]() mutable -> asio::awaitable<std::optional<core::Bytes>> {
            co_return co_await s.next();
        },
        asio::use_future);
    from.transmit(probe);
    if (waitFor(std::move(got), "datagram over the path") != probe)
        throw std::runtime_error("the path did not carry a datagram");
}

Timing runOnce(Rig& rig, const Setup& setup) {
    TurnCredentials creds;
    std::string relayHost;  // none: no server-reflexive query, no allocation
    std::int64_t relayPort = 3478;
    if (setup.relay) {
        auto& server = rig.turn();
        creds = {server.user(),
                 server.password(),
                 600,
                 {"turn:" + server.address() + ":" + std::to_string(server.port())}};
        relayHost = server.address();
        relayPort = server.port();
    }
    auto makeAgent = [&] {
        ICEAgent::Config config;
        config.clock = core::Clock::system();
        if (setup.relay)
            config.relayFactory = turnRelayFactory(rig.io().get_executor(), config.clock);
        config.hostAddresses = [a = setup.hostAddresses] { return a; };
        return ICEAgent::create(rig.io().get_executor(), config);
    };
    auto a = makeAgent();
    auto b = makeAgent();
    // Whatever happens below, the agents end (and with them their TURN allocations).
    struct Close {
        std::shared_ptr<ICEAgent> a, b;
        ~Close() {
            a->close();
            b->close();
        }
    } close{a, b};

    Timing t;
    const auto g0 = Clock::now();
    auto ga = asio::co_spawn(rig.io(), a->gatherCandidates(relayHost, relayPort, creds),
                             asio::use_future);
    auto gb = asio::co_spawn(rig.io(), b->gatherCandidates(relayHost, relayPort, creds),
                             asio::use_future);
    auto ca = waitFor(std::move(ga), "gathering");
    auto cb = waitFor(std::move(gb), "gathering");
    t.gatherMs = msSince(g0, Clock::now());
    if (a->probePort() == b->probePort())
        throw SetupFault("both agents got probe port " + std::to_string(a->probePort()));

    std::vector<ICECandidate> toA = cb, toB = ca;
    if (setup.relay) {
        auto relayed = [](const std::vector<ICECandidate>& cs) {
            for (const auto& c : cs)
                if (c.type == Type::relay) return std::vector<ICECandidate>{c};
            throw SetupFault("no relayed candidate");
        };
        toA = relayed(cb);
        toB = relayed(ca);
    }
    // Bound and never read: its pair is checked first and never answers.
    asio::ip::udp::socket dead(rig.io(),
                               asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    if (setup.deadRemote)
        toA.insert(toA.begin(),
                   ICECandidate{Type::host, "127.0.0.1", dead.local_endpoint().port()});

    // Each side's end is stamped by its completion handler, not by the waiting thread.
    struct Done {
        std::promise<ICEPath> path;
        Clock::time_point at;
    };
    auto da = std::make_shared<Done>(), db = std::make_shared<Done>();
    auto finish = [](std::shared_ptr<Done> d) {
        return [d](std::exception_ptr e, ICEPath p) {
            d->at = Clock::now();
            if (e)
                d->path.set_exception(e);
            else
                d->path.set_value(std::move(p));
        };
    };
    auto fa = da->path.get_future(), fb = db->path.get_future();
    const auto n0 = Clock::now();
    asio::co_spawn(rig.io(), a->negotiate(ca, toA), finish(da));
    asio::co_spawn(rig.io(), b->negotiate(cb, toB), finish(db));
    // Both sides' outcomes: the one that failed first explains the other.
    std::optional<ICEPath> pa, pb;
    std::string why;
    auto collect = [&why](std::future<ICEPath>& f, std::optional<ICEPath>& p, const char* side) {
        try {
            p = waitFor(std::move(f), "negotiation");
        } catch (...) {
            why += std::string(why.empty() ? "" : "; ") + side + ": " +
                   core::errorText(std::current_exception());
        }
    };
    collect(fa, pa, "first agent");
    collect(fb, pb, "second agent");
    if (!pa || !pb) throw std::runtime_error(why);
    t.negotiateMs = msSince(n0, std::max(da->at, db->at));

    const auto want = setup.relay ? core::PathType::relay : core::PathType::direct;
    if (pa->pathType != want || pb->pathType != want)
        throw std::runtime_error("the path is not of the expected type");
    checkPathCarries(rig, *pa, *pb);
    checkPathCarries(rig, *pb, *pa);
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
    const std::vector<std::string> measured{"all_pairs", "dead_pair", "relay"};
    std::map<std::string, std::vector<Timing>> timings;
    std::map<std::string, std::vector<double>> ratios;  // per case, one per round
    std::map<std::string, std::string> failures;
    std::map<std::string, int> redone;  // runs done again after a SetupFault
    {
        Rig rig;
        int round = 0;
        auto attempt = [&](const std::string& name) -> std::optional<Timing> {
            if (failures.count(name)) return std::nullopt;
            const auto start = Clock::now();
            try {
                for (;;) {
                    try {
                        return runOnce(rig, cases().at(name));
                    } catch (const SetupFault& e) {
                        if (redone[name] == kSetupRetries) throw;
                        ++redone[name];
                        std::printf("note bench_ice/%s: run done again: %s\n", name.c_str(),
                                    e.what());
                    }
                }
            } catch (...) {
                // One line: a TURN server's log may follow the first.
                auto text = core::errorText(std::current_exception());
                failures[name] = text.substr(0, text.find('\n')) + " (round " +
                                 std::to_string(round) + ", after " +
                                 std::to_string(msSince(start, Clock::now())) + " ms)";
                return std::nullopt;
            }
        };
        for (; round <= kRounds; ++round) {
            // Each case against its own direct run, in alternating order across rounds.
            for (const auto& name : measured) {
                std::optional<Timing> direct, other;
                if (round % 2) {
                    other = attempt(name);
                    direct = attempt("direct");
                } else {
                    direct = attempt("direct");
                    other = attempt(name);
                }
                if (round == 0 || !direct || !other) continue;
                timings["direct"].push_back(*direct);
                timings[name].push_back(*other);
                if (direct->negotiateMs > 0)
                    ratios[name].push_back(other->negotiateMs / direct->negotiateMs);
            }
        }
    }

    std::printf("%-10s %7s %16s %14s\n", "case", "runs", "negotiate p50 ms", "gather p50 ms");
    for (const std::string name : {"direct", "all_pairs", "dead_pair", "relay"}) {
        const auto& ts = timings[name];
        if (ts.empty()) continue;
        std::vector<double> n, g;
        for (const auto& t : ts) {
            n.push_back(t.negotiateMs);
            g.push_back(t.gatherMs);
        }
        std::printf("%-10s %7zu %16.3f %14.3f\n", name.c_str(), ts.size(), median(n), median(g));
    }
    int status = 0;
    // A case that failed even once is reported as missing: its figure would stand on fewer runs.
    for (const auto& name : measured) {
        if (failures.count(name) || ratios[name].empty()) {
            std::printf("error bench_ice/%s_vs_direct: %s\n", name.c_str(),
                        failures.count(name) ? failures[name].c_str() : "the direct runs failed");
            status = 1;
            continue;
        }
        std::printf("ratio bench_ice/%s_vs_direct %.3f\n", name.c_str(), median(ratios[name]));
    }
    if (failures.count("direct")) {
        std::printf("error bench_ice/direct: %s\n", failures["direct"].c_str());
        status = 1;
    }
    std::fflush(stdout);
    return status;
}
