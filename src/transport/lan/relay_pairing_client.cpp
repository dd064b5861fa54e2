#include "transport/lan/relay_pairing_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <variant>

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

// Sleeps `limit`, then closes the relay connection so that whatever waits on it ends too. Never
// throws: its cancellation (the other side of the race won) simply ends it.
asio::awaitable<void> expireAndClose(std::shared_ptr<core::Clock> clock, core::Duration limit,
                                     std::shared_ptr<RelaySignalingClient> client) {
    try {
        co_await core::sleepFor(*clock, limit);
    } catch (const std::exception&) {
        co_return;
    }
    client->close();
}

// connect(), with its failure as a value so that the race below sees it complete.
asio::awaitable<std::exception_ptr> connectCaught(std::shared_ptr<RelaySignalingClient> client) {
    try {
        co_await client->connect();
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

enum class LookupReply : std::uint8_t { found, notFound, error, ended };

// The relay answers a lookup only from a party whose registration it has accepted, so the lookup
// goes out once "registered" has come.
asio::awaitable<LookupReply> registerAndLookUp(Stream stream,
                                               std::shared_ptr<RelaySignalingClient> client,
                                               std::string hostFingerprint) {
    bool lookedUp = false;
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

struct ExchangeEnd {
    std::optional<PairedPeer> peer;  // none: the stream ended
    std::exception_ptr error;
};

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
            if (fingerprintOf(result.hostStaticKey) != hostFingerprint)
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
            co_return PairedPeer{saved->hostStaticKey, fingerprintOf(saved->hostStaticKey)};
        }
    }
}

// The exchange with every failure as a value, so that no error is lost in the race.
asio::awaitable<ExchangeEnd> exchangeCaught(
    Stream stream, std::shared_ptr<RelaySignalingClient> client, std::string hostFingerprint,
    std::shared_ptr<const protocol::ClientPairingState> state) {
    ExchangeEnd end;
    try {
        end.peer = co_await exchangeLoop(std::move(stream), std::move(client),
                                         std::move(hostFingerprint), *state);
    } catch (...) {
        end.error = std::current_exception();
    }
    co_return end;
}

struct CloseOnExit {
    std::shared_ptr<RelaySignalingClient> client;
    ~CloseOnExit() { client->close(); }
};

asio::awaitable<PairedPeer> pairOnRelay(RelayServiceAddress relay, std::string hostFingerprint,
                                        std::string phrase, std::string deviceLabel,
                                        protocol::PrivateKey staticKey,
                                        std::shared_ptr<core::Clock> clock) {
    using namespace asio::experimental::awaitable_operators;
    if (relay.host.empty()) throw PairingClientError(Case::relayNotConfigured);
    auto ex = co_await asio::this_coro::executor;
    auto client = RelaySignalingClient::create(ex, relay.host, relay.port, clock);
    // close() is synchronous and may be called from anywhere: every exit calls it, a failed
    // connect included (it then stops the connection's own deadline).
    CloseOnExit closer{client};

    auto connected =
        co_await (connectCaught(client) || expireAndClose(clock, kRelayConnectLimit, client));
    if (connected.index() == 1) throw PairingClientError(Case::timeout);
    if (auto error = std::get<0>(connected)) {
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::timed_out) throw PairingClientError(Case::timeout);
            throw;
        }
    }

    auto stream = client->messages();
    if (!stream) throw PairingClientError(Case::relayNotConfigured);
    co_await client->registerKey(staticKey);

    auto reply = co_await (registerAndLookUp(*stream, client, hostFingerprint) ||
                           expireAndClose(clock, kRelayLookupLimit, client));
    if (reply.index() == 1) throw PairingClientError(Case::timeout);
    switch (std::get<0>(reply)) {
        case LookupReply::found:
            break;
        case LookupReply::notFound:
            throw PairingClientError(Case::hostNotFoundOnRelay);
        case LookupReply::error:
        case LookupReply::ended:
            throw PairingClientError(Case::connectionFailed);
    }

    co_await client->sendICE(hostFingerprint, std::string(wan::kPairInit),
                             std::string(wan::kSdpMidPair));
    // One state for the whole attempt, so every response uses the same ephemeral key.
    auto state = std::make_shared<const protocol::ClientPairingState>(staticKey, phrase,
                                                                      std::move(deviceLabel));

    auto raced = co_await (exchangeCaught(*stream, client, hostFingerprint, state) ||
                           expireAndClose(clock, kRelayExchangeLimit, client));
    if (raced.index() == 1) throw PairingClientError(Case::timeout);
    auto end = std::get<0>(std::move(raced));
    if (end.error) std::rethrow_exception(end.error);
    if (!end.peer) throw PairingClientError(Case::timeout);  // the relay connection ended
    co_return std::move(*end.peer);
}

}  // namespace

asio::awaitable<PairedPeer> pairRelay(RelayServiceAddress relay, std::string hostFingerprint,
                                      std::string phrase, std::string deviceLabel,
                                      protocol::PrivateKey staticKey,
                                      std::shared_ptr<core::Clock> clock) {
    // On a strand of its own: the race's two sides and the relay client's completions share it.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand,
        pairOnRelay(std::move(relay), std::move(hostFingerprint), std::move(phrase),
                    std::move(deviceLabel), std::move(staticKey), std::move(clock)),
        asio::use_awaitable);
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
