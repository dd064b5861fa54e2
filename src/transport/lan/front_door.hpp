#pragma once
// The session port's front door: what the listener's read loop does with datagrams from
// endpoints that have no flow yet, without a flow, a task or an allocation per datagram. A knock
// gets the hello (the same bytes for everyone) at once and leaves only a fixed-size note behind;
// a flow, and with it the work of the handshake, is made only when Noise message 1 follows a
// knock whose key may open a session. Strangers' notes live in a table of their own, so no
// number of them can push out the note of a key that may.
#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "protocol/noise_session.hpp"

namespace nimbrel::transport::lan {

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
    };
    void vacate(Entry& e);
    const std::size_t perSource_;
    const core::Duration lifetime_;
    std::vector<Entry> entries_;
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
