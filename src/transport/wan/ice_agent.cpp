/*
 * Finds a working path to a peer, direct if possible and through a TURN server otherwise.
 * Gathering must come first: it opens the one UDP socket that all direct traffic uses and, if it
 * can, allocates a relayed address. Negotiation then races STUN checks from that socket and falls
 * back to a check through the relay when none is answered. Incoming datagrams either finish a
 * transaction in pending_, trigger a check back, or go to the application, held in early_ until a
 * path exists. State is changed on the strand, and a failure in either phase closes the agent.
 */
#include "transport/wan/ice_agent.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <stdexcept>

#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/run_on.hpp"

namespace nimbrel::transport::wan {

namespace asio = boost::asio;
using asio::ip::udp;
using core::Bytes;
using core::ByteSpan;
using core::PathType;
using Type = ICECandidate::CandidateType;

namespace {

// Built from the range, not as a C string, because an ID may contain zero bytes.
std::string txKey(const STUNCodec::TxID& id) {
    return std::string(id.begin(), id.end());
}

// to_v4() throws for an IPv6 address; dispatch() turns those away before they get here.
HostPort hostPortOf(const udp::endpoint& ep) {
    return HostPort{ep.address().to_v4().to_string(), ep.port()};
}

}  // namespace

// The state of one negotiation's direct checks.
struct ICEAgent::Race {
    // Checks started and not yet finished. When it falls to zero without a winner, the race is
    // lost.
    std::size_t outstanding = 0;
    // Budget for checks started because of the peer's requests, shared by the sources remembered
    // before the race and those seen during it.
    std::size_t triggeredLeft = kTriggeredCheckLimit;
    std::map<Endpoint, PathType> checked;      // every address checked, with its path kind
    std::map<Endpoint, std::string> inFlight;  // address -> transaction of its running check
    // Its transmit function holds the agent, which holds the race, so raceDirectPairs() must take
    // it out again or the three would keep each other alive.
    std::optional<ICEPath> winner;
    core::Once<bool> done;  // true with a winner
};

// The check through the TURN server and the relayed path's incoming side.
struct ICEAgent::RelayCheck {
    STUNCodec::TxID txID{};
    Bytes request;
    // Set by the pump when the answer with txID arrives; from then on application datagrams skip
    // `early`.
    bool verified = false;
    // Decided by the pump or the timer, whichever comes first. Both also resolve it with false as
    // they end, even after a success, so the first result has to stand.
    core::Once<bool> outcome;
    core::AsyncStream<Bytes> app;
    std::deque<Bytes> early;  // application datagrams from before the check succeeded
};

// ---- creation and teardown ----

std::shared_ptr<ICEAgent> ICEAgent::create(asio::any_io_executor ex, Config config) {
    // Owned by a shared_ptr from the start, since the methods call shared_from_this() and
    // weak_from_this().
    return std::shared_ptr<ICEAgent>(new ICEAgent(std::move(ex), std::move(config)));
}

ICEAgent::ICEAgent(asio::any_io_executor ex, Config config)
    : strand_(asio::make_strand(std::move(ex))), config_(std::move(config)) {
    if (!config_.clock) throw std::invalid_argument("ICEAgent needs a clock");
    if (!config_.hostAddresses) config_.hostAddresses = &ICEAgent::localIPv4Addresses;
}

ICEAgent::~ICEAgent() {
    // Every piece of work on the strand holds a reference, so none runs now.
    closeOnStrand();
}

void ICEAgent::close() {
    // Runs at once when called on the strand, otherwise later, so the agent may still be open when
    // this returns. The captured reference keeps it alive until then.
    asio::dispatch(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

void ICEAgent::closeOnStrand() {
    if (closed_) return;
    // Set before any callback runs, so that code woken by the teardown sees the agent as closed.
    closed_ = true;
    // The callbacks run over a moved-out map, so one that touches pending_ cannot disturb the
    // loop.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [key, tx] : pending) {
        tx->timer.cancel();
        if (tx->onDone) tx->onDone(Outcome{});
    }
    // The callbacks above normally lose the race by counting its checks down to zero; this settles
    // one still open, so raceDirectPairs() is not left waiting.
    if (race_ && !race_->done.isResolved()) race_->done.resolve(false);
    if (appStream_) appStream_->finish();
    early_.clear();
    relayPump_.cancel();
    relayTimer_.cancel();
    if (turnClient_) turnClient_->close();
    if (probe_) probe_->close();
}

// With a handle the caller can cancel the task later; without one it runs detached. A failure is
// logged here and goes no further, and a cancellation counts as a normal end.
void ICEAgent::spawn(const char* what, asio::awaitable<void> body, core::Task* handle) {
    auto task = core::Task::spawn(strand_, std::move(body), [what](std::exception_ptr e) {
        if (!e || core::isCancellation(e)) return;
        core::log::warn("[ICEAgent] " + std::string(what) + " failed: " + core::errorText(e));
    });
    if (handle)
        *handle = std::move(task);
    else
        task.detach();
}

// ---- static helpers ----

bool ICEAgent::isUsableHostCandidate(std::string_view address) {
    std::vector<int> octets;
    std::size_t start = 0;
    while (start <= address.size()) {
        std::size_t dot = address.find('.', start);
        if (dot == std::string_view::npos) dot = address.size();
        std::string_view piece = address.substr(start, dot - start);
        int v = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        // A piece counts only when all of it is a number up to 255. from_chars accepts a minus
        // sign, so "-0" would otherwise pass as 0.
        if (!piece.empty() && piece.front() != '-' && ec == std::errc{} &&
            end == piece.data() + piece.size() && v <= 255)
            octets.push_back(v);
        start = dot + 1;
    }
    if (octets.size() != 4) return false;
    // A peer on another machine cannot reach loopback addresses, and link-local ones (169.254.x.x)
    // work only on the same link.
    if (octets[0] == 127) return false;
    if (octets[0] == 169 && octets[1] == 254) return false;
    return true;
}

std::vector<std::string> ICEAgent::localIPv4Addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty, and gathering goes on without host candidates.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // ifa_addr may be null for an interface that has no address.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
        std::string text(buf);
        if (!text.empty() && isUsableHostCandidate(text)) out.push_back(std::move(text));
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<ICEAgent::Endpoint> ICEAgent::makeEndpoint(std::string_view host, std::int64_t port) {
    // Checked before the cast below, which would turn 65536 into 0.
    if (port < 0 || port > 65535) return std::nullopt;
    in_addr a{};
    // Accepts only dotted IPv4 text and never resolves a name. The view is copied because
    // inet_pton needs a terminated string.
    if (::inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return std::nullopt;
    // s_addr is in network byte order, while address_v4 takes host order.
    return Endpoint(asio::ip::address_v4(ntohl(a.s_addr)), static_cast<std::uint16_t>(port));
}

// ---- transactions on the probe socket ----

std::string ICEAgent::startTransaction(const Endpoint& to, std::span<const Duration> sends,
                                       Duration window,
                                       std::function<void(const Outcome&)> onDone) {
    const auto id = STUNCodec::randomTxID();
    const auto key = txKey(id);
    auto tx = std::make_shared<Transaction>();
    tx->to = to;
    tx->request = STUNCodec::bindingRequest(id);
    tx->onDone = std::move(onDone);
    // Registered before sending, so that an answer always finds its transaction.
    pending_[key] = tx;
    probe_->sendTo(tx->request, to);
    // The first entry of `sends` stands for the send just made, whatever its value, so `sends`
    // must not be empty. The others are offsets from the start.
    std::vector<Duration> resends(sends.begin() + 1, sends.end());
    spawn("check timer",
          transactionTimer(weak_from_this(), key, std::move(resends), window, config_.clock),
          &tx->timer);
    return key;
}

// Holds the agent only weakly, and locks it anew after each sleep, so a waiting timer never keeps
// it alive. It looks the transaction up by key each time, as an answer may have removed it
// meanwhile.
asio::awaitable<void> ICEAgent::transactionTimer(std::weak_ptr<ICEAgent> weak, std::string key,
                                                 std::vector<Duration> resends, Duration window,
                                                 std::shared_ptr<core::Clock> clock) {
    const auto start = clock->now();
    for (Duration at : resends) {
        // Measured from the start, not from the previous send: offsets of 100 and 300 ms send at
        // 100 and 300, not at 100 and 400.
        co_await core::sleepUntil(*clock, start + at);
        auto self = weak.lock();
        if (!self) co_return;
        auto it = self->pending_.find(key);
        if (it == self->pending_.end()) co_return;
        self->probe_->sendTo(it->second->request, it->second->to);
    }
    co_await core::sleepUntil(*clock, start + window);
    // No answer within the window: the transaction ends with an unanswered outcome.
    if (auto self = weak.lock()) self->finishTransaction(key, Outcome{});
}

// Answer, timeout and stopChecks() all end a transaction here. The first one removes it from
// pending_, so onDone runs once and later calls find nothing.
void ICEAgent::finishTransaction(const std::string& key, const Outcome& outcome) {
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    // This reference keeps the transaction alive after the erase, while its timer is cancelled and
    // its callback runs.
    auto tx = it->second;
    pending_.erase(it);
    tx->timer.cancel();
    if (tx->onDone) tx->onDone(outcome);
}

// ---- the probe socket's datagrams ----

void ICEAgent::dispatch(ByteSpan data, const Endpoint& from) {
    if (closed_ || !from.address().is_v4()) return;
    if (STUNCodec::isBindingRequest(data)) {
        // A request whose header does not parse is dropped, not passed on as application data.
        if (auto h = STUNCodec::parseHeader(data)) onBindingRequest(h->txID, from);
        return;
    }
    if (STUNCodec::isBindingSuccess(data)) {
        // Matched by transaction alone: where the answer came from does not matter.
        if (auto h = STUNCodec::parseHeader(data)) {
            // The mapped address may be absent. Direct checks need only the answer itself;
            // gathering needs the address as well.
            finishTransaction(
                txKey(h->txID),
                Outcome{true, STUNCodec::xorAddr(h->attributes, STUNCodec::kAttrXorMappedAddress)});
        }
        return;
    }
    // Any other kind of STUN message ends here and never reaches the application.
    if (!STUNCodec::isSTUN(data)) deliver(Bytes(data.begin(), data.end()));
}

void ICEAgent::deliver(Bytes datagram) {
    if (appStream_) {
        // When the reader falls behind, the newest datagram is dropped and the queued ones stay.
        if (appStream_->pending() < kReceiveQueueLimit) appStream_->yield(std::move(datagram));
        return;
    }
    if (early_.size() < kEarlyDatagramLimit) {
        // Only the first drop is logged; later ones just count.
        early_.push_back(std::move(datagram));
    } else if (earlyDropped_++ == 0) {
        core::log::warn("[ICEAgent] datagrams arriving before the path exists are being dropped");
    }
}

void ICEAgent::onBindingRequest(const STUNCodec::TxID& txID, const Endpoint& from) {
    // Answered whether or not a race is running, since the peer's own check depends on it.
    probe_->sendTo(STUNCodec::bindingSuccess(txID, hostPortOf(from)), from);

    // The peer's request opened its NAT towards us: check that same address now, so both sides
    // see the pair work instead of only the one whose request got through.
    if (!race_) {
        // Negotiation has not started yet, so the source is kept, once per address and up to the
        // limit, for raceDirectPairs() to check.
        if (earlyRequestSources_.size() < kTriggeredCheckLimit &&
            std::find(earlyRequestSources_.begin(), earlyRequestSources_.end(), from) ==
                earlyRequestSources_.end())
            earlyRequestSources_.push_back(from);
        return;
    }
    if (race_->done.isResolved()) return;
    // A check of this address is already running, so its request is sent again under the same
    // transaction. An answer to either copy finishes it, and no budget is spent.
    if (auto it = race_->inFlight.find(from); it != race_->inFlight.end()) {
        if (auto tx = pending_.find(it->second); tx != pending_.end())
            probe_->sendTo(tx->second->request, from);
        return;
    }
    // Keeps requests from ever new addresses from starting checks without end.
    if (race_->triggeredLeft == 0) return;
    --race_->triggeredLeft;
    auto known = race_->checked.find(from);
    // An address the peer did not announce is its NAT's mapping.
    startCheck(from, known != race_->checked.end() ? known->second : PathType::directNAT);
}

// ---- direct checks ----

void ICEAgent::startCheck(const Endpoint& to, PathType pathType) {
    // Requires race_ to be set. The address may have been checked before: emplace then keeps the
    // path type it was first given.
    auto race = race_;
    ++race->outstanding;
    race->checked.emplace(to, pathType);
    // The callback captures a bare `this`: the agent owns the transaction through pending_, and a
    // shared reference there would be a cycle.
    race->inFlight[to] =
        startTransaction(to, kCheckSends, kCheckWindow,
                         [this, to, pathType](const Outcome& o) { onCheckDone(to, pathType, o); });
}

void ICEAgent::onCheckDone(const Endpoint& to, PathType pathType, const Outcome& outcome) {
    auto race = race_;
    if (!race) return;
    // Removed first, so that stopChecks() below does not find the check that has just finished.
    race->inFlight.erase(to);
    --race->outstanding;
    if (race->done.isResolved()) return;
    // The first answer wins. With three checks, two timeouts take outstanding from 3 to 1 and an
    // answer to the last still wins; a third timeout makes it 0 and loses the race. An agent
    // builds one direct path at most, as early_ and appStream_ serve a single one.
    if (outcome.answered && !closed_ && !directBuilt_) {
        race->winner = buildDirectPath(pathType, to);
        // Must come before stopChecks(): the checks ended there come back into this method, and
        // the last would bring outstanding to 0 and report a loss.
        race->done.resolve(true);
        stopChecks();
        return;
    }
    if (race->outstanding == 0) race->done.resolve(false);
}

void ICEAgent::stopChecks() {
    if (!race_) return;
    // Keys are copied because finishTransaction() leads to onCheckDone(), which erases from
    // inFlight.
    std::vector<std::string> keys;
    for (const auto& [ep, key] : race_->inFlight) keys.push_back(key);
    for (const auto& key : keys) finishTransaction(key, Outcome{});
}

ICEPath ICEAgent::buildDirectPath(PathType pathType, const Endpoint& to) {
    directBuilt_ = true;
    core::AsyncStream<Bytes> stream;
    // The early datagrams go in before deliver() can see the stream, so the application reads them
    // ahead of later ones.
    for (auto& d : early_) stream.yield(std::move(d));
    early_.clear();
    appStream_ = stream;
    ICEPath path;
    path.pathType = pathType;
    path.receive = stream;
    // The path holds the agent: it lives as long as someone can still send on it.
    path.transmit = [self = shared_from_this(), probe = probe_, to](ByteSpan d) {
        probe->sendTo(d, to);
    };
    return path;
}

asio::awaitable<std::optional<ICEPath>> ICEAgent::raceDirectPairs(
    std::vector<CandidatePair> pairs) {
    // The local reference keeps this race alive across the wait, whatever race_ points to by then.
    auto race = std::make_shared<Race>();
    race_ = race;
    for (const auto& pair : pairs) {
        auto to = makeEndpoint(pair.remote.host, pair.remote.port);
        // Pairs to one remote address are one check: every local candidate sends from the
        // same socket. The first (highest) pair names the path.
        if (!to || race->checked.count(*to)) continue;
        // Each check is named after the local side of its pair: a host candidate makes the path
        // direct, any other kind directNAT.
        startCheck(*to, pair.local.type == Type::host ? PathType::direct : PathType::directNAT);
    }
    // After the announced pairs, so that an address the peer announced keeps the path type of its
    // pair and costs no budget.
    for (const auto& from : earlyRequestSources_) {
        if (race->checked.count(from) || race->triggeredLeft == 0) continue;
        --race->triggeredLeft;
        startCheck(from, PathType::directNAT);
    }
    earlyRequestSources_.clear();
    // With no check running, nothing else would ever resolve the wait below.
    if (race->outstanding == 0) race->done.resolve(false);
    const bool won = co_await race->done.wait();
    // The race keeps answering triggers no more; the winner leaves it (it holds the agent).
    std::optional<ICEPath> winner = std::move(race->winner);
    // Moving from an optional leaves it engaged, so it is emptied explicitly.
    race->winner.reset();
    if (!won) co_return std::nullopt;
    co_return winner;
}

// ---- gathering ----

asio::awaitable<std::vector<ICECandidate>> ICEAgent::gatherCandidates(std::string relayHost,
                                                                      std::int64_t relayPort,
                                                                      TurnCredentials turnCreds) {
    // Held in this coroutine's frame, so the agent outlives the work on its strand even if the
    // caller lets go of it.
    auto self = shared_from_this();
    co_return co_await core::runOn(
        strand_, self->gatherOnStrand(std::move(relayHost), relayPort, std::move(turnCreds)));
}

asio::awaitable<void> ICEAgent::allocationLimit(std::shared_ptr<ICERelayClient> relay,
                                                std::shared_ptr<core::Clock> clock) {
    // Closing the client is what ends an allocation that takes too long. gatherOnStrand() cancels
    // this timer as soon as allocate() returns.
    co_await core::sleepFor(*clock, kAllocateWait);
    relay->close();
}

asio::awaitable<std::vector<ICECandidate>> ICEAgent::gatherOnStrand(std::string relayHost,
                                                                    std::int64_t relayPort,
                                                                    TurnCredentials creds) {
    try {
        // An agent gathers once: a second call throws, and the handler at the end closes the
        // agent.
        if (probe_ || closed_) throw ICEError(ICEError::Case::gatherFailed);
        probe_ = ICEProbeSocket::open(strand_);
        if (!probe_) throw ICEError(ICEError::Case::gatherFailed);
        probePort_ = probe_->port();
        // Weak, because the agent owns the socket and a strong reference would keep both alive.
        probe_->start([weak = weak_from_this()](ByteSpan d, const Endpoint& from) {
            if (auto self = weak.lock()) self->dispatch(d, from);
        });

        std::vector<ICECandidate> candidates;
        for (auto& address : config_.hostAddresses())
            candidates.push_back({Type::host, std::move(address), probePort_});

        // The TURN server's view of the probe socket; an address given by name gets none.
        if (auto server = makeEndpoint(relayHost, relayPort); server && !closed_) {
            core::Once<Outcome> answer;
            startTransaction(*server, kServerReflexiveSends, kServerReflexiveWait,
                             [answer](const Outcome& o) { answer.resolve(o); });
            // Resumes on the server's answer, on timeout or on close. Without an answer, the srflx
            // candidate is simply left out.
            const Outcome o = co_await answer.wait();
            if (o.answered && o.mapped && o.mapped->port >= 0 && o.mapped->port <= 65535)
                candidates.push_back({Type::srflx, o.mapped->host, o.mapped->port});
        }

        if (config_.relayFactory && !closed_) {
            auto relay =
                config_.relayFactory(HostPort{relayHost, static_cast<int>(relayPort)}, creds);
            if (relay) {
                turnClient_ = relay;  // so that close() ends a pending allocation
                // relayTimer_ serves two phases in turn: this limit now, the relay check during
                // negotiation.
                spawn("TURN allocation limit", allocationLimit(relay, config_.clock), &relayTimer_);
                std::optional<HostPort> relayed;
                try {
                    relayed = co_await relay->allocate();
                } catch (...) {
                    // No relayed candidate; the other candidates still stand.
                }
                relayTimer_.cancel();
                // The catch above also swallows a cancellation, so it is looked up here and thrown
                // again; otherwise a cancelled gathering would return as if it had finished.
                auto cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() != asio::cancellation_type::none)
                    throw boost::system::system_error(asio::error::operation_aborted);
                if (relayed && !closed_) {
                    candidates.push_back({Type::relay, relayed->host, relayed->port});
                } else {
                    // Without a relayed address the client is of no use. Clearing turnClient_ lets
                    // negotiateOnStrand() report relayUnavailable instead of trying it.
                    relay->close();
                    if (turnClient_ == relay) turnClient_.reset();
                }
            }
        }
        co_return candidates;
    } catch (...) {
        closeOnStrand();
        throw;
    }
}

// ---- negotiation ----

asio::awaitable<ICEPath> ICEAgent::negotiate(std::vector<ICECandidate> localCandidates,
                                             std::vector<ICECandidate> remoteCandidates) {
    auto self = shared_from_this();
    co_return co_await core::runOn(
        strand_, self->negotiateOnStrand(std::move(localCandidates), std::move(remoteCandidates)));
}

asio::awaitable<ICEPath> ICEAgent::negotiateOnStrand(std::vector<ICECandidate> local,
                                                     std::vector<ICECandidate> remote) {
    try {
        // The socket exists only after gatherCandidates() has succeeded.
        if (!probe_ || closed_) throw ICEError(ICEError::Case::noWorkingPair);
        auto pairs = formCandidatePairs(local, remote);
        if (!pairs.empty()) {
            // No answer from any direct pair is not an error yet: control goes on to the relay.
            if (auto path = co_await raceDirectPairs(std::move(pairs))) co_return std::move(*path);
        }
        // Checked again after the wait, because close() also ends the race with false and must not
        // lead on to the relay.
        if (closed_) throw ICEError(ICEError::Case::noWorkingPair);
        if (!turnClient_) throw ICEError(ICEError::Case::relayUnavailable);
        if (remote.empty()) throw ICEError(ICEError::Case::noWorkingPair);
        auto peer = std::find_if(remote.begin(), remote.end(),
                                 [](const ICECandidate& c) { return c.type == Type::relay; });
        // Without a relayed candidate, the peer's first one is tried through our relay. The list
        // is known not to be empty here.
        if (peer == remote.end()) peer = remote.begin();
        co_return co_await checkRelayPair(turnClient_, peer->host, peer->port);
    } catch (...) {
        // A negotiation that did not produce a path leaves nothing running.
        closeOnStrand();
        throw;
    }
}

asio::awaitable<ICEPath> ICEAgent::checkRelayPair(std::shared_ptr<ICERelayClient> relay,
                                                  std::string peerHost, std::int64_t peerPort) {
    // A TURN server drops traffic between the relayed address and a peer without a permission, so
    // this comes before any send.
    co_await relay->createPermission(peerHost);
    if (closed_) throw ICEError(ICEError::Case::noWorkingPair);
    auto data = relay->dataStream();
    if (!data) throw ICEError(ICEError::Case::relayUnavailable);

    auto check = std::make_shared<RelayCheck>();
    check->txID = STUNCodec::randomTxID();
    check->request = STUNCodec::bindingRequest(check->txID);
    // Started ahead of the timer that sends the requests, so that the answers have a reader. The
    // pump keeps running after a success, because it feeds the path's stream.
    spawn("relay pump", relayPump(check, relay, *data, peerHost, peerPort), &relayPump_);
    spawn("relay check", relayCheckTimer(check, relay, peerHost, peerPort, config_.clock),
          &relayTimer_);
    const bool ok = co_await check->outcome.wait();
    // Only the timer stops here; the pump must go on. On failure, the handler in
    // negotiateOnStrand() closes the agent and with it the pump.
    relayTimer_.cancel();
    if (!ok || closed_) throw ICEError(ICEError::Case::noWorkingPair);

    ICEPath path;
    path.pathType = PathType::relay;
    path.receive = check->app;
    // The TURN client sends in call order from any thread: no task per datagram to reorder them.
    path.transmit = [self = shared_from_this(), relay, peerHost, peerPort](ByteSpan d) {
        relay->send(d, peerHost, peerPort);
    };
    co_return path;
}

asio::awaitable<void> ICEAgent::relayCheckTimer(std::shared_ptr<RelayCheck> check,
                                                std::shared_ptr<ICERelayClient> relay,
                                                std::string peerHost, std::int64_t peerPort,
                                                std::shared_ptr<core::Clock> clock) {
    // However this ends (a failing send included), the check is decided.
    struct Decide {
        std::shared_ptr<RelayCheck> c;
        ~Decide() { c->outcome.resolve(false); }
    } decide{check};
    const auto start = clock->now();
    for (Duration at : kCheckSends) {
        if (at > Duration{0}) co_await core::sleepUntil(*clock, start + at);
        // The pump may have decided the check during the sleep, and then no further request is
        // needed.
        if (check->outcome.isResolved()) co_return;
        relay->send(check->request, peerHost, peerPort);
    }
    // Leaves time for an answer to the last request. When it runs out, Decide resolves the check
    // as failed.
    co_await core::sleepUntil(*clock, start + kRelayCheckWait);
}

asio::awaitable<void> ICEAgent::relayPump(std::shared_ptr<RelayCheck> check,
                                          std::shared_ptr<ICERelayClient> relay,
                                          core::AsyncStream<ICERelayClient::Datagram> data,
                                          std::string peerHost, std::int64_t peerPort) {
    // Ends the check and the path's stream however the pump ends (stream end or cancellation).
    struct Finish {
        std::shared_ptr<RelayCheck> c;
        // Resolving with false changes nothing after a success; before one, it wakes
        // checkRelayPair() at once instead of at the timeout. Finishing the stream tells the
        // path's reader that no more will come.
        ~Finish() {
            c->outcome.resolve(false);
            c->app.finish();
        }
    } finish{check};
    for (;;) {
        auto m = co_await data.next();
        if (!m) co_return;
        Bytes& d = m->data;
        // Handled before and after the check succeeds, since the peer may still be running its
        // own. Replies go to the negotiated peer address, not to the datagram's source.
        if (STUNCodec::isBindingRequest(d)) {
            if (auto h = STUNCodec::parseHeader(d)) {
                relay->send(STUNCodec::bindingSuccess(h->txID), peerHost, peerPort);
                // The peer reached us: check back at once rather than at the next resend.
                if (!check->verified) relay->send(check->request, peerHost, peerPort);
                continue;
            }
        }
        if (!check->verified) {
            if (STUNCodec::isBindingSuccess(d)) {
                auto h = STUNCodec::parseHeader(d);
                // Only an answer to this very check counts; any other success message is ignored.
                if (h && h->txID == check->txID) {
                    check->verified = true;
                    // Held datagrams go into the stream before the outcome is resolved, so they
                    // come first and in order when the path is handed out.
                    for (auto& e : check->early) check->app.yield(std::move(e));
                    check->early.clear();
                    check->outcome.resolve(true);
                }
            } else if (!STUNCodec::isSTUN(d) && check->early.size() < kEarlyDatagramLimit) {
                // Application data can overtake the answer, so it is held up to the limit; beyond
                // that the newest is dropped.
                check->early.push_back(std::move(d));
            }
            continue;
        }
        // Late STUN messages, such as answers to repeated requests, are kept from the application.
        // When the queue is full, the newest datagram is dropped.
        if (!STUNCodec::isSTUN(d) && check->app.pending() < kReceiveQueueLimit)
            check->app.yield(std::move(d));
    }
}

}  // namespace nimbrel::transport::wan
