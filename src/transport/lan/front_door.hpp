#pragma once
// The session port's front door: what the listener's read loop does with datagrams from
// endpoints that have no flow yet, without a flow, a task or an allocation per datagram. A knock
// gets the hello (the same bytes for everyone) at once and leaves only a fixed-size note behind;
// a flow, and with it the work of the handshake, is made only when Noise message 1 follows a
// knock whose key may open a session, and only while the handshake budget has a place for it.
// Strangers' notes live in a table of their own, so no number of them can push out the note of a
// key that may; and a key's knock from the address that last completed a handshake with it waits
// apart, so no knock with that key from elsewhere (a key is seen in clear) can push it out.
#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "protocol/noise_session.hpp"

namespace nimbrel::transport::lan {

class HandshakeBudget;
class ReturningClients;

struct FrontDoor {
    // "QXG1" + the host's public key, made once.
    core::Bytes hello;
    // Whether a knock's key may open a session (it is paired). Asked in the read loop for every
    // knock and every message 1 of a stranger: cheap, never blocking.
    std::function<bool(const protocol::PublicKey&)> admits;
    // The same asked again for a stranger's message 1, from the newest state (a key paired since
    // its knock goes on). Unset: admits.
    std::function<bool(const protocol::PublicKey&)> admitsAfresh;
    // Noise message 1 followed the knock of a key that may not: the handshake ends here (nothing
    // is sent back). Called in the read loop.
    std::function<void(const protocol::PublicKey&)> refused;
    // While false, knocks are not answered at all. Unset: always open.
    std::shared_ptr<const std::atomic<bool>> open;
    // The clock the knocks' lifetimes run on (required).
    std::shared_ptr<core::Clock> clock;
    // Where handshakes find their places. Unset: HandshakeBudget::processWide().
    std::shared_ptr<HandshakeBudget> budget;
    // The clients that completed a handshake, kept across the listener's restarts. Unset: the
    // listener's own.
    std::shared_ptr<ReturningClients> returning;
};

// The address a handshake counts against: an IPv4 address; an IPv6 address in full when it is
// link-local, loopback or in the /64 of the local address it arrived at (an on-link neighbour
// has its own address, and one host of a LAN must not use up its neighbours' share); otherwise
// its /64 (a remote host may pick any address of its prefix).
struct HandshakeSource {
    std::array<std::uint8_t, 16> bytes{};
    bool prefixOnly = false;
    bool operator==(const HandshakeSource&) const = default;
    std::string toString() const;
};
HandshakeSource handshakeSourceOf(const boost::asio::ip::address& from,
                                  const std::optional<boost::asio::ip::address_v6>& arrivedAt);

// Handshakes queued or running: from the flow made for a Noise message 1 until that handshake
// ends. A fixed number of shared places, of which one source address holds a small share, and
// reserved places, one for each entry of ReturningClients (a remembered client). A message 1
// that finds no place is dropped where it was read, before any flow, task or allocation. Places
// are taken in the listener's read loop and given back from any thread. Fixed storage.
class HandshakeBudget {
  public:
    // Sized for a LAN: handshakes take a fraction of a millisecond each, so a full budget means a
    // flood, and a client whose message 1 was dropped sends it again.
    static constexpr std::size_t kShared = 32;
    static constexpr std::size_t kPerSource = 4;
    static constexpr std::size_t kReserved = 64;

    // Held by a flow while its handshake is queued or running; given back on release or
    // destruction.
    class Place {
      public:
        Place() = default;
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { release(); }
        void release();
        explicit operator bool() const { return state_ != nullptr; }
        bool reserved() const { return reserved_; }

      private:
        friend class HandshakeBudget;
        struct State;
        Place(std::shared_ptr<State> state, std::size_t slot, bool reserved)
            : state_(std::move(state)), slot_(slot), reserved_(reserved) {}
        std::shared_ptr<State> state_;
        std::size_t slot_ = 0;
        bool reserved_ = false;
    };

    HandshakeBudget(std::size_t shared = kShared, std::size_t perSource = kPerSource,
                    std::size_t reserved = kReserved);
    // The budget every session listener of this process draws on.
    static const std::shared_ptr<HandshakeBudget>& processWide();

    // A shared place for a handshake from `source`; empty when all are taken or `source` holds
    // its share.
    Place take(const HandshakeSource& source);
    // Reserved place `index` (below reserved()); empty when it is taken or out of range.
    Place takeReserved(std::size_t index);
    std::size_t inUse() const;
    std::size_t reserved() const { return reserved_; }

