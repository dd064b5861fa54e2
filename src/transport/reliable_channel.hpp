#pragma once
// Per-channel delivery state of a UDP session: loss counting on unreliable channels, the send
// side of a reliable channel (in-flight packets, retransmission timeout), the receive side
// (reordering buffer, cumulative and selective acknowledgement) and the anti-replay window.
// Sequence numbers are 16-bit and compared in serial order.
#include <array>
#include <boost/container/static_vector.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/constants.hpp"

namespace nimbrel::transport {

// (b - a) mod 65536 lies in 1..0x7FFF.
constexpr bool seqIsBehind(std::uint16_t a, std::uint16_t b) {
    const auto d = static_cast<std::uint16_t>(b - a);
    return d >= 1 && d <= 0x7FFF;
}

struct LossTracker {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::uint16_t lastSeq = 0;
    bool initialized = false;

    // Counts one datagram; returns how many sequence numbers it newly counted as lost.
    int record(std::uint16_t seq);
    double lossRate() const;
};

struct RTOState {
    static constexpr double initialRTO = 1.0;
    static constexpr double maxRTO = 60.0;
    static constexpr double minRTO = 0.2;

    double srtt = 0;
    double rttvar = 0;
    double rto = initialRTO;

    void addSample(double rttSeconds);
    // The timeout the estimate gives, undoing any backoff (the initial one before any sample).
    void restoreFromEstimate();
};

core::Duration secondsToDuration(double seconds);

struct InFlightPacket {
    std::uint16_t seq = 0;
    core::TimePoint sentAt;
    core::TimePoint retransmitAfter;
    int retransmitCount = 0;
    core::TimePoint lastSentAt;  // the latest transmission, first or repeated
    std::uint16_t length = 0;    // of the sealed datagram
    std::uint8_t slot = 0;       // which buffer holds it
};

// Packets awaiting acknowledgement live in a flat array in send order; their sealed bytes sit
// in a fixed pool of datagram buffers, so sending allocates nothing.
class ReliableChannelSender {
  public:
    static constexpr std::size_t capacity = 64;
    static constexpr std::size_t datagramCapacity =
        static_cast<std::size_t>(core::Nimbrel::maxDatagramSize);
    using Expired = boost::container::static_vector<InFlightPacket, capacity>;

    ReliableChannelSender();

    std::uint16_t nextSeq = 0;
    RTOState rtoState;

    bool isFull() const { return count_ == capacity; }
    std::size_t inFlightCount() const { return count_; }
    std::span<const InFlightPacket> inFlight() const { return {order_.data(), count_}; }
    bool contains(std::uint16_t seq) const;

    // Where the next packet is to be sealed (room for the largest datagram); only when not full.
    std::span<std::uint8_t> nextBuffer();
    // Records the packet sealed into nextBuffer() under nextSeq and advances nextSeq.
    const InFlightPacket& recordSent(std::size_t length, core::TimePoint sentAt);
    // The sealed bytes of an in-flight (or just expired) packet.
    std::span<const std::uint8_t> datagram(const InFlightPacket& p) const;

    // True when the acknowledgement removed anything: the timeout then comes back from the
    // estimate, and no packet left in flight waits longer than that from now.
    bool processAck(std::uint16_t cumAck, std::uint32_t sackBits, core::TimePoint now);
    // Packets due at `now`, in send order, re-armed. The timeout backs off once per pass, and
    // only when the oldest packet in flight is among them: that one timing out is the loss
    // event; later ones (which the 32 selective bits may not reach) time out behind it.
    Expired expiredPackets(core::TimePoint now);
    // After three acknowledgements in a row that name the same cumulative point while the peer
    // holds later packets, the oldest packet is taken as lost: it is returned, re-armed, to be
    // resent at once (at most once per round trip), instead of waiting for its timeout.
    std::optional<InFlightPacket> fastRetransmit(core::TimePoint now);
    static constexpr int duplicateAckThreshold = 3;
    std::optional<core::TimePoint> nextDeadline() const;

  private:
    void removeAt(std::size_t i);

    std::array<InFlightPacket, capacity> order_;
    std::size_t count_ = 0;
    std::optional<std::uint16_t> lastCumAck_;
    int duplicateAcks_ = 0;
    std::array<std::uint8_t, capacity> freeSlots_;
    std::size_t freeCount_ = capacity;
    std::vector<std::uint8_t> pool_;  // capacity x datagramCapacity, allocated once
};

class ReliableChannelReceiver {
  public:
    // How far ahead of the expected sequence number payloads are held.
    static constexpr std::uint16_t window = 1024;

    enum class StoreResult { stored, behind, beyondWindow, replay };

    ReliableChannelReceiver();

    std::uint16_t expectedSeq = 0;
    std::uint16_t cumAck = 0;
    std::uint32_t sackBits = 0;
    bool hasDelivered = false;
    // Nonce of the newest delivered payload: anything not newer was seen before.
    std::optional<std::uint64_t> lastDeliveredNonce;

    StoreResult store(std::uint16_t seq, std::uint64_t nonce, core::ByteSpan payload);
    bool holds(std::uint16_t seq) const;
    std::size_t buffered() const { return buffered_; }

    // Removes and returns what can now be delivered in order; recomputes cumAck and sackBits.
    std::vector<core::Bytes> drain();
    std::array<std::uint8_t, 6> ackPayload() const;

  private:
    struct Slot {
        bool used = false;
        std::uint16_t seq = 0;
        std::uint64_t nonce = 0;
        core::Bytes payload;
    };
    Slot& slotFor(std::uint16_t seq) { return slots_[seq % window]; }
    const Slot& slotFor(std::uint16_t seq) const { return slots_[seq % window]; }

    std::vector<Slot> slots_;
    std::size_t buffered_ = 0;
};

// Drops datagram nonces seen before, or older than the window, on channels without ordering.
class ReplayWindow {
  public:
    static constexpr std::uint64_t size = 4096;
    // True (and remembered) when the nonce is new.
    bool accept(std::uint64_t nonce);

  private:
    bool test(std::uint64_t n) const { return (bits_[(n % size) / 64] >> (n % 64)) & 1; }
    void set(std::uint64_t n) { bits_[(n % size) / 64] |= std::uint64_t{1} << (n % 64); }
    void clear(std::uint64_t n) { bits_[(n % size) / 64] &= ~(std::uint64_t{1} << (n % 64)); }

    bool any_ = false;
    std::uint64_t highest_ = 0;
    std::array<std::uint64_t, size / 64> bits_{};
};

}  // namespace nimbrel::transport
