/*
 * Keeps a host registered with a relay and turns the messages arriving there into either a pairing
 * or an authenticated UDP session. One loop connects, registers, reads messages until the
 * connection ends, pauses and starts again; stop() ends it. Candidates collect per sender until
 * that sender's "done", which starts an exchange as its own task: gather, negotiate, handshake,
 * then hand the session to the caller. Pairing frames take a separate path with their own pending
 * table. The exchange table, pairing table, credentials and counters are shared by these
 * coroutines without a lock, because the work runs on one strand.
 */
#include "transport/wan/wan_host_listener.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/run_on.hpp"
#include "core/visible_text.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/keychain_store.hpp"
#include "protocol/peer_authorization.hpp"
#include "transport/handshake_steps.hpp"
#include "transport/lan/pairing_server.hpp"
#include "transport/wan/base64.hpp"
#include "transport/wan/relay_settings.hpp"
#include "transport/wan/wan_path.hpp"

namespace nimbrel::transport::wan {

namespace asio = boost::asio;
using core::Bytes;

namespace {

constexpr std::string_view kHostLog = "[Nimbrel] WAN host: ";

// Log form of a fingerprint. A string shorter than 16 characters comes back whole, since substr at
// position 0 does not throw even for an empty one.
std::string shortFP(const std::string& fp) {
    return fp.substr(0, 16);
}

}  // namespace

// The listener has to be owned by a shared_ptr from the start: start(), stop() and the exchanges
// call shared_from_this() or weak_from_this(). make_shared is not used, as the object is built
// with a plain new inside the class's own scope.
std::shared_ptr<WANHostListener> WANHostListener::create(asio::any_io_executor ex,
                                                         protocol::PrivateKey staticKey,
                                                         std::string fingerprint, Config config) {
    return std::shared_ptr<WANHostListener>(new WANHostListener(
        std::move(ex), std::move(staticKey), std::move(fingerprint), std::move(config)));
}

// Fills in what the config leaves open, so later code can use the relay host, key folder, pairing
// gate and exchange cap without checking them. The clocks have no default: a missing one throws
// here, before the gate below is built on config_.clock.
WANHostListener::WANHostListener(asio::any_io_executor ex, protocol::PrivateKey staticKey,
                                 std::string fingerprint, Config config)
    : strand_(asio::make_strand(ex)),
      staticKey_(std::move(staticKey)),
      hostFingerprint_(std::move(fingerprint)),
      config_(std::move(config)) {
    if (!config_.relayHost) config_.relayHost = [] { return NimbrelRelaySettings::relayHost(); };
    if (!config_.clock || !config_.ice.clock)
        throw std::invalid_argument("WANHostListener needs a clock for itself and for ICE");
    if (config_.keyFolder.empty()) config_.keyFolder = protocol::KeychainStore::productFolder();
    // A guard from the config replaces the listener's own, which lets the caller share one replay
    // memory between this listener and others. handleICE dereferences replayGuard_ without a null
    // check.
    if (config_.replayGuard) replayGuard_ = config_.replayGuard;
    if (!config_.pairingGate)
        config_.pairingGate = std::make_shared<lan::PairingGate>(config_.clock);
    // Zero means "derive the cap from the process's file limit". The soft limit counts, as that is
    // the one the system enforces; if it cannot be read or is unlimited, 1024 is assumed.
    if (config_.maxExchanges == 0) {
        rlimit limit{};
        const std::uint64_t files =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? limit.rlim_cur
                : 1024;
        config_.maxExchanges = exchangeCapForFileLimit(files);
    }
}

// With a limit of 1024, 1024 / 8 leaves 128 descriptors for exchanges, and 128 /
// kDescriptorsPerExchange is the number that fit. The integer division can give 0 for a tiny
// limit; the clamp then raises it to kMinExchanges, and a huge limit stops at kMaxExchanges.
std::size_t WANHostListener::exchangeCapForFileLimit(std::uint64_t openFilesLimit) {
    // An eighth of the descriptors for exchanges leaves the rest to sessions, capture, the
    // LAN side and the relay connection.
    const std::uint64_t fits = openFilesLimit / 8 / kDescriptorsPerExchange;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(fits, kMinExchanges, kMaxExchanges));
}

// The start loop and each running exchange hold a shared_ptr to the listener, so destruction waits
// until those coroutines are gone. Use stop() to end them; merely dropping the caller's pointer
// does not.
WANHostListener::~WANHostListener() {
    if (signaling_) signaling_->close();
}

