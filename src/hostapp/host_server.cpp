#include "hostapp/host_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <stdexcept>
#include <thread>

#include "core/error_text.hpp"
#include "core/glibc_malloc.hpp"
#include "core/log.hpp"
#include "hostapp/lan_handshake.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/binary_coder.hpp"
#include "protocol/control_message.hpp"
#include "protocol/fingerprint.hpp"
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
      fingerprint_(makeFingerprint(platform::crypto::x25519::publicKey(staticKey_))),
      options_(std::move(options)) {
    if (!options_.clock) throw std::invalid_argument("HostServer needs a clock");
    if (options_.keyFolder.empty()) options_.keyFolder = protocol::KeychainStore::productFolder();
    replayGuard_ = std::make_shared<transport::lan::Noise1ReplayGuard>(
        transport::lan::Noise1ReplayGuard::kDefaultCapacity,
        options_.keyFolder / transport::lan::Noise1ReplayGuard::kFileName);
    refusals_ = std::make_shared<HandshakeRefusalLog>(options_.clock);
    // The key folder's time stamps are real, so its reads are paced in real time whatever clock
    // the sessions run on.
    pairedKeys_ = std::make_shared<PairedKeyCache>(options_.keyFolder, core::Clock::system());
}

HostServer::~HostServer() {
    stop();
}

std::string HostServer::makeFingerprint(const protocol::PublicKey& key) {
    return protocol::makeFingerprint(key);
}

void HostServer::start(const std::string& machineName,
                       std::vector<hostkit::DisplayDescriptor> allDisplays,
                       OnSessionCount onSessionCount, OnPairingComplete onPairingComplete) {
    sessionCountCallback_ = std::move(onSessionCount);
    allDisplays_ = std::move(allDisplays);
    advertiser_ = std::make_shared<transport::lan::LANAdvertiser>(ex_, fingerprint_, machineName, 1,
                                                                  options_.dnsSd);
    // Knocks are answered in the listener's read loop; only a paired key's message 1 costs a
    // flow and a handshake task, and only while the handshake budget has room.
    advertiser_->setFrontDoor(makeLANFrontDoor(platform::crypto::x25519::publicKey(staticKey_),
                                               pairedKeys_, refusals_, accepting_, options_.clock));
    std::weak_ptr<HostServer> weak = weak_from_this();
    advertiser_->start([weak](std::shared_ptr<transport::lan::SessionFlow> flow) {
        if (auto self = weak.lock())
            self->onNewConnection(std::move(flow));
        else
            flow->cancel();
    });
    pairingServer_ = std::make_shared<transport::lan::PairingServer>(
        ex_, staticKey_, fingerprint_, machineName, options_.dnsSd, options_.clock);
    pairingServer_->setApprover(pairingApprover_);
    try {
        pairingServer_->start([onPairingComplete](protocol::PublicKey key,
                                                  std::string label) -> asio::awaitable<void> {
            if (onPairingComplete) onPairingComplete(key, std::move(label));
            co_return;
        });
    } catch (...) {
        // A half-started server would advertise a host that cannot pair.
        advertiser_->stop();
        throw;
    }

    std::lock_guard lock(wanMutex_);
    // A WAN client admitted by the listener runs its session in a task of its own, like a LAN
    // one, so the listener's exchange (and its per-client attempt count) ends with the handshake.
    wanSessionHandler_ = [weak](std::shared_ptr<transport::UDPSession> session,
                                protocol::PublicKey clientKey, core::PathType path) {
        auto self = weak.lock();
        if (!self) {
            session->close();
            return;
        }
        core::log::line("[HostServer] WAN session from " +
                        makeFingerprint(clientKey).substr(0, 12) + " over a " +
                        std::string(path == core::PathType::relay ? "relayed" : "direct") +
                        " path");
        asio::co_spawn(
            asio::make_strand(self->ex_), runAdmittedSession(self, session, clientKey),
            [session](std::exception_ptr e) {
                if (!e) return;
                core::log::error("[HostServer] session ended with an error: " + core::errorText(e));
                session->close();
            });
    };
    wanPairingHandler_ = std::move(onPairingComplete);
    startWANListenerLocked();
}