  private:
    const std::size_t shared_;
    const std::size_t perSource_;
    const std::size_t reserved_;
    std::shared_ptr<Place::State> state_;
};

// For each paired key that completed a handshake, the address it last completed one from, and
// that address's latest knock with the key, waiting for its message 1. Such a knock waits here
// and not among PairedKnocks, so that knocks with the same key from other addresses (anyone who
// saw it on the wire can send them) cannot push it out; its message 1 has a reserved handshake
// place (the entry's index). Only a completed handshake makes an entry; when all are taken, the
// key that completed one least recently gives way. Fixed storage; any thread.
class ReturningClients {
  public:
    ReturningClients(std::size_t capacity, core::Duration knockLifetime);

    // A handshake with `key` completed from `from`.
    void completed(const protocol::PublicKey& key, const boost::asio::ip::address& from);
    // A knock with `key` from `from`: kept (true) when `from` is the key's address.
    bool knocked(const protocol::PublicKey& key, const boost::asio::ip::udp::endpoint& from,
                 core::TimePoint now);
    struct Knock {
        protocol::PublicKey key{};
        std::size_t index = 0;  // the reserved handshake place of the entry
    };
    // The kept knock of `from`, removing it; nothing when there is none or it lapsed.
    std::optional<Knock> take(const boost::asio::ip::udp::endpoint& from, core::TimePoint now);
    std::size_t size() const;

  private:
    struct Entry {
        protocol::PublicKey key{};
        std::array<std::uint8_t, 16> address{};  // IPv4 as IPv4-mapped IPv6
        boost::asio::ip::udp::endpoint knock;
        core::TimePoint knockedAt{};
        bool hasKnock = false;
        std::uint64_t order = 0;  // 0: free; else rises with each completion
    };
    const core::Duration lifetime_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t next_ = 1;
    std::size_t knocks_ = 0;  // entries holding a knock
};

// Knocks of keys that may open a session, waiting for their message 1: bounded in total and per
// source address; a newcomer pushes out the same address's oldest when that address holds its
// share, else the oldest of all when the table is full. Fixed storage.
class PairedKnocks {
  public:
    PairedKnocks(std::size_t capacity, std::size_t perSource, core::Duration lifetime);

    void add(const boost::asio::ip::udp::endpoint& from, const HandshakeSource& source,
             const protocol::PublicKey& key, core::TimePoint now);
    // The key knocked from `from`, removing the note; nothing when there is none or it lapsed.
    std::optional<protocol::PublicKey> take(const boost::asio::ip::udp::endpoint& from,
                                            core::TimePoint now);
    std::size_t size() const;
    std::size_t pushedOut() const { return pushedOut_; }

  private:
    struct Entry {
        boost::asio::ip::udp::endpoint from;
        HandshakeSource source;
        protocol::PublicKey key{};
        core::TimePoint at{};
        std::uint64_t order = 0;  // 0: free
        std::size_t bucket = 0;   // of `from` in buckets_
    };
    void vacate(Entry& e);
    const std::size_t perSource_;
    const core::Duration lifetime_;
    std::vector<Entry> entries_;
    // Notes per hash bucket of their endpoint: a message 1 from an endpoint with no note (every
    // one of a flood but the few whose knock was answered) is told so without a scan.
    std::vector<std::uint16_t> buckets_;
    std::uint64_t next_ = 1;
    std::size_t used_ = 0;
    std::size_t pushedOut_ = 0;
};

// Strangers' knocks, only so that their message 1 can be refused by name: one slot per hash of
// the endpoint, a newcomer overwrites whatever held its slot. Fixed storage.
class StrangerKnocks {
  public:
    StrangerKnocks(std::size_t slots, core::Duration lifetime);

    void add(const boost::asio::ip::udp::endpoint& from, const protocol::PublicKey& key,
             core::TimePoint now);
    std::optional<protocol::PublicKey> take(const boost::asio::ip::udp::endpoint& from,
                                            core::TimePoint now);

  private:
    struct Slot {
        boost::asio::ip::udp::endpoint from;
        protocol::PublicKey key{};
        core::TimePoint at{};
        bool used = false;
    };
    Slot& slotOf(const boost::asio::ip::udp::endpoint& from);
    const core::Duration lifetime_;
    std::vector<Slot> slots_;
};

}  // namespace nimbrel::transport::lan
