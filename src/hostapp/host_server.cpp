#include "hostapp/host_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "hostapp/lan_handshake.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/keychain_store.hpp"

namespace nimbrel::hostapp {

namespace asio = boost::asio;

std::shared_ptr<HostServer> HostServer::create(asio::any_io_executor ex,
                                               protocol::PrivateKey staticKey, Options options) {
    return std::shared_ptr<HostServer>(
        new HostServer(std::move(ex), std::move(staticKey), std::move(options)));
}

HostServer::HostServer(asio::any_io_executor ex, protocol::PrivateKey staticKey, Options options)
    : ex_(std::move(ex)),
      staticKey_(std::move(staticKey)),
      fingerprint_(hostapp::makeFingerprint(platform::crypto::x25519::publicKey(staticKey_))),
      options_(std::move(options)) {
    if (options_.keyFolder.empty()) options_.keyFolder = protocol::KeychainStore::productFolder();
}

HostServer::~HostServer() { stop(); }

std::string HostServer::makeFingerprint(const protocol::PublicKey& key) {
    return hostapp::makeFingerprint(key);
}

void HostServer::start(const std::string& machineName,
                       std::vector<hostkit::DisplayDescriptor> allDisplays,
                       OnSessionCount onSessionCount, OnPairingComplete onPairingComplete) {
    sessionCountCallback_ = std::move(onSessionCount);
    allDisplays_ = std::move(allDisplays);
    advertiser_ = std::make_shared<transport::lan::LANAdvertiser>(ex_, fingerprint_, machineName, 1,
                                                                  options_.dnsSd);
    std::weak_ptr<HostServer> weak = weak_from_this();
    advertiser_->start([weak](std::shared_ptr<transport::lan::SessionFlow> flow) {
        if (auto self = weak.lock()) self->onNewConnection(std::move(flow));
        else flow->cancel();
    });
    pairingServer_ = std::make_shared<transport::lan::PairingServer>(
        ex_, staticKey_, fingerprint_, machineName, options_.dnsSd, options_.clock);
    try {
        pairingServer_->start(
            [onPairingComplete](protocol::PublicKey key, std::string label) -> asio::awaitable<void> {
                if (onPairingComplete) onPairingComplete(key, std::move(label));
                co_return;
            });
    } catch (...) {
        // A half-started server would advertise a host that cannot pair.
        advertiser_->stop();
        throw;
    }
}

void HostServer::stop() {
    if (advertiser_) advertiser_->stop();
    if (pairingServer_) pairingServer_->stop();
}

void HostServer::armPairing(core::Duration window) {
    if (pairingServer_) pairingServer_->arm(window);
}

std::optional<std::uint16_t> HostServer::sessionPort() const {
    return advertiser_ ? advertiser_->port() : std::nullopt;
}

std::optional<std::uint16_t> HostServer::pairingPort() const {
    return pairingServer_ ? pairingServer_->port() : std::nullopt;
}

void HostServer::onNewConnection(std::shared_ptr<transport::DatagramConnection> connection) {
    // No admission count here: the session listener bounds the flows still in their handshake
    // (per source address and in total) and pushes out the oldest for a newcomer, which ends that
    // handshake; a silent stranger therefore never holds a place a paired client needs.
    asio::co_spawn(ex_, runClientSession(shared_from_this(), std::move(connection)),
                   asio::detached);
}

asio::awaitable<void> HostServer::runClientSession(
    std::shared_ptr<HostServer> self, std::shared_ptr<transport::DatagramConnection> connection) {
    std::shared_ptr<transport::UDPSession> session;
    try {
        HandshakeContext ctx{self->ex_, self->options_.clock, &self->staticKey_,
                             self->options_.keyFolder, self->replayGuard_};
        session = co_await runLANHandshake(connection, ctx);
    } catch (...) {
        connection->cancel();
    }
    if (!session) co_return;
    auto displays = self->allDisplays_;
    auto onCount = self->sessionCountCallback_;
    if (self->options_.sessionRunner) {
        co_await self->options_.sessionRunner(session, std::move(displays), std::move(onCount));
    } else {
        auto services = self->options_.services;
        // The session holds what it needs; the server may go away meanwhile.
        self.reset();
        co_await runSession(session, std::move(displays), std::move(onCount), std::move(services));
    }
}

}  // namespace nimbrel::hostapp