void HostServer::reportRelayStatus(std::uint64_t generation,
                                   const transport::wan::RelayRegistrationStatus& status) {
    RelayStatusHandler handler;
    {
        std::lock_guard lock(wanMutex_);
        // A replaced listener's last words (its "disconnected" after a refresh) would otherwise
        // arrive after its successor's first.
        if (generation != wanGeneration_) return;
        handler = wanStatusHandler_;
    }
    if (handler) handler(status);
}

void HostServer::observeRelayStatus(RelayStatusHandler handler) {
    std::lock_guard lock(wanMutex_);
    wanStatusHandler_ = std::move(handler);
}

void HostServer::refreshWANListener() {
    std::lock_guard lock(wanMutex_);
    if (!wanSessionHandler_ || stopped_->load()) return;
    startWANListenerLocked();
}

void HostServer::startWANListenerLocked() {
    if (wanListener_) wanListener_->stop();
    wanListener_.reset();
    wanListenerTask_.detach();  // the stopped listener's start returns on its own
    const std::uint64_t generation = ++wanGeneration_;
    if (!options_.wan) {
        // Reported without the lock: the observer may call back into the server.
        asio::post(ex_, [weak = weak_from_this(), generation] {
            if (auto self = weak.lock())
                self->reportRelayStatus(generation,
                                        transport::wan::RelayRegistrationStatus::notConfigured());
        });
        return;
    }
    auto config = *options_.wan;
    // The phrase derives from the public key every offer carries, so a pairing over the relay
    // needs the user's go-ahead exactly as one on the LAN does, and uses it up.
    config.pairingAllowed = [pairing = std::weak_ptr(pairingServer_)] {
        auto server = pairing.lock();
        return server && server->takeArming();
    };
    config.pairingArmed = [pairing = std::weak_ptr(pairingServer_)] {
        auto server = pairing.lock();
        return server && server->isArmed();
    };
    config.pairingApprover = pairingApprover_;
    // One question slot, one set of limits per source and one log budget for both paths.
    config.pairingGate = pairingServer_->gate();
    if (config.keyFolder.empty()) config.keyFolder = options_.keyFolder;
    config.replayGuard = replayGuard_;
    auto listener =
        transport::wan::WANHostListener::create(ex_, staticKey_, fingerprint_, std::move(config));
    wanListener_ = listener;
    std::erase_if(wanListenersStarted_, [](const auto& w) { return w.expired(); });
    wanListenersStarted_.push_back(listener);

    std::weak_ptr<HostServer> weak = weak_from_this();
    auto onSession = [handler = wanSessionHandler_](std::shared_ptr<transport::UDPSession> session,
                                                    protocol::PublicKey key,
                                                    core::PathType path) -> asio::awaitable<void> {
        handler(std::move(session), key, path);
        co_return;
    };
    auto onPairing = [handler = wanPairingHandler_](protocol::PublicKey key,
                                                    std::string label) -> asio::awaitable<void> {
        if (handler) handler(key, std::move(label));
        co_return;
    };
    auto onStatus = [weak, generation](const transport::wan::RelayRegistrationStatus& status) {
        if (auto self = weak.lock()) self->reportRelayStatus(generation, status);
    };
    wanRunning_->fetch_add(1);
    wanListenerTask_ = core::Task::spawn(
        ex_, listener->start(std::move(onSession), std::move(onPairing), std::move(onStatus)),
        [running = wanRunning_](std::exception_ptr e) {
            running->fetch_sub(1);
            if (e && !core::isCancellation(e))
                core::log::error("[HostServer] the WAN listener failed: " + core::errorText(e));
        });
}

void HostServer::stop() {
    stopped_->store(true);
    if (advertiser_) advertiser_->stop();
    if (pairingServer_) pairingServer_->stop();
    {
        std::lock_guard lock(wanMutex_);
        if (wanListener_) wanListener_->stop();
        wanListener_.reset();
        wanListenerTask_.detach();  // a stopped listener's start returns on its own
        ++wanGeneration_;
    }
    sessions_->endAll();
}