// Does nothing until startEntry has stored a handler, and a caller may pass an empty one. The
// handler runs inside the calling coroutine, so a slow one holds up the strand.
void WANHostListener::report(const RelayRegistrationStatus& status) {
    if (statusHandler_) statusHandler_(status);
}

// Returns only when the listen loop has ended: after stop(), or at once when no relay host is
// configured. Moves the work to the strand, whatever executor the caller awaits it from.
asio::awaitable<void> WANHostListener::start(SessionHandler onSession,
                                             PairingHandler onPairingComplete,
                                             StatusHandler onStatus) {
    co_await core::runOn(strand_, startEntry(shared_from_this(), std::move(onSession),
                                             std::move(onPairingComplete), std::move(onStatus)));
}

// Takes self by value so the coroutine frame owns the listener for as long as the loop runs. The
// handlers are stored here rather than in start() because this part already runs on the strand,
// where report() and finishPairing read them.
asio::awaitable<void> WANHostListener::startEntry(std::shared_ptr<WANHostListener> self,
                                                  SessionHandler onSession,
                                                  PairingHandler onPairingComplete,
                                                  StatusHandler onStatus) {
    self->pairingHandler_ = std::move(onPairingComplete);
    self->statusHandler_ = std::move(onStatus);
    co_await self->startOnStrand(std::move(onSession));
}

// The reconnect loop. Each round is one runListenCycle, and however that ends, by return or by
// exception, the status goes to disconnected, the client is closed and a pause follows. A listener
// that was stopped before it started returns without any report.
asio::awaitable<void> WANHostListener::startOnStrand(SessionHandler onSession) {
    if (stopped_) co_return;
    // Read once per start, so a host name changed later is not picked up by the reconnects, only
    // by a new start.
    const std::string relayHost = config_.relayHost();
    if (relayHost.empty()) {
        report(RelayRegistrationStatus::notConfigured());
        co_return;
    }
    while (!stopped_) {
        report(RelayRegistrationStatus::connecting());
        try {
            co_await runListenCycle(relayHost, onSession);
            core::log::line(
                "[Nimbrel] WAN listen cycle ended without error (signaling stream finished)");
            report(RelayRegistrationStatus::disconnected("Relay connection closed"));
        } catch (const boost::system::system_error& e) {
            // The user-facing reason is the error's own description ("Connection refused"), not
            // the text with Boost's source location.
            core::log::warn(std::string("[Nimbrel] WAN listen cycle threw: ") + e.what());
            report(RelayRegistrationStatus::disconnected(e.code().message()));
        } catch (const std::exception& e) {
            core::log::warn(std::string("[Nimbrel] WAN listen cycle threw: ") + e.what());
            report(RelayRegistrationStatus::disconnected(e.what()));
        }
        // A cycle that threw may leave its connection open, so it is closed here before the next
        // round makes a new one. The pointer may be empty already, since stop() takes it out.
        if (signaling_) signaling_->close();
        signaling_.reset();
        if (stopped_) co_return;
        // The pause ends early when the listener is stopped.
        core::Once<bool> wake;
        // Published before the wait so that stop() can resolve it. Both sides run on the strand:
        // if stop() sets its flag just after the check above, its queued cleanup still runs after
        // this coroutine has suspended and finds the wake-up in place.
        sleepWake_ = wake;
        auto timer = config_.clock->makeTimer(strand_);
        timer->expiresAfter(kReconnectPause);
        // A cancelled timer arrives with an error code and must not count as the end of the pause.
        // The handler holds its own copy of wake, so it may run after this round is over.
        timer->asyncWait([wake](boost::system::error_code ec) {
            if (!ec) wake.resolve(true);
        });
        co_await wake.wait(asio::use_awaitable);
        timer->cancel();
        sleepWake_.reset();
    }
}

// May be called from outside the strand. The flag is set at once so that loops see it at their
// next check; the cleanup is dispatched, because the client, the wake-up and the tables belong to
// the strand. stopped_ is not cleared here, so a later start() returns immediately.
void WANHostListener::stop() {
    stopped_ = true;
    asio::dispatch(strand_, [self = shared_from_this()] {
        // Taken out of the member before close(), so whatever runs because of the close already
        // finds no current client. Closing ends the message stream, which lets runListenCycle
        // return.
        if (auto client = std::move(self->signaling_)) client->close();
        self->signaling_.reset();
        if (self->sleepWake_) self->sleepWake_->resolve(true);
        // Cancelling an exchange closes its agent and TURN allocation.
        self->exchanges_.clear();
        // The counts are reset by hand because clearing the map bypasses forgetExchange.
        // Completions that run afterwards no longer find their id and leave the counts alone.
        self->attemptsPerPeer_.clear();
        self->activeCount_ = 0;
        self->peersWithAttempts_ = 0;
    });
}

