#include "client/pairing_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/task.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/pairing_exchange.hpp"
#include "transport/lan/pairing_framing.hpp"

namespace nimbrel::transport::lan {

namespace asio = boost::asio;
using asio::ip::tcp;
using Case = PairingClientError::Case;

const char* PairingClientError::what() const noexcept {
    switch (kind) {
        case Case::connectionFailed:
            return "Could not connect to the host's pairing service.";
        case Case::phraseMismatch:
            return "The pairing phrase does not match this host.";
        case Case::authenticationFailed:
            return "Pairing authentication failed.";
        case Case::relayNotConfigured:
            return "No relay is configured.";
        case Case::hostNotFoundOnRelay:
            return "Host is not registered with the relay.";
        case Case::timeout:
            return "Pairing timed out.";
    }
    return "";
}

namespace PairingClient {

namespace {

struct Outcome {
    std::optional<PairedPeer> peer;
    Case error = Case::connectionFailed;
};

// One connection attempt that ends by the deadline at the latest. True when connected.
asio::awaitable<bool> connectOnce(tcp::socket& socket, const tcp::endpoint& endpoint,
                                  core::TimePoint deadline, core::Clock& clock) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    auto attempt = [&]() -> asio::awaitable<bool> {
        boost::system::error_code cec;
        co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, cec));
        co_return !cec;
    };
    auto expiry = [&]() -> asio::awaitable<void> {
        try {
            co_await core::sleepUntil(clock, deadline);
        } catch (const boost::system::system_error&) {
        }
    };
    auto raced = attempt() || expiry();
    auto result = co_await std::move(raced);
    co_return result.index() == 0 && std::get<0>(result);
}

// The exchange on a connected socket; every exit leaves the socket closed.
asio::awaitable<Outcome> runExchange(tcp::socket& socket, std::string phrase,
                                     std::string deviceLabel, protocol::PrivateKey staticKey) {
    Outcome out;
    auto finish = [&] {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    };
    auto offer = co_await PairingFraming::recvFrame(socket);
    if (!offer) {
        finish();
        co_return out;
    }
    protocol::ClientPairingState state(staticKey, phrase, std::move(deviceLabel));
    protocol::ClientPairingState::ProcessOfferResult result;
    try {
        result = state.processOffer(*offer);
    } catch (const protocol::PairingError& e) {
        out.error = e.kind == protocol::PairingError::Case::phraseMismatch
                        ? Case::phraseMismatch
                        : Case::authenticationFailed;
        finish();  // nothing is sent after a failed offer check
        co_return out;
    } catch (const std::exception&) {
        out.error = Case::authenticationFailed;
        finish();
        co_return out;
    }
    if (!co_await PairingFraming::sendFrame(socket, result.responseFrame)) {
        finish();
        co_return out;
    }
    auto confirm = co_await PairingFraming::recvFrame(socket);
    if (!confirm) {
        finish();
        co_return out;
    }
    try {
        state.verifyConfirm(*confirm, result.savedOffer);
    } catch (const std::exception&) {
        out.error = Case::authenticationFailed;  // a decline included
        finish();
        co_return out;
    }
    // The host counts the pairing as done without it: a failed write changes nothing.
    const core::Bytes ack = protocol::ClientPairingState::ackFrame();
    co_await PairingFraming::sendFrame(socket, ack);
    finish();
    out.peer = PairedPeer{result.hostStaticKey, protocol::makeFingerprint(result.hostStaticKey)};
    co_return out;
}

asio::awaitable<PairedPeer> pairOn(std::optional<tcp::endpoint> endpoint, std::string phrase,
                                   std::string deviceLabel, protocol::PrivateKey staticKey,
                                   std::shared_ptr<core::Clock> clock) {
    auto ex = co_await asio::this_coro::executor;
    // Shared with the watchdog, which may wake just as the exchange ends.
    auto socketPtr = std::make_shared<tcp::socket>(ex);
    tcp::socket& socket = *socketPtr;
    const auto deadline = clock->now() + kConnectDeadline;
    // Linux refuses a closed port at once where other stacks keep waiting: try again until the
    // deadline.
    bool connected = false;
    for (;;) {
        if (endpoint) connected = co_await connectOnce(socket, *endpoint, deadline, *clock);
        if (connected || clock->now() >= deadline) break;
        try {
            const auto next = std::min(clock->now() + kConnectRetryInterval, deadline);
            co_await core::sleepUntil(*clock, next);
        } catch (const boost::system::system_error&) {
            break;
        }
    }
    if (!connected) {
        boost::system::error_code ignored;
        socket.close(ignored);
        throw PairingClientError(Case::timeout);
    }
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);

    // The watchdog closes the socket when the exchange overruns; the read or write in progress
    // then fails and the exchange ends with connectionFailed.
    core::Task watchdog =
        core::Task::spawn(ex,
                          [](std::shared_ptr<tcp::socket> s,
                             std::shared_ptr<core::Clock> c) -> asio::awaitable<void> {
                              try {
                                  co_await core::sleepFor(*c, kExchangeLimit);
                              } catch (const boost::system::system_error&) {
                                  co_return;  // the exchange ended first
                              }
                              boost::system::error_code ignored;
                              s->close(ignored);
                          }(socketPtr, clock));
    Outcome out = co_await runExchange(socket, std::move(phrase), std::move(deviceLabel),
                                       std::move(staticKey));
    watchdog.cancel();
    if (!out.peer) throw PairingClientError(out.error);
    co_return std::move(*out.peer);
}

// Runs the attempt on a strand of its own (socket, deadline and watchdog share it) and lets
// nothing but PairingClientError out.
asio::awaitable<PairedPeer> pairOnStrand(std::optional<tcp::endpoint> endpoint, std::string phrase,
                                         std::string deviceLabel, protocol::PrivateKey staticKey,
                                         std::shared_ptr<core::Clock> clock) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto op = asio::co_spawn(strand,
                             pairOn(endpoint, std::move(phrase), std::move(deviceLabel),
                                    std::move(staticKey), std::move(clock)),
                             asio::use_awaitable);
    try {
        co_return co_await std::move(op);
    } catch (const PairingClientError&) {
        throw;
    } catch (const std::exception&) {
        throw PairingClientError(Case::connectionFailed);
    }
}

}  // namespace

asio::awaitable<PairedPeer> pairLAN(tcp::endpoint endpoint, std::string phrase,
                                    std::string deviceLabel, protocol::PrivateKey staticKey,
                                    std::shared_ptr<core::Clock> clock) {
    return pairOnStrand(endpoint, std::move(phrase), std::move(deviceLabel), std::move(staticKey),
                        std::move(clock));
}

asio::awaitable<PairedPeer> pairLAN(DiscoveredPairingHost host, std::string phrase,
                                    std::string deviceLabel, protocol::PrivateKey staticKey,
                                    std::shared_ptr<core::Clock> clock) {
    std::optional<tcp::endpoint> endpoint;
    // Only the resolved address and port count; the advertised name and fingerprint do not.
    if (host.endpoint.address) endpoint = tcp::endpoint(*host.endpoint.address, host.endpoint.port);
    return pairOnStrand(endpoint, std::move(phrase), std::move(deviceLabel), std::move(staticKey),
                        std::move(clock));
}

}  // namespace PairingClient

}  // namespace nimbrel::transport::lan
