#include "transport/lan/pairing_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/pairing_exchange.hpp"
#include "transport/lan/discovered_host.hpp"
#include "transport/lan/pairing_framing.hpp"

namespace nimbrel::transport::lan {

namespace asio = boost::asio;
using asio::ip::tcp;

PairingServer::PairingServer(asio::any_io_executor ex, protocol::PrivateKey staticKey,
                             std::string fingerprint, std::string machineName, ArmedPredicate armed,
                             std::shared_ptr<DnsSd> dnsSd, std::shared_ptr<core::Clock> clock)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      staticKey_(std::move(staticKey)),
      fingerprint_(std::move(fingerprint)),
      machineName_(std::move(machineName)),
      armed_(armed ? std::move(armed) : ArmedPredicate([] { return false; })),
      dnsSd_(std::move(dnsSd)),
      clock_(std::move(clock)) {}

PairingServer::~PairingServer() { stop(); }

void PairingServer::start(CompletionHandler onPairingComplete) {
    auto acceptor = std::make_shared<tcp::acceptor>(strand_);
    boost::system::error_code ec;
    acceptor->open(tcp::v6(), ec);
    if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor->bind(tcp::endpoint(tcp::v6(), 0), ec);
    if (ec) {
        acceptor = std::make_shared<tcp::acceptor>(strand_);
        acceptor->open(tcp::v4());
        acceptor->bind(tcp::endpoint(tcp::v4(), 0));
    }
    acceptor->listen();

    ServiceAdvert advert;
    advert.name = instanceName(machineName_);
    advert.type = kPairingServiceType;
    advert.port = acceptor->local_endpoint().port();
    // The pairing service's own version, independent of the session protocol's.
    advert.txt = TxtRecord{{"fp", fingerprint_}, {"name", machineName_}, {"v", "1"}};

    std::lock_guard lock(mutex_);
    // Starting again replaces the listener: the old one stops accepting and its advert goes.
    acceptTask_.cancel();
    if (acceptor_) {
        asio::post(strand_, [old = acceptor_] {
            boost::system::error_code ignored;
            old->close(ignored);
        });
    }
    publication_.reset();
    acceptor_ = acceptor;
    publication_ = dnsSd_->publish(std::move(advert));
    acceptTask_ = core::Task::spawn(
        strand_, acceptLoop(acceptor, staticKey_, armed_, std::move(onPairingComplete), clock_, active_));
}

void PairingServer::stop() {
    std::lock_guard lock(mutex_);
    acceptTask_.cancel();
    publication_.reset();
    if (acceptor_) {
        asio::post(strand_, [old = acceptor_] {
            boost::system::error_code ignored;
            old->close(ignored);
        });
    }
    acceptor_.reset();
}

std::optional<std::uint16_t> PairingServer::port() const {
    std::lock_guard lock(mutex_);
    if (!acceptor_) return std::nullopt;
    boost::system::error_code ec;
    auto ep = acceptor_->local_endpoint(ec);
    if (ec) return std::nullopt;
    return ep.port();
}

asio::awaitable<void> PairingServer::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                                protocol::PrivateKey staticKey, ArmedPredicate armed,
                                                CompletionHandler onComplete,
                                                std::shared_ptr<core::Clock> clock,
                                                std::shared_ptr<std::atomic<int>> active) {
    for (;;) {
        boost::system::error_code ec;
        // Each connection gets a strand of its own: its exchange runs beside the others.
        tcp::socket socket(asio::make_strand(acceptor->get_executor()));
        co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (ec) continue;
        if (active->fetch_add(1) >= kMaxConcurrentExchanges) {
            active->fetch_sub(1);
            socket.close(ec);
            continue;
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, handleConnection(std::move(socket), staticKey, armed, onComplete, clock),
                       [active](std::exception_ptr) { active->fetch_sub(1); });
    }
}

asio::awaitable<void> PairingServer::handleConnection(tcp::socket socket, protocol::PrivateKey staticKey,
                                                      ArmedPredicate armed, CompletionHandler onComplete,
                                                      std::shared_ptr<core::Clock> clock) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto closeSocket = [&] {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    };

    protocol::HostPairingState state(staticKey);  // a fresh ephemeral key per connection
    if (!co_await PairingFraming::sendFrame(socket, state.offerFrame())) {
        closeSocket();
        co_return;
    }
    // A peer that connects and stays silent does not hold its place for ever.
    auto response = co_await PairingFraming::recvFrameWithTimeout(socket, kResponseTimeout, *clock);
    if (!response) {
        closeSocket();
        co_return;
    }
    std::optional<protocol::HostPairingState::ProcessResult> result;
    try {
        result = state.processResponse(*response);
    } catch (const std::exception&) {
        result.reset();
    }
    // A failed check, and a valid response while pairing is not armed, both get the decline.
    if (!result || !armed()) {
        const core::Bytes decline = protocol::HostPairingState::declineFrame();
        co_await PairingFraming::sendFrame(socket, decline);
        closeSocket();
        co_return;
    }
    if (!co_await PairingFraming::sendFrame(socket, result->confirmFrame)) {
        closeSocket();
        co_return;
    }
    // The acknowledgement only says the client finished; whatever comes (or nothing) will do.
    co_await PairingFraming::recvFrameWithTimeout(socket, kAcknowledgementTimeout, *clock);
    closeSocket();
    if (onComplete) {
        // Built outside the co_await: GCC 12 mishandles temporaries inside one.
        auto report = onComplete(result->clientPublicKey, std::move(result->label));
        co_await std::move(report);
    }
}

}  // namespace nimbrel::transport::lan
