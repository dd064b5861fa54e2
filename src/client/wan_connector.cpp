/*
 * Makes one connection attempt through the relay in a single coroutine, where each step feeds the
 * next: the lookup yields the credentials for gathering, the gathered and received candidates
 * yield a path, and the path carries the handshake whose keys go into the session. connect() reads
 * the relay's stream itself until the host's candidates are in; then a spawned watcher takes the
 * stream over and shares a HostFailure with the coroutine. Scope guards close the relay client and
 * the agent on exit, until the agent passes to the path's connection.
 */
#include "client/wan_connector.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>

#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/once.hpp"
#include "core/task.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/noise_handshake.hpp"
#include "transport/handshake_steps.hpp"
#include "transport/lan/handshake_datagrams.hpp"
#include "transport/wan/relay_settings.hpp"
#include "transport/wan/relay_signaling_client.hpp"
#include "transport/wan/wan_path.hpp"

namespace nimbrel::transport::wan {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::Bytes;

namespace {

constexpr std::string_view kLog = "[Nimbrel] WAN: ";

constexpr auto kMagicKnock = lan::kMagicKnock;
constexpr auto kMagicHello = lan::kMagicHello;
constexpr auto kMagicNoise1 = lan::kMagicNoise1;
constexpr auto kMagicNoise2 = lan::kMagicNoise2;

// The body may be empty, which leaves just the four magic bytes; a 32-byte key gives a datagram of
// 36 bytes.
Bytes framed(const std::array<std::uint8_t, 4>& magic, core::ByteSpan body) {
    Bytes out(magic.size() + body.size());
    std::copy(magic.begin(), magic.end(), out.data());
    if (!body.empty()) std::copy(body.begin(), body.end(), out.data() + magic.size());
    return out;
}

// The size test comes first because std::equal reads four bytes of d whatever its length; a 3-byte
// datagram is simply no match.
bool startsWith(core::ByteSpan d, const std::array<std::uint8_t, 4>& magic) {
    return d.size() >= magic.size() && std::equal(magic.begin(), magic.end(), d.begin());
}

// The host's failure report once one has arrived while the path is being built; reading it
// closes the attempt's agent so that any wait on the path ends.
struct HostFailure {
    // Guards reason and agent, which the watcher and connect() may touch from different threads of
    // the executor.
    std::mutex mutex;
    std::optional<std::string> reason;
    std::shared_ptr<ICEAgent> agent;

    // Only the first report counts. The agent is copied under the lock but closed after it is
    // released, so that whatever wakes up on the close can call get() without a deadlock.
    void report(std::string text) {
        std::shared_ptr<ICEAgent> a;
        {
            std::lock_guard lock(mutex);
            if (reason) return;
            reason = std::move(text);
            a = agent;
        }
        if (a) a->close();
    }
    std::optional<std::string> get() {
        std::lock_guard lock(mutex);
        return reason;
    }
};

[[noreturn]] void throwHostReported(const std::string& reason) {
    core::log::warn(std::string(kLog) + "host reported failure — " + reason);
    throw WANError(WANError::Case::hostReported, reason);
}

}  // namespace

// Runs inside the constructor's initializer list and reads kind and detail, so both must stay
// declared before description_ in the class: members are initialized in declaration order.
std::string WANError::describe() const {
    switch (kind) {
        case Case::hostNotFound:
            return "Can't reach " + detail + " — host is not registered with the relay.";
        case Case::relayUnreachable:
            return "Can't reach the relay; " + detail + " is not on this network.";
        case Case::hostReported:
            return "Host could not complete the connection: " + detail;
        case Case::relayNotConfigured:
            return "No relay is configured. Set a relay host in settings.";
        case Case::allocationFailed:
            return "TURN allocation failed. The relay may be overloaded.";
        case Case::noICECandidate:
            return "Host did not respond with any connection candidates.";
        case Case::handshakeFailed:
            return "Secure handshake with the host failed.";
        case Case::fingerprintMismatch:
            return "Host fingerprint does not match the known identity.";
        case Case::relayTimedOut:
            return "The relay did not answer in time: " + detail + ".";
    }
    return {};
}

WANConnector::WANConnector(asio::any_io_executor ex, Config config)
    : ex_(std::move(ex)), config_(std::move(config)) {
    // The default is a function, not a stored string, so a changed relay setting takes effect at
    // the next connect().
    if (!config_.relayHost) config_.relayHost = [] { return NimbrelRelaySettings::relayHost(); };
    // Checked here so that connect() can use the clock without testing it.
    if (!config_.clock || !config_.ice.clock)
        throw std::invalid_argument("WANConnector needs a clock for itself and for ICE");
}

asio::awaitable<WANConnection> WANConnector::connect(std::string hostFingerprint,
                                                     std::string machineName,
                                                     protocol::PrivateKey staticKey) const {
    const std::string relayHost = config_.relayHost();
    if (relayHost.empty()) throw WANError(WANError::Case::relayNotConfigured);

