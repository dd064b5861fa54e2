#include "hostapp/host_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <malloc.h>

#include "core/error_text.hpp"
#include "core/log.hpp"
#include "hostapp/lan_handshake.hpp"
#include "protocol/binary_coder.hpp"
#include "protocol/control_message.hpp"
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
    sessions_->endAll();
}

bool HostServer::waitForSessions(std::chrono::milliseconds timeout) const {
    return sessions_->waitUntilEmpty(timeout);
}

void HostServer::armPairing(core::Duration window) {
    if (pairingServer_) pairingServer_->arm(window);
}

void HostServer::disarmPairing() {
    if (pairingServer_) pairingServer_->disarm();
}

void HostServer::setAccepting(bool accepting) {
    accepting_->store(accepting);
    if (!accepting) sessions_->endAll();
}

void HostServer::endSessionsOf(const std::string& clientFingerprint) {
    sessions_->endWhere([&](const protocol::PublicKey& key) {
        return makeFingerprint(key) == clientFingerprint;
    });
}

std::optional<std::uint16_t> HostServer::sessionPort() const {
    return advertiser_ ? advertiser_->port() : std::nullopt;
}

std::optional<std::uint16_t> HostServer::pairingPort() const {
    return pairingServer_ ? pairingServer_->port() : std::nullopt;
}

void HostServer::onNewConnection(std::shared_ptr<transport::DatagramConnection> connection) {
    if (!accepting_->load()) {
        connection->cancel();
        return;
    }
    // No admission count here: the session listener bounds the flows still in their handshake
    // (per source address and in total) and pushes out the oldest for a newcomer, which ends that
    // handshake; a silent stranger therefore never holds a place a paired client needs.
    // Each connection, its handshake and its session run on a strand of their own; an error
    // that escapes is logged and the connection (with its flow slot) is given back.
    asio::co_spawn(asio::make_strand(ex_), runClientSession(shared_from_this(), connection),
                   [connection](std::exception_ptr e) {
                       if (!e) return;
                       core::log::line("[HostServer] session ended with an error: " + core::errorText(e));
                       connection->cancel();
                   });
}

asio::awaitable<void> HostServer::runClientSession(
    std::shared_ptr<HostServer> self, std::shared_ptr<transport::DatagramConnection> connection) {
    std::shared_ptr<transport::UDPSession> session;
    protocol::PublicKey clientKey{};
    try {
        HandshakeContext ctx{self->ex_, self->options_.clock, &self->staticKey_,
                             self->options_.keyFolder, self->replayGuard_};
        ctx.admittedKey = &clientKey;
        session = co_await runLANHandshake(connection, ctx);
    } catch (...) {
        connection->cancel();
    }
    if (!session) co_return;

    auto refuse = [&](protocol::DisconnectReason reason) {
        session->start([](protocol::Channel, core::Bytes) {},
                       [](std::optional<transport::TransportError>) {});
        session->send(protocol::BinaryEncoder::encode(
                          protocol::ControlMessage{protocol::ControlMessage::goodbye{reason}}),
                      protocol::Channel::control);
        session->close();
    };
    // Sessions were terminated while this handshake ran: the client gets no session.
    if (!self->accepting_->load()) {
        refuse(protocol::DisconnectReason::userRequested);
        co_return;
    }

    auto registry = self->sessions_;
    const auto slot = registry->admit(clientKey, session);
    if (!slot) {
        core::log::line("[HostServer] refusing session: too many sessions (client " +
                        makeFingerprint(clientKey).substr(0, 12) + ")");
        refuse(protocol::DisconnectReason::protocolError);
        co_return;
    }
    // A termination between the check above and the admission did not see this session.
    if (!self->accepting_->load()) {
        registry->release(*slot);
        refuse(protocol::DisconnectReason::userRequested);
        co_return;
    }
    struct Release {
        std::shared_ptr<SessionRegistry> registry;
        std::uint64_t slot;
        ~Release() {
            registry->release(slot);
            // Many sessions on many threads leave freed memory in per-thread arenas; hand it back.
            // (Under a sanitizer the allocator is the sanitizer's own, and glibc's trim must not
            // touch arenas it never set up.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            ::malloc_trim(0);
#endif
        }
    } release{registry, *slot};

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
