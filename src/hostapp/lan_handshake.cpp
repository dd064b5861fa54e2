#include "hostapp/lan_handshake.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/once.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/keychain_store.hpp"
#include "protocol/noise_handshake.hpp"
#include "protocol/peer_authorization.hpp"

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

bool startsWith(const Bytes& d, const std::array<std::uint8_t, 4>& magic) {
    return d.size() >= 4 && std::equal(magic.begin(), magic.end(), d.begin());
}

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

Bytes framed(const std::array<std::uint8_t, 4>& magic, core::ByteSpan body) {
    Bytes out(magic.begin(), magic.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

asio::awaitable<std::shared_ptr<transport::UDPSession>> runLANHandshake(
    std::shared_ptr<transport::DatagramConnection> connection, HandshakeContext ctx) {
    auto refuse = [&]() -> std::shared_ptr<transport::UDPSession> {
        connection->cancel();
        return nullptr;
    };

    auto knock = co_await recvDatagram(*connection, *ctx.clock);
    if (!knock || !startsWith(*knock, kMagicKnock) || knock->size() != kKnockSize) co_return refuse();
    protocol::PublicKey clientKey{};
    std::copy(knock->begin() + 4, knock->end(), clientKey.begin());

    const protocol::PublicKey hostPublic = platform::crypto::x25519::publicKey(*ctx.staticKey);
    connection->send(framed(kMagicHello, hostPublic));

    auto noise1 = co_await recvDatagram(*connection, *ctx.clock);
    if (!noise1 || !startsWith(*noise1, kMagicNoise1)) co_return refuse();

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

    // Only the key that knocked may authenticate: knowing some paired public key is not enough.
    const std::array<protocol::PublicKey, 1> authorized{clientKey};
    std::optional<protocol::NoiseResponder::Message2Result> reply;
    try {
        protocol::NoiseResponder responder(*ctx.staticKey, authorized);
        const core::ByteSpan message1(noise1->data() + 4, noise1->size() - 4);
        (void)responder.readMessage1(message1);
        if (responder.remoteStaticKey() != clientKey) co_return refuse();
        reply.emplace(responder.writeMessage2());
    } catch (const std::exception&) {
        co_return refuse();
    }
    connection->send(framed(kMagicNoise2, reply->message));
    if (ctx.admittedKey) *ctx.admittedKey = clientKey;

    co_return transport::UDPSession::create(ctx.executor, ctx.clock, connection, drawSessionID(),
                                            reply->session.sendKey.raw(),
                                            reply->session.receiveKey.raw(), 0);
}

}  // namespace nimbrel::hostapp