    auto signaling =
        RelaySignalingClient::create(ex_, relayHost, config_.signalingPort, config_.clock);
    // The guard that closes the client does not exist yet, so this failure closes it by hand.
    try {
        co_await signaling->connect();
    } catch (const std::exception&) {
        signaling->close();
        throw WANError(WANError::Case::relayUnreachable, machineName);
    }
    // Every exit from here on closes the relay connection (which also ends the watcher below).
    struct CloseOnExit {
        std::shared_ptr<RelaySignalingClient> client;
        ~CloseOnExit() { client->close(); }
    } closeOnExit{signaling};

    co_await signaling->registerKey(staticKey);
    auto stream = signaling->messages();
    if (!stream) throw WANError(WANError::Case::relayUnreachable, machineName);

    // The deadline of the lookup answer and of the host's candidates.
    const auto clock = config_.clock;
    // Resolved by the timer when the current wait has lasted too long; each call of armDeadline
    // puts a new one in its place.
    core::Once<bool> deadline;
    auto deadlineTimer = clock->makeTimer(ex_);
    // Starts a full wait for one phase, not for one message: candidates that arrive after 5 s and
    // 15 s do not push the end beyond 20 s. The handler keeps its own copy of the Once, so a late
    // handler of an earlier phase cannot end the current one.
    auto armDeadline = [&] {
        deadline = core::Once<bool>();
        deadlineTimer->cancel();
        deadlineTimer->expiresAfter(kCandidateWait);
        deadlineTimer->asyncWait([d = deadline](boost::system::error_code ec) {
            // A cancelled wait arrives with an error code and must not count as a deadline.
            if (!ec) d.resolve(true);
        });
    };
    // A message, or nothing at the end of the stream or the deadline (which sets timedOut).
    bool timedOut = false;
    auto nextMessage = [&]() -> asio::awaitable<std::optional<RelayMessage>> {
        // The operator runs both waits and cancels the loser. Index 0 is the stream, whose value
        // may itself be empty when the stream has ended.
        auto r = co_await (stream->next(asio::use_awaitable) || deadline.wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::get<0>(std::move(r));
        timedOut = true;
        co_return std::nullopt;
    };
    // The relay went silent: say which of its answers never came, not a TURN failure.
    auto relayWaitRanOut = [&](const std::string& what) {
        // With the 20 s wait this reads, for example, "no answer to the lookup from the relay
        // within 20 s"; the same text goes to the log and into the error.
        const std::string wait =
            "no " + what + " from the relay within " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(kCandidateWait).count()) +
            " s";
        core::log::warn(std::string(kLog) + wait);
        return WANError(WANError::Case::relayTimedOut, wait);
    };