// One relay connection from connect to end. A plain return means the stream finished or the
// listener was stopped; conditions worth telling the user about are thrown, and startOnStrand
// turns the text into the disconnected status.
asio::awaitable<void> WANHostListener::runListenCycle(std::string relayHost,
                                                      SessionHandler onSession) {
    auto client =
        RelaySignalingClient::create(strand_, relayHost, config_.signalingPort, config_.clock);
    signaling_ = client;
    co_await client->connect();

    // A relay that takes the registration and never answers it would leave this host unreachable
    // with nothing said: past the deadline the connection ends, and the start loop logs why and
    // connects afresh after its pause. Armed before the send, which a stalled relay can hold too.
    struct RegistrationWait {
        bool answered = false;
        bool ranOut = false;
    };
    // Shared with the timer handler, which can still be queued when this coroutine has already
    // returned. For the same reason the handler holds the client only weakly.
    auto registration = std::make_shared<RegistrationWait>();
    auto answerTimer = config_.clock->makeTimer(strand_);
    // Cancels the timer on each way out, including exceptions thrown by registerKey or by the
    // loop. Declared after answerTimer, so it is destroyed first and its reference is still valid.
    struct CancelTimer {
        core::Timer& timer;
        ~CancelTimer() { timer.cancel(); }
    } cancelAnswerTimer{*answerTimer};
    answerTimer->expiresAfter(kRegistrationAnswerWait);
    answerTimer->asyncWait([registration, weak = std::weak_ptr<RelaySignalingClient>(client)](
                               boost::system::error_code ec) {
        // Cancelling does not recall a handler that is already queued with success, so answered is
        // checked as well. Without it, a reply arriving right at the deadline could still have its
        // connection closed.
        if (ec || registration->answered) return;
        registration->ranOut = true;
        if (auto c = weak.lock()) c->close();
    });

    co_await client->registerKey(staticKey_);
    // The key has been sent but the relay has not confirmed it. The second report below, with
    // true, follows the relay's own "registered".
    report(RelayRegistrationStatus::registered(hostFingerprint_));
    auto stream = client->messages();
    if (!stream) co_return;

    // Candidates belong to this connection: the table is local, so a client that was half way
    // through its list when the relay dropped has to send it again. tableCandidates_ mirrors its
    // size outside the coroutine.
    CandidateTable table;
    tableCandidates_ = 0;
    bool accepted = false;
    for (;;) {
        auto m = co_await stream->next(asio::use_awaitable);
        // An empty message means the stream has ended, and the client or the timer tells why. The
        // two explained endings are tested first and throw; otherwise the end is treated as an
        // ordinary close.
        if (!m && client->oversizedMessage())
            throw std::runtime_error("relay message of " +
                                     std::to_string(*client->oversizedMessage()) +
                                     " bytes exceeds the 64 KiB limit; reconnecting");
        if (!m && registration->ranOut && !stopped_)
            throw std::runtime_error(
                "no \"registered\" (the answer to our registration) from the relay within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(kRegistrationAnswerWait)
                        .count()) +
                " s; reconnecting");
        if (!m || stopped_) co_return;
        if (auto* r = std::get_if<RelayMessage::registered>(&m->value)) {
            // Each "registered" or "tokenRefreshed" replaces the credentials for exchanges started
            // from now on. Running ones keep the copy they were started with. Only the first
            // "registered" on a connection stops the deadline and is reported.
            turnCreds_ = r->turnToken;
            if (!accepted) {
                accepted = true;
                registration->answered = true;
                answerTimer->cancel();
                report(RelayRegistrationStatus::registered(hostFingerprint_, true));
            }
        } else if (auto* t = std::get_if<RelayMessage::tokenRefreshed>(&m->value)) {
            turnCreds_ = t->turnToken;
        } else if (auto* err = std::get_if<RelayMessage::error>(&m->value); err && !accepted) {
            // The relay's answer to our registration: nobody can find this host on this
            // connection, so end it and register afresh.
            throw std::runtime_error(
                "the relay refused the registration: " +
                (err->message.empty() ? std::string("no reason given") : err->message) + " (code " +
                std::to_string(err->code) + ")");
        } else if (auto* ice = std::get_if<RelayMessage::ice>(&m->value)) {
            // The sdpMid field says what an ice message carries: a pairing frame, the end of a
            // sender's candidate list, or, for other values, one candidate. A candidate that does
            // not decode is dropped without an answer.
            if (ice->sdpMid == "nimbrel:pair") {
                co_await handlePairingMessage(ice->fromKey, ice->candidate);
            } else if (ice->sdpMid == "done") {
                std::vector<ICECandidate> list = table.take(ice->fromKey, config_.clock->now());
                tableCandidates_ = table.candidates();
                // The checks run in a fixed order, and two of them change state:
                // strangerExchangeAllowed() spends a token, and makeRoomForExchange() may end a
                // running exchange. The latter comes last, so nobody is evicted for a request that
                // another check would refuse.
                if (!turnCreds_) {
                    reportFailure(client, ice->fromKey,
                                  "host has no TURN credentials yet (never received "
                                  "registered/tokenRefreshed from the relay)");
                } else if (!isPaired(ice->fromKey) && !strangerExchangeAllowed()) {
                    // Not logged one by one: this is a flood.
                    client->postICE(ice->fromKey, "host is busy with other clients' attempts",
                                    "nimbrel:fail", RelaySignalingClient::Priority::low);
                    if (!strangerFloodLogged_) {
                        strangerFloodLogged_ = true;
                        core::log::warn(std::string(kHostLog) +
                                        "attempts from unpaired senders arrive faster "
                                        "than the host starts them; refusing the excess (first: " +
                                        shortFP(ice->fromKey) + ")");
                    }
                } else if (attemptsOf(ice->fromKey) >= kMaxAttemptsPerPeer) {
                    // After the strangers' rate: a stranger repeating its "done" while its
                    // attempts run writes no more log lines than the rate lets through.
                    reportFailure(client, ice->fromKey,
                                  "host is busy with this client's earlier attempts");
                } else if (!makeRoomForExchange(ice->fromKey, isPaired(ice->fromKey))) {
                    reportFailure(client, ice->fromKey,
                                  "host is busy with other clients' attempts");
                } else {
                    // turnCreds_ is known to be set here, which startExchange relies on when it
                    // dereferences it.
                    startExchange(ice->fromKey, std::move(list), client, onSession);
                }
            } else if (auto c = ICECandidate::decode(ice->candidate)) {
                table.add(ice->fromKey, *c, config_.clock->now(), isPaired(ice->fromKey));
                tableCandidates_ = table.candidates();
            }
        }
    }
}

