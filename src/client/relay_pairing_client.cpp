#include "client/relay_pairing_client.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/run_on.hpp"
#include "core/task.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/pairing_exchange.hpp"
#include "transport/wan/base64.hpp"
#include "transport/wan/relay_message.hpp"
#include "transport/wan/relay_signaling_client.hpp"

namespace nimbrel::transport::lan::PairingClient {

namespace asio = boost::asio;
using Case = PairingClientError::Case;
using wan::RelayMessage;
using wan::RelaySignalingClient;

namespace {

using Stream = core::AsyncStream<RelayMessage>;

// Ends a step that overruns its limit: closes the relay connection, which ends whatever waits on
// it (connect, the message stream, a send). The step then asks `expired()` why it ended.
// Cancelling a watchdog only ever interrupts its own timer wait.
class Watchdog {
  public:
    Watchdog(asio::any_io_executor ex, std::shared_ptr<core::Clock> clock, core::Duration limit,
             std::shared_ptr<RelaySignalingClient> client)
        : fired_(std::make_shared<std::atomic<bool>>(false)) {
        task_ = core::Task::spawn(
            ex, expire(std::move(clock), limit, std::move(client), fired_),
            [](std::exception_ptr e) {
                if (!e || core::isCancellation(e)) return;
                core::log::warn("[Nimbrel] relay pairing watchdog failed: " + core::errorText(e));
            });
    }
    ~Watchdog() { task_.cancel(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool expired() const { return fired_->load(); }

  private:
    static asio::awaitable<void> expire(std::shared_ptr<core::Clock> clock, core::Duration limit,
                                        std::shared_ptr<RelaySignalingClient> client,
                                        std::shared_ptr<std::atomic<bool>> fired) {
        co_await core::sleepFor(*clock, limit);  // cancelled when the step ends first
        fired->store(true);
        client->close();
    }

    std::shared_ptr<std::atomic<bool>> fired_;
    core::Task task_;
};

enum class LookupReply : std::uint8_t { found, notFound, error, ended };

// The relay answers a lookup only from a party whose registration it has accepted, so the lookup
// goes out once "registered" has come.
asio::awaitable<LookupReply> registerAndLookUp(Stream stream,
                                               std::shared_ptr<RelaySignalingClient> client,
                                               std::string hostFingerprint,
                                               std::shared_ptr<bool> registeredSeen) {
    bool& lookedUp = *registeredSeen;
    for (;;) {
        std::optional<RelayMessage> m;
        try {
            m = co_await stream.next(asio::use_awaitable);
        } catch (const std::exception&) {
            co_return LookupReply::ended;  // cancelled
        }
        if (!m) co_return LookupReply::ended;
        if (m->as<RelayMessage::error>()) co_return LookupReply::error;
        if (!lookedUp) {
            if (m->as<RelayMessage::registered>()) {
                lookedUp = true;
                co_await client->lookup(hostFingerprint);
            }
            continue;
        }
        if (m->as<RelayMessage::found>()) co_return LookupReply::found;
        if (m->as<RelayMessage::notFound>()) co_return LookupReply::notFound;
        // registered, tokenRefreshed, pong, ice: not an answer to the lookup
    }
}

asio::awaitable<std::optional<PairedPeer>> exchangeLoop(
    Stream stream, std::shared_ptr<RelaySignalingClient> client, std::string hostFingerprint,
    const protocol::ClientPairingState& state) {
    std::optional<protocol::ClientPairingState::ProcessOfferResult> saved;
    const std::string pairMid(wan::kSdpMidPair);
    for (;;) {
        std::optional<RelayMessage> m;
        try {
            m = co_await stream.next(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            co_return std::nullopt;  // cancelled
        }
        if (!m) co_return std::nullopt;
        const auto* ice = m->as<RelayMessage::ice>();
        if (!ice || ice->fromKey != hostFingerprint || ice->sdpMid != pairMid) continue;
        const auto frame = wan::base64Decode(ice->candidate);
        if (!frame || frame->empty()) continue;
        const auto type = (*frame)[0];
        if (type == static_cast<std::uint8_t>(protocol::PairingFrameType::offer)) {
            protocol::ClientPairingState::ProcessOfferResult result;
            try {
                result = state.processOffer(*frame);
            } catch (const protocol::PairingError& e) {
                if (e.kind == protocol::PairingError::Case::phraseMismatch)
                    throw PairingClientError(Case::phraseMismatch);
                throw;
            }
            // The relay vouches only for who sent the frame; the key the frame carries must be the
            // host that was asked for, or another party could pair in its name.
            if (protocol::makeFingerprint(result.hostStaticKey) != hostFingerprint)
                throw PairingClientError(Case::authenticationFailed);
            saved = std::move(result);  // a later offer replaces this one and is answered again
            co_await client->sendICE(hostFingerprint, wan::base64Encode(saved->responseFrame),
                                     pairMid);
        } else if (type == static_cast<std::uint8_t>(protocol::PairingFrameType::confirm)) {
            if (!saved) continue;  // a confirm of nothing
            try {
                state.verifyConfirm(*frame, saved->savedOffer);
            } catch (const std::exception&) {
                throw PairingClientError(Case::authenticationFailed);  // a decline included
            }
            co_await client->sendICE(hostFingerprint,
                                     wan::base64Encode(protocol::ClientPairingState::ackFrame()),
                                     pairMid);
            co_return PairedPeer{saved->hostStaticKey,
                                 protocol::makeFingerprint(saved->hostStaticKey)};
        }
    }
}

struct CloseOnExit {
    std::shared_ptr<RelaySignalingClient> client;
    ~CloseOnExit() { client->close(); }
};

asio::awaitable<PairedPeer> pairOnRelay(RelayServiceAddress relay, std::string hostFingerprint,
                                        std::string phrase, std::string deviceLabel,
                                        protocol::PrivateKey staticKey,
                                        std::shared_ptr<core::Clock> clock) {
    if (relay.host.empty()) throw PairingClientError(Case::relayNotConfigured);
    auto ex = co_await asio::this_coro::executor;
    auto client = RelaySignalingClient::create(ex, relay.host, relay.port, clock);
    // close() is synchronous and may be called from anywhere: every exit calls it, a failed
    // connect included (it then stops the connection's own deadline).
    CloseOnExit closer{client};

    {
        Watchdog watchdog(ex, clock, kRelayConnectLimit, client);
        try {
            co_await client->connect();
        } catch (const boost::system::system_error& e) {
            if (watchdog.expired() || e.code() == asio::error::timed_out)
                throw PairingClientError(Case::timeout);
            throw;
        }
        if (watchdog.expired()) throw PairingClientError(Case::timeout);  // up, but just too late
    }

    auto stream = client->messages();
    if (!stream) throw PairingClientError(Case::relayNotConfigured);
    LookupReply reply;
    {
        Watchdog watchdog(ex, clock, kRelayLookupLimit, client);
        co_await client->registerKey(staticKey);
        auto registeredSeen = std::make_shared<bool>(false);
        reply = co_await registerAndLookUp(*stream, client, hostFingerprint, registeredSeen);
        if (watchdog.expired()) {
            // The user sees "timed out"; the log says which of the relay's answers never came.
            core::log::warn(
                "[Nimbrel] relay pairing: no " +
                std::string(*registeredSeen ? "answer to the lookup"
                                            : "\"registered\" (the answer to our registration)") +
                " from the relay within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(kRelayLookupLimit).count()) +
                " s");
            throw PairingClientError(Case::timeout);
        }
    }
    switch (reply) {
        case LookupReply::found:
            break;
        case LookupReply::notFound:
            throw PairingClientError(Case::hostNotFoundOnRelay);
        case LookupReply::error:
        case LookupReply::ended:
            throw PairingClientError(Case::connectionFailed);
    }

    Watchdog watchdog(ex, clock, kRelayExchangeLimit, client);
    co_await client->sendICE(hostFingerprint, std::string(wan::kPairInit),
                             std::string(wan::kSdpMidPair));
    // One state for the whole attempt, so every response uses the same ephemeral key.
    const protocol::ClientPairingState state(staticKey, phrase, std::move(deviceLabel));
    auto peer = co_await exchangeLoop(*stream, client, hostFingerprint, state);
    // The stream ends when the relay connection does, or when the limit closed it.
    if (!peer) throw PairingClientError(Case::timeout);
    co_return std::move(*peer);
}

}  // namespace

asio::awaitable<PairedPeer> pairRelay(RelayServiceAddress relay, std::string hostFingerprint,
                                      std::string phrase, std::string deviceLabel,
                                      protocol::PrivateKey staticKey,
                                      std::shared_ptr<core::Clock> clock) {
    // On a strand of its own: the attempt and its watchdogs share it.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await core::runOn(
        strand, pairOnRelay(std::move(relay), std::move(hostFingerprint), std::move(phrase),
                            std::move(deviceLabel), std::move(staticKey), std::move(clock)));
}

asio::awaitable<PairedPeer> pairRelay(std::string hostFingerprint, std::string phrase,
                                      std::string deviceLabel, protocol::PrivateKey staticKey,
                                      std::shared_ptr<core::Clock> clock) {
    RelayServiceAddress relay{wan::NimbrelRelaySettings::relayHost(),
                              wan::NimbrelRelaySettings::signalingPort};
    return pairRelay(std::move(relay), std::move(hostFingerprint), std::move(phrase),
                     std::move(deviceLabel), std::move(staticKey), std::move(clock));
}

}  // namespace nimbrel::transport::lan::PairingClient