bool HostServer::waitForSessions(std::chrono::milliseconds timeout) const {
    // The calling thread blocks in real time, whatever clock the sessions run on.
    const auto clock = core::Clock::system();
    const auto deadline = clock->now() + timeout;
    // The WAN listener's start loop and exchanges end within a moment of stop; a session they
    // hand over in that moment is refused (stopped_), so wait for them before the sessions.
    auto wanBusy = [this] {
        if (wanRunning_->load() > 0) return true;
        std::lock_guard lock(wanMutex_);
        for (const auto& w : wanListenersStarted_)
            if (auto l = w.lock(); l && l->activeExchanges() > 0) return true;
        return false;
    };
    while (wanBusy()) {
        if (clock->now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->now());
    return sessions_->waitUntilEmpty(std::max(left, std::chrono::milliseconds(0)));
}

void HostServer::armPairing(core::Duration window) {
    if (pairingServer_) pairingServer_->arm(window);
}

void HostServer::setPairingApprover(transport::lan::PairingApprover approver) {
    pairingApprover_ = std::move(approver);
}

void HostServer::disarmPairing() {
    if (pairingServer_) pairingServer_->disarm();
}

void HostServer::setAccepting(bool accepting) {
    accepting_->store(accepting);
    if (!accepting) sessions_->endAll();
}

void HostServer::endSessionsOf(const std::string& clientFingerprint) {
    sessions_->endWhere(
        [&](const protocol::PublicKey& key) { return makeFingerprint(key) == clientFingerprint; });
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
    asio::co_spawn(
        asio::make_strand(ex_), runClientSession(shared_from_this(), connection),
        [connection](std::exception_ptr e) {
            if (!e) return;
            core::log::error("[HostServer] session ended with an error: " + core::errorText(e));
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
        ctx.refusals = self->refusals_;
        ctx.pairedKeys = self->pairedKeys_;
        session = co_await runLANHandshake(connection, ctx);
    } catch (...) {
        connection->cancel();
    }
    if (!session) co_return;
    co_await runAdmittedSession(std::move(self), std::move(session), clientKey);
}

asio::awaitable<void> HostServer::runAdmittedSession(std::shared_ptr<HostServer> self,
                                                     std::shared_ptr<transport::UDPSession> session,
                                                     protocol::PublicKey clientKey) {
    auto refuse = [&](protocol::DisconnectReason reason) {
        session->start([](protocol::Channel, core::Bytes) {},
                       [](std::optional<transport::TransportError>) {});
        session->send(protocol::BinaryEncoder::encode(
                          protocol::ControlMessage{protocol::ControlMessage::goodbye{reason}}),
                      protocol::Channel::control);
        session->close();
    };
    // Sessions were terminated, or the server stopped, while this handshake ran: the client
    // gets no session.
    if (!self->accepting_->load() || self->stopped_->load()) {
        refuse(protocol::DisconnectReason::userRequested);
        co_return;
    }

    auto registry = self->sessions_;
    // A device pushed out to make room hears what a refused one hears.
    const auto admission =
        registry->admit(clientKey, session, protocol::DisconnectReason::protocolError);
    if (!admission) {
        core::log::warn("[HostServer] refusing session: too many sessions (client " +
                        makeFingerprint(clientKey).substr(0, 12) + ")");
        refuse(protocol::DisconnectReason::protocolError);
        co_return;
    }
    if (admission->pushedOut)
        core::log::warn("[HostServer] all sessions taken: ended the newest session of client " +
                        makeFingerprint(*admission->pushedOut).substr(0, 12) +
                        ", which holds the most, for client " +
                        makeFingerprint(clientKey).substr(0, 12) + ", which had none");
    const std::optional<std::uint64_t> slot = admission->slot;
    // A termination or stop between the check above and the admission did not see this session.
    if (!self->accepting_->load() || self->stopped_->load()) {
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
            core::trimMallocArenas();
        }
    } release{registry, *slot};

    auto displays = self->allDisplays_;
    auto onCount = self->sessionCountCallback_;
    if (self->options_.sessionRunner) {
        co_await self->options_.sessionRunner(session, std::move(displays), std::move(onCount));
    } else {
        auto services = self->options_.services;
        services.clientFingerprint = makeFingerprint(clientKey);
        // The session holds what it needs; the server may go away meanwhile.
        self.reset();
        co_await runSession(session, std::move(displays), std::move(onCount), std::move(services));
    }
}

}  // namespace nimbrel::hostapp