// The host's side of relay pairing: "init" is answered with an offer and remembered; a later frame
// starting with byte 2 is the client's response to that offer. runListenCycle awaits this method,
// so time spent here delays every other relay message.
asio::awaitable<void> WANHostListener::handlePairingMessage(std::string clientFP,
                                                            std::string candidate) {
    auto client = signaling_;
    if (!client) co_return;
    // Anyone on the relay can send these: without the user's go-ahead they cost no key, no
    // state and no reply.
    if (!pairingArmed()) co_return;
    // Runs before the lookup as well as before the insert, so a response that comes too late finds
    // no offer to answer.
    dropLapsedPairings();
    if (candidate == "init") {
        // Too many from one sender: dropped unanswered, before the offer's key agreement.
        if (const auto source = lan::relayPairingSource(clientFP);
            !config_.pairingGate->admitRequest(source)) {
            config_.pairingGate->log().write(core::log::Level::info, [&] {
                return std::string(kHostLog) + "relay pairing request from " +
                       core::visibleText(shortFP(clientFP)) + " dropped: too many requests";
            });
            co_return;
        }
        // A repeated "init" replaces the sender's own entry. Removing it before the size check
        // matters: with a full table, a sender that asks again frees its own place instead of
        // pushing out somebody else's.
        pendingPairings_.erase(clientFP);
        // Full: the oldest waiter leaves, so a crowd of "init"s cannot shut an honest client out.
        if (pendingPairings_.size() >= kMaxPendingPairings) {
            // Oldest is decided by the arrival number, not by time, so two requests stamped with
            // the same instant still have a clear order. With arrivals 7, 4 and 9 the scan ends on
            // 4.
            auto oldest = pendingPairings_.begin();
            for (auto p = pendingPairings_.begin(); p != pendingPairings_.end(); ++p)
                if (p->second.arrival < oldest->second.arrival) oldest = p;
            pendingPairings_.erase(oldest);
        }
        auto [it, inserted] = pendingPairings_.insert_or_assign(
            clientFP, PendingRelayPairing{protocol::HostPairingState(staticKey_),
                                          config_.clock->now(), nextPairingArrival_++});
        (void)inserted;
        pendingCount_ = pendingPairings_.size();
        client->postICE(clientFP, base64Encode(it->second.state.offerFrame()), "nimbrel:pair");
        co_return;
    }
    const auto frame = base64Decode(candidate);
    // Bad base64, an empty frame or another first byte is ignored, and the pending offer stays
    // valid. The empty test has to come before the index.
    if (!frame || frame->empty() || (*frame)[0] != 2) co_return;
    auto it = pendingPairings_.find(clientFP);
    if (it == pendingPairings_.end()) co_return;
    // An offer is good for one response. The state leaves the table before it is processed, so a
    // failed or repeated response cannot use it again and the client must begin with a new "init".
    const protocol::HostPairingState state = std::move(it->second.state);
    pendingPairings_.erase(it);
    pendingCount_ = pendingPairings_.size();
    // Stays empty both when the response is rejected and when processing throws, so the two cases
    // share the same decline below.
    std::optional<protocol::HostPairingState::ProcessResult> result;
    try {
        result = state.processResponse(*frame);
    } catch (const std::exception&) {
    }
    if (!result) {
        client->postICE(clientFP, base64Encode(protocol::HostPairingState::declineFrame()),
                        "nimbrel:pair");
        co_return;
    }
    // From here on the label is shown and stored: nothing in it may act on what shows it.
    result->label = core::visibleText(result->label);
    if (config_.pairingApprover) {
        // The user's answer takes seconds: the relay messages are read on meanwhile.
        auto self = shared_from_this();
        asio::co_spawn(strand_, finishPairing(client, std::move(clientFP), std::move(*result)),
                       [self](std::exception_ptr e) {
                           if (e && !core::isCancellation(e))
                               core::log::warn(std::string(kHostLog) +
                                               "relay pairing failed: " + core::errorText(e));
                       });
        co_return;
    }
    auto finishing = finishPairing(client, std::move(clientFP), std::move(*result));
    co_await std::move(finishing);
}

