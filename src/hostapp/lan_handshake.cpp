#include "hostapp/lan_handshake.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/once.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/keychain_store.hpp"
#include "protocol/peer_authorization.hpp"
#include "transport/lan/session_listener.hpp"

namespace nimbrel::hostapp {

namespace asio = boost::asio;
using core::Bytes;

std::string makeFingerprint(const protocol::PublicKey& key) {
    return core::toHex(platform::crypto::sha256(key));
}

std::uint32_t drawSessionID() {
    // Rejection sampling keeps the draw uniform below 0xFFFFFFFE.
    for (;;) {
        const std::uint32_t r = platform::crypto::randomU32();
        if (r < 0xFFFFFFFEu) return r + 1;
    }
}

namespace {

// The next datagram, or nothing on an error, an empty datagram or after the time-out.
asio::awaitable<std::optional<Bytes>> recvDatagram(transport::DatagramConnection& connection,
                                                   core::Clock& clock) {
    core::Once<std::optional<Bytes>> once;
    connection.asyncReceive([once](boost::system::error_code ec, core::ByteSpan d) {
        if (ec || d.empty()) once.resolve(std::nullopt);
        else once.resolve(Bytes(d.begin(), d.end()));
    });
    auto timer = clock.makeTimer(co_await asio::this_coro::executor);
    timer->expiresAfter(kHandshakeReceiveTimeout);
    timer->asyncWait([once](boost::system::error_code ec) {
        if (!ec) once.resolve(std::nullopt);
    });
    auto result = co_await once.wait(asio::use_awaitable);
    timer->cancel();
    co_return result;
}

}  // namespace

asio::awaitable<std::shared_ptr<transport::UDPSession>> runLANHandshake(
    std::shared_ptr<transport::DatagramConnection> connection, HandshakeContext ctx) {
    auto refuse = [&]() -> std::shared_ptr<transport::UDPSession> {
        connection->cancel();
        return nullptr;
    };

    auto knock = co_await recvDatagram(*connection, *ctx.clock);
    const auto knockKey = knock ? transport::lan::readKnock(*knock) : std::nullopt;
    if (!knockKey) co_return refuse();
    const protocol::PublicKey clientKey = *knockKey;

    connection->send(transport::lan::helloDatagram(platform::crypto::x25519::publicKey(*ctx.staticKey)));

    auto noise1 = co_await recvDatagram(*connection, *ctx.clock);
    if (!noise1 || !transport::lan::readNoise1(*noise1)) co_return refuse();

    // Read afresh: a client paired a moment ago is admitted on its next knock.
    std::vector<protocol::PublicKey> paired;
    try {
        paired = protocol::KeychainStore::loadAllPeers(ctx.keyFolder);
    } catch (const std::exception&) {
        paired.clear();
    }
    switch (protocol::PeerAuthorization::decide(clientKey, paired)) {
        case protocol::PeerAuthorization::Decision::noPairedDevices:
            core::log::line(
                "[HostServer] refusing session: no paired devices. Pair over _nimbrel-pair._tcp "
                "first.");
            co_return refuse();
        case protocol::PeerAuthorization::Decision::unpairedKey:
            core::log::line("[HostServer] refusing session: unpaired client key " +
                            makeFingerprint(clientKey).substr(0, 12));
            co_return refuse();
        case protocol::PeerAuthorization::Decision::authorized:
            break;
    }

    static const auto processGuard = std::make_shared<transport::lan::Noise1ReplayGuard>();
    auto& guard = ctx.replayGuard ? *ctx.replayGuard : *processGuard;
    auto reply = transport::lan::answerNoise1(*ctx.staticKey, clientKey, *noise1, guard);
    if (!reply) co_return refuse();
    // Established before the reply leaves, so the client's first session datagrams find room.
    if (auto flow = std::dynamic_pointer_cast<transport::lan::SessionFlow>(connection)) flow->establish();
    connection->send(reply->datagram);
    if (ctx.admittedKey) *ctx.admittedKey = clientKey;

    co_return transport::UDPSession::create(ctx.executor, ctx.clock, connection, drawSessionID(),
                                            reply->session.sendKey.raw(),
                                            reply->session.receiveKey.raw(), 0);
}

}  // namespace nimbrel::hostapp
