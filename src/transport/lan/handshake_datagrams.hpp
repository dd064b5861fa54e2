#pragma once
// The host's reading of the handshake datagrams on the session port, free of sockets: knock
// ("QXG0" + client key, 36 bytes), hello ("QXG1" + host key), Noise IK message 1 behind "QXN1"
// and message 2 behind "QXN2". Every datagram is peer input that arrives before the peer is
// authenticated.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "core/bytes.hpp"
#include "protocol/noise_session.hpp"

namespace nimbrel::transport::lan {

inline constexpr std::array<std::uint8_t, 4> kMagicKnock{'Q', 'X', 'G', '0'};
inline constexpr std::array<std::uint8_t, 4> kMagicHello{'Q', 'X', 'G', '1'};
inline constexpr std::array<std::uint8_t, 4> kMagicNoise1{'Q', 'X', 'N', '1'};
inline constexpr std::array<std::uint8_t, 4> kMagicNoise2{'Q', 'X', 'N', '2'};
inline constexpr std::size_t kKnockSize = 36;
// The shortest Noise message 1 a responder reads: ephemeral key, encrypted static key and its
// tag, the payload's tag.
inline constexpr std::size_t kNoise1MinSize = 32 + 48 + 16;

// The client key of a knock; nothing unless the datagram is exactly "QXG0" + 32 bytes.
std::optional<protocol::PublicKey> readKnock(core::ByteSpan datagram);
// Noise message 1 behind "QXN1" (possibly empty); nothing for any other magic.
std::optional<core::ByteSpan> readNoise1(core::ByteSpan datagram);
// "QXG1" + the host's public key: the same for every knock, so it needs no state.
core::Bytes helloDatagram(const protocol::PublicKey& hostKey);

// The ephemeral keys of recently accepted Noise message 1s. A sniffed message 1 replayed would
// otherwise get a reply and a session of its own every time; the client makes a fresh ephemeral
// key for every handshake, so a repeat is never a real client's. With a file, the memory outlives
// the process: a message 1 recorded before a restart is still refused after it. The file holds
// public ephemeral keys only (nothing secret) and stays below twice the capacity. Only a regular
// file is used: with anything else at its path (a FIFO, a device, a link) the memory is kept in
// the process alone, said once in the log.
class Noise1ReplayGuard {
  public:
    static constexpr std::size_t kDefaultCapacity = 4096;
    // The guard's file in the product folder.
    static constexpr const char* kFileName = "RecentHandshakeKeys.bin";

    explicit Noise1ReplayGuard(std::size_t capacity = kDefaultCapacity,
                               std::filesystem::path file = {});

    // Whether the ephemeral key that opens `message1` was accepted before.
    bool seen(core::ByteSpan message1) const;
    // Remembers it (forgetting the oldest beyond capacity); false when it was known already.
    // Call only for messages that authenticated, so strangers cannot flush the memory.
    bool remember(core::ByteSpan message1);
    std::size_t size() const;

  private:
    using Key = std::array<std::uint8_t, 32>;
    void insertLocked(const Key& k);
    void persistLocked(const Key& k);
    // Logs a failure to use the file once per cause; `giveUp` ends the use of the file.
    void fileFailedLocked(int error, bool giveUp);

    const std::size_t capacity_;
    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::set<Key> keys_;
    std::deque<Key> order_;
    std::size_t fileRecords_ = 0;  // records in the file, compacted beyond twice the capacity
    bool persist_ = true;          // false once something other than a regular file was found
    std::set<int> fileErrorsLogged_;
};

struct Noise1Reply {
    core::Bytes datagram;  // "QXN2" + message 2
    protocol::NoiseSession session;
};

// The host's answer to a "QXN1" datagram from a client that knocked with `clientKey` (already
// admitted): nothing when the magic is wrong, message 1 does not authenticate as `clientKey`,
// or its ephemeral key was seen before.
std::optional<Noise1Reply> answerNoise1(const protocol::PrivateKey& hostKey,
                                        const protocol::PublicKey& clientKey,
                                        core::ByteSpan datagram, Noise1ReplayGuard& guard);

}  // namespace nimbrel::transport::lan