// Last stage: ask the user if an approver is set, check that pairing is allowed, then confirm. The
// arguments are taken by value because this may run detached, long after handlePairingMessage has
// returned. Each refusal sends the same decline frame, so the client does not learn which check
// failed.
asio::awaitable<void> WANHostListener::finishPairing(
    std::shared_ptr<RelaySignalingClient> client, std::string clientFP,
    protocol::HostPairingState::ProcessResult pairing) {
    const auto* result = &pairing;
    if (config_.pairingApprover) {
        lan::PairingRequest request{lan::nextPairingRequestId(), result->clientPublicKey,
                                    result->label, core::PathType::relay,
                                    lan::relayPairingSource(clientFP)};
        // Built outside the co_await: GCC 12 mishandles temporaries inside one.
        auto asking = lan::askApproval(config_.pairingApprover, std::move(request), *config_.clock,
                                       config_.clock->now() + lan::kApprovalLimit,
                                       std::string(kHostLog), *config_.pairingGate);
        const bool allowed = co_await std::move(asking);
        // The listener may have been stopped while the user was deciding; an approval given after
        // that is not honoured.
        if (!allowed || stopped_) {
            client->postICE(clientFP, base64Encode(protocol::HostPairingState::declineFrame()),
                            "nimbrel:pair");
            co_return;
        }
    }
    // Asked after the approver has answered, so the result reflects the state at this moment and
    // not the one when the request came in. With no callback set, pairing is declined.
    if (!config_.pairingAllowed || !config_.pairingAllowed()) {
        client->postICE(clientFP, base64Encode(protocol::HostPairingState::declineFrame()),
                        "nimbrel:pair");
        co_return;
    }
    // The confirmation is posted before pairingHandler_ runs, so the client can hear of the
    // pairing before the handler has finished its work.
    client->postICE(clientFP, base64Encode(result->confirmFrame), "nimbrel:pair");
    config_.pairingGate->log().writeAlways(
        core::log::Level::info,
        std::string(kHostLog) + "paired device \"" +
            lan::PairingServer::printableLabel(result->label) + "\" " +
            protocol::makeFingerprint(result->clientPublicKey).substr(0, 12) + " over the relay");
    if (pairingHandler_) co_await pairingHandler_(result->clientPublicKey, result->label);
}

// There is no timer for this: lapsed entries stay until the next pairing message arrives while
// pairing is armed. An entry whose age equals the lifetime exactly is already dropped.
void WANHostListener::dropLapsedPairings() {
    const auto now = config_.clock->now();
    std::erase_if(pendingPairings_, [&](const auto& entry) {
        return now - entry.second.since >= kPendingPairingLifetime;
    });
    pendingCount_ = pendingPairings_.size();
}

