/*
 * Decides which LAN clients get a session and carries an admitted one from its knock to a running
 * UDP session. The front door and the handshake coroutine can share one key cache, so a key is
 * looked up at the knock and again when message 1 arrives. The cache compares the folder's stat
 * data with its last snapshot and reloads the keys when they differ or are too recent to rely on.
 * Refusals go through a log budget when one is given. In the coroutine, pairing is settled before
 * the Noise reply is computed, and the session is made last.
 */
#include "hostapp/lan_handshake.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/peer_authorization.hpp"
#include "transport/handshake_steps.hpp"
#include "transport/lan/session_listener.hpp"

namespace nimbrel::hostapp {

namespace asio = boost::asio;
using core::Bytes;

// ---- refusal log ----

HandshakeRefusalLog::HandshakeRefusalLog(std::shared_ptr<core::Clock> clock)
    : budget_(std::move(clock), "refused") {}

// The text is handed over as a function, so building it is left to the budget.
void HandshakeRefusalLog::noPairedDevices() {
    budget_.write(core::log::Level::warn, [] {
        return std::string(
            "[HostServer] refusing session: no paired devices. Pair over _nimbrel-pair._tcp "
            "first.");
    });
}

// The line carries the first 12 characters of the key's fingerprint, enough to tell clients apart
// in the log.
void HandshakeRefusalLog::unpairedKey(const protocol::PublicKey& clientKey) {
    budget_.write(core::log::Level::warn, [&] {
        return "[HostServer] refusing session: unpaired client key " +
               protocol::makeFingerprint(clientKey).substr(0, 12);
    });
}

// ---- paired keys ----

PairedKeyCache::PairedKeyCache(std::filesystem::path keyFolder, std::shared_ptr<core::Clock> clock)
    : keyFolder_(std::move(keyFolder)),
      peersFolder_(keyFolder_ / "peers"),
      clock_(std::move(clock)) {}

// Answers from memory inside the look interval, otherwise stats the folder and reloads the keys if
// needed. The mutex is taken twice, and not held during the stat, so other callers can still be
// answered from memory while the file system is slow.
PairedKeyCache::Verdict PairedKeyCache::check(const protocol::PublicKey& key, bool afresh) {
    const auto steadyNow = clock_->now();
    {
        // The folder is looked at every few milliseconds at most, however fast knocks come.
        std::lock_guard lock(mutex_);
        const core::Duration interval =
            afresh ? core::Duration(kAfreshInterval) : core::Duration(kLookInterval);
        // With a look at 0 ms, an ordinary check at 3 ms gets the held verdict, while an afresh
        // one looks again because 3 is past its 1 ms. Without a snapshot there is nothing to
        // answer from, so the first call goes on to the folder.
        if (snapshot_ && steadyNow - lookedAt_ < interval) return verdictLocked(key);
        // Set before the stat, so callers arriving meanwhile count this look as done and don't
        // stat as well.
        lookedAt_ = steadyNow;
    }
    struct stat st {};
    Snapshot now;
    // When stat fails, the snapshot stays at its defaults, so a folder that stays missing compares
    // equal from look to look.
    if (::stat(peersFolder_.c_str(), &st) == 0) {
        now.exists = true;
        now.inode = st.st_ino;
        now.mtimeSec = st.st_mtim.tv_sec;
        now.mtimeNsec = st.st_mtim.tv_nsec;
        now.ctimeSec = st.st_ctim.tv_sec;
        now.ctimeNsec = st.st_ctim.tv_nsec;
    }
    std::lock_guard lock(mutex_);
    // An unsettled folder is read again now and then, and on an afresh look (itself paced).
    const core::Duration rereadAfter =
        afresh ? core::Duration(kAfreshInterval) : core::Duration(std::chrono::milliseconds(20));
    // Reloads on the first look, on a changed snapshot, or when an unsettled folder was last read
    // at least 20 ms ago (1 ms for an afresh look).
    if (!snapshot_ || !(*snapshot_ == now) ||
        (unsettled_ && steadyNow - loadedAt_ >= rereadAfter)) {
        keys_ = transport::loadPairedKeys(keyFolder_);
        // This stat was taken before the keys were read. A change between the two shows up as a
        // difference at the next look; a stat taken after the read could hide it.
        snapshot_ = now;
        loadedAt_ = steadyNow;
        // Folder time stamps advance in coarse ticks: a change within a tick of this read would
        // leave them as they are.
        timespec real{};
        ::clock_gettime(CLOCK_REALTIME, &real);
        // Compared in whole seconds of wall time: a folder changed at second 100 is unsettled when
        // read at 101 and settled when read at 102. A stamp in the future gives a negative
        // difference and also counts as unsettled, as does a missing folder.
        unsettled_ =
            !now.exists || real.tv_sec - now.mtimeSec < 2 || real.tv_sec - now.ctimeSec < 2;
    }
    return verdictLocked(key);
}

// The caller must hold mutex_, since keys_ may be replaced by another thread's reload. An empty
// list is tested first, so that it is reported as noPairedDevices and not as an unpaired key.
PairedKeyCache::Verdict PairedKeyCache::verdictLocked(const protocol::PublicKey& key) const {
    if (keys_.empty()) return Verdict::noPairedDevices;
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end() ? Verdict::paired
                                                                     : Verdict::unpaired;
}

transport::lan::FrontDoor makeLANFrontDoor(const protocol::PublicKey& hostKey,
                                           std::shared_ptr<PairedKeyCache> pairedKeys,
                                           std::shared_ptr<HandshakeRefusalLog> refusals,
                                           std::shared_ptr<const std::atomic<bool>> accepting,
                                           std::shared_ptr<core::Clock> clock) {
    transport::lan::FrontDoor door;
    door.hello = transport::lan::helloDatagram(hostKey);
    // The closures hold the cache by shared pointer, so it lives as long as the door that asks it.
    door.admits = [pairedKeys](const protocol::PublicKey& key) {
        return pairedKeys->check(key) == PairedKeyCache::Verdict::paired;
    };
    door.admitsAfresh = [pairedKeys](const protocol::PublicKey& key) {
        return pairedKeys->check(key, true) == PairedKeyCache::Verdict::paired;
    };
    // Asks the cache again only to choose the log line; the refusal itself is already decided.
    door.refused = [pairedKeys, refusals](const protocol::PublicKey& key) {
        if (pairedKeys->check(key) == PairedKeyCache::Verdict::noPairedDevices)
            refusals->noPairedDevices();
        else
            refusals->unpairedKey(key);
    };
    door.open = std::move(accepting);
    door.returning = std::make_shared<transport::lan::ReturningClients>(
        transport::lan::SessionListener::kReturningClients,
        transport::lan::SessionListener::kKnockLifetime);
    door.clock = std::move(clock);
    return door;
}

namespace {

// The next datagram, or nothing on an error, an empty datagram or after the time-out.
asio::awaitable<std::optional<Bytes>> recvDatagram(transport::DatagramConnection& connection,
                                                   core::Clock& clock) {
    auto datagram = co_await transport::receiveWithin(connection, clock, kHandshakeReceiveTimeout);
    // An empty datagram becomes nothing, so callers have a single failure case to test.
    if (datagram && datagram->empty()) datagram.reset();
    co_return datagram;
}

}  // namespace

// The caller must set ctx.clock and ctx.staticKey, which are dereferenced unchecked. A null result
// means refused.
asio::awaitable<std::shared_ptr<transport::UDPSession>> runLANHandshake(
    std::shared_ptr<transport::DatagramConnection> connection, HandshakeContext ctx) {
    // The way out for each refusal below: the peer is sent no reason, its connection is just
    // cancelled.
    auto refuse = [&]() -> std::shared_ptr<transport::UDPSession> {
        connection->cancel();
        return nullptr;
    };

    // Null for a connection that is not a listener's flow; such a connection does its own knock
    // and hello here, and is not marked established later.
    auto flow = std::dynamic_pointer_cast<transport::lan::SessionFlow>(connection);
    protocol::PublicKey clientKey{};
    if (flow && flow->knockKey()) {
        // The listener's front door read the knock and sent the hello.
        clientKey = *flow->knockKey();
    } else {
        auto knock = co_await recvDatagram(*connection, *ctx.clock);
        const auto knockKey = knock ? transport::lan::readKnock(*knock) : std::nullopt;
        if (!knockKey) co_return refuse();
        clientKey = *knockKey;
        connection->send(
            transport::lan::helloDatagram(platform::crypto::x25519::publicKey(*ctx.staticKey)));
    }

    auto noise1 = co_await recvDatagram(*connection, *ctx.clock);
    if (!noise1 || !transport::lan::readNoise1(*noise1)) co_return refuse();

    // From memory where the front door keeps the keys (its look at the folder is at most a few
    // milliseconds old, so a client paired a moment ago is admitted on its next knock); else
    // read afresh.
    auto decision = protocol::PeerAuthorization::Decision::authorized;
    // The decision starts as authorized, so the paired case changes nothing and the other two
    // verdicts must each overwrite it.
    if (ctx.pairedKeys) {
        switch (ctx.pairedKeys->check(clientKey)) {
            case PairedKeyCache::Verdict::noPairedDevices:
                decision = protocol::PeerAuthorization::Decision::noPairedDevices;
                break;
            case PairedKeyCache::Verdict::unpaired:
                decision = protocol::PeerAuthorization::Decision::unpairedKey;
                break;
            case PairedKeyCache::Verdict::paired:
                break;
        }
    } else {
        decision = protocol::PeerAuthorization::decide(clientKey,
                                                       transport::loadPairedKeys(ctx.keyFolder));
    }
    switch (decision) {
        case protocol::PeerAuthorization::Decision::noPairedDevices:
            if (ctx.refusals)
                ctx.refusals->noPairedDevices();
            else
                core::log::warn(
                    "[HostServer] refusing session: no paired devices. Pair over "
                    "_nimbrel-pair._tcp "
                    "first.");
            co_return refuse();
        case protocol::PeerAuthorization::Decision::unpairedKey:
            if (ctx.refusals)
                ctx.refusals->unpairedKey(clientKey);
            else
                core::log::warn("[HostServer] refusing session: unpaired client key " +
                                protocol::makeFingerprint(clientKey).substr(0, 12));
            co_return refuse();
        case protocol::PeerAuthorization::Decision::authorized:
            break;
    }

    // Made once and kept for the life of the process: a guard made per call would have no memory
    // of message 1s from earlier handshakes.
    static const auto processGuard = std::make_shared<transport::lan::Noise1ReplayGuard>();
    auto& guard = ctx.replayGuard ? *ctx.replayGuard : *processGuard;
    auto reply = transport::lan::answerNoise1(*ctx.staticKey, clientKey, *noise1, guard);
    if (!reply) co_return refuse();
    // Established before the reply leaves, so the client's first session datagrams find room.
    if (flow) flow->establish();
    connection->send(reply->datagram);
    // Written only once the reply is made, so a refused handshake leaves the caller's key
    // untouched.
    if (ctx.admittedKey) *ctx.admittedKey = clientKey;

    co_return transport::UDPSession::create(
        ctx.executor, ctx.clock, connection, transport::drawSessionID(),
        reply->session.sendKey.raw(), reply->session.receiveKey.raw(), 0);
}

}  // namespace nimbrel::hostapp
