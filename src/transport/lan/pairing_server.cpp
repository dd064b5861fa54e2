#include "transport/lan/pairing_server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/visible_text.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/pairing_exchange.hpp"
#include "transport/lan/pairing_framing.hpp"
#include "transport/lan/service_types.hpp"

namespace nimbrel::transport::lan {

namespace asio = boost::asio;
using asio::ip::tcp;

// Until when the next pairing may complete; one pairing uses it up.
struct PairingServer::Arming {
    mutable std::mutex mutex;
    std::optional<core::TimePoint> until;

    bool armedAt(core::TimePoint now) const {
        std::lock_guard lock(mutex);
        return until && now < *until;
    }
    bool take(core::TimePoint now) {
        std::lock_guard lock(mutex);
        const bool ok = until && now < *until;
        until.reset();
        return ok;
    }
};

namespace {

// Where a connection comes from, the same for IPv4 on the dual-stack socket as for plain IPv4.
std::string sourceOf(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return {};
    return pairingSource(ep.address());
}

}  // namespace

PairingServer::PairingServer(asio::any_io_executor ex, protocol::PrivateKey staticKey,
                             std::string fingerprint, std::string machineName,
                             std::shared_ptr<DnsSd> dnsSd, std::shared_ptr<core::Clock> clock)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      staticKey_(std::move(staticKey)),
      fingerprint_(std::move(fingerprint)),
      machineName_(std::move(machineName)),
      dnsSd_(std::move(dnsSd)),
      clock_(std::move(clock)),
      arming_(std::make_shared<Arming>()),
      gate_(std::make_shared<PairingGate>(clock_)) {}

void PairingServer::arm(core::Duration window) {
    window = std::clamp(window, core::Duration::zero(), kArmingLimit);
    {
        std::lock_guard lock(arming_->mutex);
        arming_->until = clock_->now() + window;
    }
    core::log::line(
        "[PairingServer] pairing open for one device for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window).count()) + " s");
}

void PairingServer::disarm() {
    std::lock_guard lock(arming_->mutex);
    arming_->until.reset();
}

bool PairingServer::isArmed() const {
    return arming_->armedAt(clock_->now());
}

bool PairingServer::takeArming() {
    return arming_->take(clock_->now());
}

std::string PairingServer::printableLabel(const std::string& label) {
    constexpr std::size_t kMax = 64;
    const std::string visible = core::visibleText(label);
    std::string out = visible.substr(0, kMax);
    if (visible.size() > kMax)
        while (!out.empty() && (static_cast<unsigned char>(visible[out.size()]) & 0xC0) == 0x80)
            out.pop_back();
    return out;
}

PairingServer::~PairingServer() {
    stop();
}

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
        strand_, acceptLoop(acceptor, staticKey_, arming_, std::move(onPairingComplete), clock_,
                            active_, waiting_, approver_, gate_));
}

void PairingServer::stop() {
    // Exchanges still waiting for a response end with the service.
    while (waiting_->evictOne()) {
    }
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

asio::awaitable<void> PairingServer::acceptLoop(
    std::shared_ptr<tcp::acceptor> acceptor, protocol::PrivateKey staticKey,
    std::shared_ptr<Arming> arming, CompletionHandler onComplete,
    std::shared_ptr<core::Clock> clock, std::shared_ptr<std::atomic<int>> active,
    std::shared_ptr<WaitingRoom> waiting, PairingApprover approver,
    std::shared_ptr<PairingGate> gate) {
    for (;;) {
        boost::system::error_code ec;
        // Each connection gets a strand of its own: its exchange runs beside the others.
        tcp::socket socket(asio::make_strand(acceptor->get_executor()));
        co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (ec) continue;
        // Too many from one address: closed before the offer, which costs a key agreement.
        if (const std::string source = sourceOf(socket); !gate->admitRequest(source)) {
            gate->log().write(core::log::Level::info, [&] {
                return "[PairingServer] pairing connection from " + source +
                       " closed: too many requests";
            });
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        active->fetch_add(1);
        auto ex = socket.get_executor();
        asio::co_spawn(ex,
                       handleConnection(std::move(socket), staticKey, arming, onComplete, clock,
                                        waiting, approver, gate),
                       [active](std::exception_ptr) { active->fetch_sub(1); });
    }
}

asio::awaitable<void> PairingServer::handleConnection(
    tcp::socket accepted, protocol::PrivateKey staticKey, std::shared_ptr<Arming> arming,
    CompletionHandler onComplete, std::shared_ptr<core::Clock> clock,
    std::shared_ptr<WaitingRoom> waiting, PairingApprover approver,
    std::shared_ptr<PairingGate> gate) {
    // The client's own limit for the exchange runs from about now.
    const core::TimePoint acceptedAt = clock->now();
    // Shared with the eviction, which runs on the socket's strand like this exchange.
    struct Exchange {
        explicit Exchange(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        bool waiting = true;
    };
    auto exchange = std::make_shared<Exchange>(std::move(accepted));
    tcp::socket& socket = exchange->socket;
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto closeSocket = [&] {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    };
    // Pushed out for a newer connection while it still owes its response: its reads end.
    const std::string source = sourceOf(socket);
    auto ticket = waiting->admit(
        source, [weak = std::weak_ptr<Exchange>(exchange), ex = socket.get_executor()] {
            asio::post(ex, [weak] {
                auto e = weak.lock();
                if (!e || !e->waiting) return;
                boost::system::error_code ignored;
                e->socket.cancel(ignored);
            });
        });

    protocol::HostPairingState state(staticKey);  // a fresh ephemeral key per connection
    if (!co_await PairingFraming::sendFrame(socket, state.offerFrame())) {
        closeSocket();
        co_return;
    }
    // A peer that connects and stays silent does not hold its place for ever.
    auto response = co_await PairingFraming::recvFrameWithTimeout(socket, kResponseTimeout, *clock);
    exchange->waiting = false;
    ticket.release();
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
    // From here on the label is shown and stored: nothing in it may act on what shows it.
    if (result) result->label = core::visibleText(result->label);
    // A failed check, a valid response while pairing is not armed, and one the user did not
    // allow all get the decline. An allowed pairing uses the arming up, whatever happens next.
    bool allowed = result && arming->armedAt(clock->now());
    if (allowed && approver) {
        PairingRequest request{nextPairingRequestId(), result->clientPublicKey, result->label,
                               core::PathType::direct, source};
        // Built outside the co_await: GCC 12 mishandles temporaries inside one.
        auto asking = askApproval(approver, std::move(request), *clock, acceptedAt + kApprovalLimit,
                                  "[PairingServer] ", *gate);
        allowed = co_await std::move(asking);
    }
    if (!allowed || !arming->take(clock->now())) {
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
    const std::string fingerprint = protocol::makeFingerprint(result->clientPublicKey);
    gate->log().writeAlways(core::log::Level::info, "[PairingServer] paired device \"" +
                                                        printableLabel(result->label) + "\" " +
                                                        fingerprint.substr(0, 12) + " " +
                                                        pairingPathText(core::PathType::direct));
    if (onComplete) {
        // Built outside the co_await: GCC 12 mishandles temporaries inside one.
        auto report = onComplete(result->clientPublicKey, std::move(result->label));
        co_await std::move(report);
    }
}

}  // namespace nimbrel::transport::lan