// Cheap early test for handlePairingMessage. Without its own callback it only looks whether
// pairingAllowed is set and does not call it; finishPairing asks the real question later.
bool WANHostListener::pairingArmed() const {
    if (config_.pairingArmed) return config_.pairingArmed();
    return static_cast<bool>(config_.pairingAllowed);
}

// Tells both sides: the reason goes to the local log and, unchanged, to the client as
// "nimbrel:fail". Write reasons so that the remote user may read them.
void WANHostListener::reportFailure(const std::shared_ptr<RelaySignalingClient>& signaling,
                                    const std::string& clientFP, const std::string& reason) {
    core::log::warn(std::string(kHostLog) + "connection from " + shortFP(clientFP) + " failed — " +
                    reason);
    signaling->postICE(clientFP, reason, "nimbrel:fail", priorityFor(clientFP));
}

RelaySignalingClient::Priority WANHostListener::priorityFor(const std::string& clientFP) {
    // Anyone on the relay can make the host answer them: those answers must never hold up a
    // paired client's.
    return isPaired(clientFP) ? RelaySignalingClient::Priority::normal
                              : RelaySignalingClient::Priority::low;
}

// Decides preference only: message priority, the strangers' rate and who gives way. The
// fingerprint is the one the relay message names; admission is decided in handleICE from the key
// used in the handshake.
bool WANHostListener::isPaired(const std::string& fingerprint) {
    // Re-read on real time, at most once a second: a flood of candidates costs one folder read
    // a second, and a device paired a moment ago is favoured a moment later.
    const auto now = core::Clock::system()->now();
    if (!pairedReadAt_ || now - *pairedReadAt_ >= std::chrono::seconds(1)) {
        pairedReadAt_ = now;
        pairedFingerprints_.clear();
        try {
            for (const auto& key : protocol::KeychainStore::loadAllPeers(config_.keyFolder))
                pairedFingerprints_.insert(protocol::makeFingerprint(key));
        } catch (const std::exception&) {
            // Unreadable: nobody is favoured; admission reads the folder again anyway.
        }
    }
    return pairedFingerprints_.contains(fingerprint);
}

// A token bucket shared by all unpaired senders. It gains kStrangerExchangesPerSecond per second
// and holds at most one second's worth, so half a second after being empty it holds half of that.
// A call that returns true has spent one token, even if a later check refuses the attempt.
bool WANHostListener::strangerExchangeAllowed() {
    const auto now = config_.clock->now();
    if (strangerRefillAt_) {
        const double seconds = std::chrono::duration<double>(now - *strangerRefillAt_).count();
        // A clock that steps backwards adds nothing instead of taking tokens away.
        strangerTokens_ =
            std::min(kStrangerExchangesPerSecond,
                     strangerTokens_ + std::max(0.0, seconds) * kStrangerExchangesPerSecond);
    }
    strangerRefillAt_ = now;
    if (strangerTokens_ >= kStrangerExchangesPerSecond)
        strangerFloodLogged_ = false;  // the burst is over
    // Fractions are kept: at 0.6 the attempt is refused, and the 0.6 counts towards the next one.
    if (strangerTokens_ < 1) return false;
    strangerTokens_ -= 1;
    return true;
}

// Returns true when a slot is free, ending another exchange if it must. The caller should start
// its exchange right after a true result, because the victim is already gone by then.
bool WANHostListener::makeRoomForExchange(const std::string& clientFP, bool paired) {
    if (exchanges_.size() < config_.maxExchanges) {
        exchangeCapLogged_ = false;
        return true;
    }
    // The oldest exchange that has not authenticated gives way: a stranger's first; a paired
    // client's only to another paired client.
    auto victim = exchanges_.end();
    // Ids only grow and the map is ordered by them, so this goes from oldest to newest. Say 1 is
    // paired, 2 and 3 are strangers: a paired newcomer first notes 1, then finds 2 and stops
    // there. With only 1 running, a paired newcomer takes its place and a stranger gets false. A
    // client's own exchanges are passed over.
    for (auto it = exchanges_.begin(); it != exchanges_.end(); ++it) {
        if (it->second.authenticated || it->second.clientFP == clientFP) continue;
        if (!it->second.paired) {
            victim = it;
            break;
        }
        if (paired && victim == exchanges_.end()) victim = it;
    }
    // One warning per spell at the cap; the flag is cleared when a request next finds a free slot.
    if (!exchangeCapLogged_) {
        exchangeCapLogged_ = true;
        core::log::warn(
            std::string(kHostLog) + std::to_string(exchanges_.size()) +
            " client exchanges in flight, as many as this host runs at once; the oldest "
            "unauthenticated ones give way to new ones");
    }
    if (victim == exchanges_.end()) return false;
    // Destroying the task cancels the exchange, which closes its agent and TURN allocation; its
    // completion then finds it gone.
    forgetExchange(victim);
    return true;
}