    // The relay answers a lookup only from a party whose registration it has accepted, so the
    // lookup waits for "registered".
    armDeadline();
    // Messages of other kinds are skipped without extending the deadline.
    for (;;) {
        auto m = co_await nextMessage();
        // The deadline and the end of the stream both give an empty message; only timedOut tells
        // them apart, so it is tested first.
        if (!m && timedOut)
            throw relayWaitRanOut("\"registered\" (the answer to our registration)");
        if (!m) throw WANError(WANError::Case::allocationFailed);
        if (std::holds_alternative<RelayMessage::registered>(m->value)) break;
        if (std::holds_alternative<RelayMessage::error>(m->value))
            throw WANError(WANError::Case::relayUnreachable, machineName);
    }
    co_await signaling->lookup(hostFingerprint);
    // The time spent waiting for the registration does not count against the lookup.
    armDeadline();
    TurnCredentials creds;
    for (;;) {
        auto m = co_await nextMessage();
        if (!m && timedOut) throw relayWaitRanOut("answer to the lookup");
        if (!m) throw WANError(WANError::Case::allocationFailed);
        if (auto* f = std::get_if<RelayMessage::found>(&m->value)) {
            // Copied out because the message is gone when the loop ends.
            creds = f->turnToken;
            break;
        }
        if (std::holds_alternative<RelayMessage::notFound>(m->value))
            throw WANError(WANError::Case::hostNotFound, machineName);
        if (std::holds_alternative<RelayMessage::error>(m->value))
            throw WANError(WANError::Case::relayUnreachable, machineName);
    }

    const auto endpoint = creds.turnUDPEndpoint();
    if (!endpoint) throw WANError(WANError::Case::allocationFailed);

    auto agent = ICEAgent::create(ex_, config_.ice);
    // Declared after the relay guard and therefore destroyed before it: a failed attempt closes
    // its agent first, then the relay connection.
    struct CloseAgentUnlessKept {
        std::shared_ptr<ICEAgent> agent;
        bool kept = false;
        ~CloseAgentUnlessKept() {
            if (!kept) agent->close();
        }
    } agentGuard{agent};

    std::vector<ICECandidate> local;
    try {
        // WANError carries no detail for this case, so the cause of the failure is found only in
        // the log.
        local = co_await agent->gatherCandidates(endpoint->host, endpoint->port, creds);
    } catch (const std::exception& e) {
        core::log::error(std::string(kLog) + "client candidate gathering failed via " +
                         endpoint->host + ":" + std::to_string(endpoint->port) + " — " + e.what());
        throw WANError(WANError::Case::allocationFailed);
    }
    std::string texts;
    for (const auto& c : local) texts += (texts.empty() ? "" : " ") + c.wireEncoded();
    core::log::debug(std::string(kLog) + "client gathered " + std::to_string(local.size()) +
                     " candidates [" + texts + "]");
    for (const auto& c : local)
        co_await signaling->sendICE(hostFingerprint, c.wireEncoded(), "ice");
    // The empty "done" must follow the last candidate, as it marks the end of the list; the loop
    // below stops at the host's own "done" in the same way.
    co_await signaling->sendICE(hostFingerprint, "", "done");

    // Collect the host's candidates until its "done", its failure report or the deadline.
    armDeadline();
    std::vector<ICECandidate> remote;
    for (;;) {
        auto m = co_await nextMessage();
        // Running out of time is no error by itself: if three candidates came but no "done",
        // negotiation goes ahead with those three.
        if (!m) break;
        auto* ice = std::get_if<RelayMessage::ice>(&m->value);
        // Only the host that was looked up may add candidates or end the loop.
        if (!ice || ice->fromKey != hostFingerprint) continue;
        // Tested before any decoding, because here the candidate field holds the reason as text.
        if (ice->sdpMid == "nimbrel:fail") throwHostReported(ice->candidate);
        if (ice->sdpMid == "done") break;
        // A candidate that does not decode is dropped and the others still count.
        if (auto c = ICECandidate::decode(ice->candidate)) remote.push_back(*c);
    }
    deadlineTimer->cancel();
    if (remote.empty()) {
        core::log::warn(std::string(kLog) +
                        "no candidates from host after 20 s and no failure report; host may not "
                        "have received our candidates at all");
        throw WANError(WANError::Case::noICECandidate);
    }

