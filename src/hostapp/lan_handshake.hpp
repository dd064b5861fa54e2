#pragma once
// The LAN handshake on one new connection of the session listener: knock ("QXG0" + client key),
// hello ("QXG1" + host key), admission, Noise IK ("QXN1" / "QXN2"), then a UDP session on the
// same connection.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/log_budget.hpp"
#include "protocol/noise_session.hpp"
#include "transport/datagram_connection.hpp"
#include "transport/lan/front_door.hpp"
#include "transport/lan/handshake_datagrams.hpp"
#include "transport/udp_session.hpp"

namespace nimbrel::hostapp {

inline constexpr auto kMagicKnock = transport::lan::kMagicKnock;
inline constexpr auto kMagicHello = transport::lan::kMagicHello;
inline constexpr auto kMagicNoise1 = transport::lan::kMagicNoise1;
inline constexpr auto kMagicNoise2 = transport::lan::kMagicNoise2;
inline constexpr std::size_t kKnockSize = transport::lan::kKnockSize;

// A silent peer must not hold a flow open: every handshake receive waits at most this long.
inline constexpr auto kHandshakeReceiveTimeout = std::chrono::seconds(10);

// The "refusing session" lines: the first kBurst at once, then one per kInterval, so a stranger's
// flood of handshakes does not flood the log too. A line that follows held-back ones says how
// many there were.
class HandshakeRefusalLog {
  public:
    static constexpr std::size_t kBurst = core::LogBudget::kBurst;
    static constexpr auto kInterval = core::LogBudget::kInterval;
    explicit HandshakeRefusalLog(std::shared_ptr<core::Clock> clock);

    void noPairedDevices();
    void unpairedKey(const protocol::PublicKey& clientKey);
    // Refusals not written so far, in all.
    std::uint64_t heldBack() const { return budget_.heldBack(); }

  private:
    core::LogBudget budget_;
};

// The paired clients' keys as the key folder holds them, read again only when the folder
// changed: asked for every knock, so a knock costs a lookup, a stat every few milliseconds at
// most, and no directory read.
class PairedKeyCache {
  public:
    enum class Verdict { paired, unpaired, noPairedDevices };
    static constexpr auto kLookInterval = std::chrono::milliseconds(5);
    // A look asked for afresh (a stranger's message 1: paired since its knock?) comes at most
    // this often, so a flood of them costs no file-system call each.
    static constexpr auto kAfreshInterval = std::chrono::milliseconds(1);
    // `clock` measures the intervals between looks; they pace reads of a folder whose time
    // stamps are the file system's, so it should run in real time.
    PairedKeyCache(std::filesystem::path keyFolder, std::shared_ptr<core::Clock> clock);
    // `afresh`: look at the folder now unless it was looked at within kAfreshInterval.
    Verdict check(const protocol::PublicKey& key, bool afresh = false);

  private:
    struct Snapshot {
        bool exists = false;
        std::uint64_t inode = 0;
        std::int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
        bool operator==(const Snapshot&) const = default;
    };
    const std::filesystem::path keyFolder_;
    const std::filesystem::path peersFolder_;
    const std::shared_ptr<core::Clock> clock_;
    std::mutex mutex_;
    std::optional<Snapshot> snapshot_;
    std::vector<protocol::PublicKey> keys_;
    // The folder changed so recently that a further change could carry the same time stamp:
    // read again now and then until it has been still for a while.
    bool unsettled_ = true;
    core::TimePoint loadedAt_{};
    core::TimePoint lookedAt_{};

    Verdict verdictLocked(const protocol::PublicKey& key) const;
};

// The session listener's front door for this host: the hello made once, knocks of paired keys
// let through to a handshake, strangers' message 1s refused with a (rate-limited) log line.
// While `accepting` is false, knocks go unanswered.
transport::lan::FrontDoor makeLANFrontDoor(const protocol::PublicKey& hostKey,
                                           std::shared_ptr<PairedKeyCache> pairedKeys,
                                           std::shared_ptr<HandshakeRefusalLog> refusals,
                                           std::shared_ptr<const std::atomic<bool>> accepting,
                                           std::shared_ptr<core::Clock> clock);

struct HandshakeContext {
    boost::asio::any_io_executor executor;
    std::shared_ptr<core::Clock> clock;
    const protocol::PrivateKey* staticKey = nullptr;
    std::filesystem::path keyFolder;  // where the paired clients' keys are read from
    // Noise message 1s accepted before, shared by every handshake of the server; none: the
    // process-wide memory.
    std::shared_ptr<transport::lan::Noise1ReplayGuard> replayGuard;
    protocol::PublicKey* admittedKey = nullptr;  // receives the client's key on success
    // Where refusals are logged; none: every refusal gets its line.
    std::shared_ptr<HandshakeRefusalLog> refusals;
    // The same keys as the front door holds them in memory; none: read from the folder for each
    // handshake.
    std::shared_ptr<PairedKeyCache> pairedKeys;
};

// Runs the handshake; the started-nowhere session on success, nothing after a refusal (the
// connection is then cancelled). The hello goes out as soon as a valid knock is read; a flow
// whose knock the listener's front door answered starts at Noise message 1. A flow of
// the session listener is marked established once the session is made, so that newcomers can
// no longer push it out.
boost::asio::awaitable<std::shared_ptr<transport::UDPSession>> runLANHandshake(
    std::shared_ptr<transport::DatagramConnection> connection, HandshakeContext ctx);

}  // namespace nimbrel::hostapp