std::size_t WANHostListener::attemptsOf(const std::string& clientFP) const {
    // Looked up, never inserted: a sender that is refused leaves nothing behind.
    const auto it = attemptsPerPeer_.find(clientFP);
    return it == attemptsPerPeer_.end() ? 0 : it->second;
}

// The one place where a single exchange is removed, so that the per-sender count, the table and
// the mirrored totals change together. The sender's count is lowered first, because erasing the
// entry destroys the fingerprint it is looked up by.
void WANHostListener::forgetExchange(std::map<std::uint64_t, Exchange>::iterator it) {
    // Counted per running exchange only, so the senders counted are never more than the
    // exchanges running, whatever was refused.
    if (auto a = attemptsPerPeer_.find(it->second.clientFP);
        a != attemptsPerPeer_.end() && --a->second == 0)
        attemptsPerPeer_.erase(a);
    exchanges_.erase(it);
    activeCount_ = exchanges_.size();
    peersWithAttempts_ = attemptsPerPeer_.size();
}

// Precondition: turnCreds_ is set. The sender's count raised here is lowered again by
// forgetExchange, once per exchange, whether it finished or gave way.
void WANHostListener::startExchange(std::string clientFP, std::vector<ICECandidate> candidates,
                                    std::shared_ptr<RelaySignalingClient> signaling,
                                    SessionHandler onSession) {
    const auto id = nextExchange_++;
    ++attemptsPerPeer_[clientFP];
    peersWithAttempts_ = attemptsPerPeer_.size();
    std::weak_ptr<WANHostListener> weak = weak_from_this();
    // Fixed for the life of the exchange: a device that becomes paired while it runs still counts
    // as a stranger when room is needed, until it has authenticated.
    const bool paired = isPaired(clientFP);
    auto body = handleICE(clientFP, std::move(candidates), *turnCreds_, std::move(signaling),
                          std::move(onSession), id);
    auto task =
        core::Task::spawn(strand_, std::move(body), [weak, id, clientFP](std::exception_ptr e) {
            auto self = weak.lock();
            if (e && !core::isCancellation(e))
                core::log::warn(std::string(kHostLog) + "exchange with " + shortFP(clientFP) +
                                " ended by an error: " + core::errorText(e));
            if (!self) return;
            // An exchange that gave way to another is counted out already.
            auto it = self->exchanges_.find(id);
            if (it == self->exchanges_.end()) return;
            // Erasing the finished task here is safe: its handle no longer cancels anything.
            self->forgetExchange(it);
        });
    exchanges_.emplace(id, Exchange{std::move(task), clientFP, paired, false});
    activeCount_ = exchanges_.size();
}