    // From here on the host may still report a failure: keep reading the relay.
    auto failure = std::make_shared<HostFailure>();
    // Set before the watcher starts, so that even an immediate report finds an agent to close.
    failure->agent = agent;
    // The coroutine gets its stream, host key and failure record as parameters by value and
    // captures nothing: the lambda object is a temporary that dies with this statement, while the
    // coroutine frame lives on and would be left with dangling captures.
    auto watcher = core::Task::spawn(
        ex_,
        [](core::AsyncStream<RelayMessage> s, std::string host,
           std::shared_ptr<HostFailure> f) -> asio::awaitable<void> {
            for (;;) {
                auto m = co_await s.next(asio::use_awaitable);
                if (!m) co_return;
                auto* ice = std::get_if<RelayMessage::ice>(&m->value);
                if (ice && ice->fromKey == host && ice->sdpMid == "nimbrel:fail") {
                    f->report(ice->candidate);
                    co_return;
                }
            }
        }(*stream, hostFingerprint, failure),
        [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const boost::system::system_error& x) {
                // Cancellation is a normal way for the watcher to end and is not logged.
                if (x.code() == asio::error::operation_aborted) return;
                core::log::warn(std::string(kLog) + "relay watcher failed: " + x.what());
            } catch (const std::exception& x) {
                core::log::warn(std::string(kLog) + "relay watcher failed: " + x.what());
            }
        });

    core::log::debug(std::string(kLog) + "received " + std::to_string(remote.size()) +
                     " host candidates");
    std::optional<ICEPath> path;
    try {
        // An exception just leaves path empty; the checks that follow decide which error the
        // caller sees.
        path = co_await agent->negotiate(local, remote);
    } catch (const std::exception&) {
    }
    // Must precede the test of path: a host report closes the agent and so makes negotiation fail,
    // and the caller should get the host's reason rather than noICECandidate.
    if (auto reason = failure->get()) throwHostReported(*reason);
    if (!path) throw WANError(WANError::Case::noICECandidate);

    auto connection = ICEPathConnection::create(ex_, agent, std::move(*path));
    agentGuard.kept = true;  // the connection closes the agent from now on
    // Cancels the connection, then prefers the host's own reason. It may therefore throw
    // hostReported itself instead of returning, so a hello that never came because the host gave
    // up is not shown as handshakeFailed.
    auto fail = [&](WANError::Case c) -> WANError {
        connection->cancel();
        if (auto reason = failure->get()) throwHostReported(*reason);
        return WANError(c);
    };

    const auto myKey = platform::crypto::x25519::publicKey(staticKey);
    connection->send(framed(kMagicKnock, myKey));

    auto hello = co_await receiveWithin(*connection, *clock, kHandshakeWait);
    // The exact size matters, not just a minimum: everything after the four magic bytes is copied
    // into the fixed-size hostKey.
    if (!hello || hello->size() != lan::kKnockSize || !startsWith(*hello, kMagicHello))
        throw fail(WANError::Case::handshakeFailed);
    core::log::debug(std::string(kLog) + "received host hello, verifying fingerprint");
    protocol::PublicKey hostKey{};
    std::copy(hello->begin() + 4, hello->end(), hostKey.begin());
    // The key came over the path and proves nothing until its fingerprint equals the one the
    // caller asked for, so this check stands before the key enters the Noise handshake.
    if (protocol::makeFingerprint(hostKey) != hostFingerprint)
        throw fail(WANError::Case::fingerprintMismatch);

    protocol::NoiseInitiator initiator(staticKey, hostKey);
    Bytes noise1;
    // The initiator's own error reaches the caller unchanged, so fail() is not used; the
    // connection still has to be cancelled first.
    try {
        noise1 = framed(kMagicNoise1, initiator.writeMessage1());
    } catch (...) {
        connection->cancel();
        throw;
    }
    connection->send(noise1);

    auto noise2 = co_await receiveWithin(*connection, *clock, kHandshakeWait);
    if (!noise2 || !startsWith(*noise2, kMagicNoise2)) throw fail(WANError::Case::handshakeFailed);
    std::optional<protocol::NoiseSession> session;
    try {
        // startsWith has already proved that four bytes are there, which subspan(4) requires.
        session = initiator.readMessage2(core::ByteSpan(*noise2).subspan(4)).session;
    } catch (...) {
        connection->cancel();
        throw;
    }
    // A report may have come in while the handshake was succeeding; a session to a host that has
    // given up is not returned.
    if (auto reason = failure->get()) throwHostReported(*reason);

    WANConnection result;
    result.pathType = connection->pathType();
    // The send key goes before the receive key; swapped, neither side could decrypt the other.
    result.session = UDPSession::create(ex_, clock, connection, drawSessionID(),
                                        session->sendKey.raw(), session->receiveKey.raw(), 0);
    co_return result;
}

}  // namespace nimbrel::transport::wan