// One client's attempt from TURN credentials to running session. Failures up to the end of ICE are
// reported over the relay; in the handshake only a refused key is, while silence or a malformed
// datagram just cancels the connection.
asio::awaitable<void> WANHostListener::handleICE(std::string clientFP,
                                                 std::vector<ICECandidate> clientCandidates,
                                                 TurnCredentials creds,
                                                 std::shared_ptr<RelaySignalingClient> signaling,
                                                 SessionHandler onSession,
                                                 std::uint64_t exchangeID) {
    const auto self = shared_from_this();  // the exchange reads the listener's fields throughout
    core::log::debug(std::string(kHostLog) + "client " + shortFP(clientFP) +
                     " finished candidates (" + std::to_string(clientCandidates.size()) +
                     " received), gathering ours");
    const auto endpoint = creds.turnUDPEndpoint();
    if (!endpoint) {
        std::string uris;
        for (const auto& u : creds.uris) uris += (uris.empty() ? "" : ",") + u;
        reportFailure(
            signaling, clientFP,
            "host could not parse a TURN endpoint from its relay credentials (uris: " + uris + ")");
        co_return;
    }
    const std::string via = endpoint->host + ":" + std::to_string(endpoint->port);

    auto agent = ICEAgent::create(strand_, config_.ice);
    // Until a connection takes the agent over, every way out (failure, cancellation) closes it.
    struct CloseAgent {
        std::shared_ptr<ICEAgent> agent;
        ~CloseAgent() {
            if (agent) agent->close();
        }
    } agentGuard{agent};

    std::vector<ICECandidate> local;
    std::optional<std::string> gatherError;
    try {
        local = co_await agent->gatherCandidates(endpoint->host, endpoint->port, creds);
    } catch (const std::exception& e) {
        // Kept as a copy, since the exception is gone once the handler ends, and handled below
        // next to the empty-list case.
        gatherError = e.what();
    }
    if (gatherError) {
        reportFailure(signaling, clientFP,
                      "host failed to gather ICE candidates via " + via + " — " + *gatherError);
        co_return;
    }
    if (local.empty()) {
        reportFailure(signaling, clientFP, "host gathered zero ICE candidates via " + via);
        co_return;
    }
    std::string texts;
    for (const auto& c : local) texts += (texts.empty() ? "" : " ") + c.wireEncoded();
    core::log::debug(std::string(kHostLog) + "gathered " + std::to_string(local.size()) +
                     " candidates [" + texts + "]");
    // Looked up once, so the candidates and the closing "done" go out with the same priority even
    // if the sender's paired state changes between two sends.
    const auto priority = priorityFor(clientFP);
    for (const auto& c : local)
        co_await signaling->sendICE(clientFP, c.wireEncoded(), "ice", priority);
    // Mirrors what the client does: an empty candidate marked "done" tells it that the list is
    // complete, so it has to follow the last candidate.
    co_await signaling->sendICE(clientFP, "", "done", priority);

    std::optional<ICEPath> path;
    std::string negotiateError;
    try {
        path = co_await agent->negotiate(local, clientCandidates);
    } catch (const std::exception& e) {
        negotiateError = e.what();
    }
    if (!path) {
        reportFailure(signaling, clientFP,
                      "host ICE negotiation failed against " +
                          std::to_string(clientCandidates.size()) + " client candidate(s) — " +
                          negotiateError);
        co_return;
    }
    core::log::line(std::string(kHostLog) +
                    "ICE negotiated, path=" + std::string(core::rawValue(path->pathType)));

    auto connection = ICEPathConnection::create(strand_, agent, std::move(*path));
    // Comes after create() on purpose: if that throws, the guard still closes the agent.
    agentGuard.agent.reset();  // the connection closes it from now on
    auto& clock = *config_.clock;

    // The handshake alternates: client's knock, host's hello, client's message 1, host's answer.
    // Each of the two waits has its own kHandshakeWait, so a silent client holds the slot for a
    // bounded time.
    auto knock = co_await receiveWithin(*connection, clock, kHandshakeWait);
    const auto clientKey = knock ? lan::readKnock(*knock) : std::nullopt;
    if (!clientKey) {
        connection->cancel();
        co_return;
    }
    connection->send(lan::helloDatagram(platform::crypto::x25519::publicKey(staticKey_)));

    auto noise1 = co_await receiveWithin(*connection, clock, kHandshakeWait);
    if (!noise1 || !lan::readNoise1(*noise1)) {
        connection->cancel();
        co_return;
    }

    // Read from the folder again instead of using isPaired's cache, so a pairing added or removed
    // moments ago counts. The decision is made on the key from the knock, not on the sender name
    // the relay gave.
    const auto paired = loadPairedKeys(config_.keyFolder);
    std::optional<std::string> refusal;
    switch (protocol::PeerAuthorization::decide(*clientKey, paired)) {
        case protocol::PeerAuthorization::Decision::noPairedDevices:
            refusal =
                "no paired devices — pair this client on the LAN before connecting over the relay";
            break;
        case protocol::PeerAuthorization::Decision::unpairedKey:
            refusal = "unpaired client key refused";
            break;
        case protocol::PeerAuthorization::Decision::authorized:
            break;
    }
    if (refusal) {
        // The refusal travels over the relay, so the direct connection can be cancelled first.
        connection->cancel();
        reportFailure(signaling, clientFP, *refusal);
        co_return;
    }

    // Accepts message 1 only from the key the client knocked with.
    auto reply = lan::answerNoise1(staticKey_, *clientKey, *noise1, *replayGuard_);
    if (!reply) {
        connection->cancel();
        co_return;
    }
    connection->send(reply->datagram);
    // From here on the exchange is a paired client's session: it never gives way to newcomers.
    if (auto it = exchanges_.find(exchangeID); it != exchanges_.end())
        it->second.authenticated = true;

    auto session =
        UDPSession::create(strand_, config_.clock, connection, drawSessionID(),
                           reply->session.sendKey.raw(), reply->session.receiveKey.raw(), 0);
    // Awaited, so the exchange keeps its slot and its place in the sender's count until the
    // session handler returns.
    co_await onSession(std::move(session), *clientKey, connection->pathType());
}

}  // namespace nimbrel::transport::wan
