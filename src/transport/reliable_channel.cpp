/*
 * Holds the working parts of a session's channels: loss counting, timeout estimation, the send
 * window, the reorder buffer and the replay filter. A sender seals a packet into nextBuffer(),
 * books it with recordSent(), and keeps the bytes until processAck() removes it; expiredPackets()
 * and fastRetransmit() hand back packets to send again. A receiver takes packets through store(),
 * then drain() releases the run that has no gap and refreshes the fields ackPayload() encodes.
 * There is no locking here, so each object needs a single caller at a time.
 */
#include "transport/reliable_channel.hpp"

#include <algorithm>
#include <cmath>

namespace nimbrel::transport {

// The first number only sets the starting point. A step of zero or of 0x8000 and more is a
// duplicate or a late arrival: it raises received but neither moves lastSeq nor takes back a loss
// counted before.
int LossTracker::record(std::uint16_t seq) {
    received += 1;
    if (!initialized) {
        lastSeq = seq;
        initialized = true;
        return 0;
    }
    // The 16-bit cast makes the distance wrap: after 65534, number 1 gives d = 3, so two numbers
    // (65535 and 0) are counted lost.
    const auto d = static_cast<std::uint16_t>(seq - lastSeq);
    if (d == 0 || d >= 0x8000) return 0;
    if (d > 1) lost += d - 1;
    lastSeq = seq;
    return d - 1;
}

double LossTracker::lossRate() const {
    if (received + lost == 0) return 0;
    return static_cast<double>(lost) / static_cast<double>(received + lost);
}

// A first sample of 0.1 s gives srtt 0.1, rttvar 0.05 and a timeout of 0.3 s. A second of 0.2 s
// gives rttvar 0.0625, srtt 0.1125 and 0.3625 s.
void RTOState::addSample(double r) {
    if (srtt == 0) {
        srtt = r;
        rttvar = r / 2;
    } else {
        // The deviation is measured against the old srtt, so this line must stay ahead of the
        // next.
        rttvar = 0.75 * rttvar + 0.25 * std::fabs(srtt - r);
        srtt = 0.875 * srtt + 0.125 * r;
    }
    restoreFromEstimate();
}

void RTOState::restoreFromEstimate() {
    if (srtt == 0) {
        rto = initialRTO;
        return;
    }
    rto = srtt + std::max(4 * rttvar, 0.001);
    rto = std::min(rto, maxRTO);
    rto = std::max(rto, minRTO);
}

core::Duration secondsToDuration(double seconds) {
    return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(seconds));
}

// ---- sender ----

ReliableChannelSender::ReliableChannelSender() : pool_(capacity * datagramCapacity) {
    // The free list is a stack filled in reverse, so slot 0 is on top and is handed out first.
    for (std::size_t i = 0; i < capacity; ++i)
        freeSlots_[i] = static_cast<std::uint8_t>(capacity - 1 - i);
}

bool ReliableChannelSender::contains(std::uint16_t seq) const {
    for (std::size_t i = 0; i < count_; ++i)
        if (order_[i].seq == seq) return true;
    return false;
}

// Looks at the top free slot without taking it; recordSent() pops that same slot. Nothing may free
// a slot between the two calls, or the record would name a buffer other than the sealed one.
std::span<std::uint8_t> ReliableChannelSender::nextBuffer() {
    return {pool_.data() + std::size_t{freeSlots_[freeCount_ - 1]} * datagramCapacity,
            datagramCapacity};
}

const InFlightPacket& ReliableChannelSender::recordSent(std::size_t length,
                                                        core::TimePoint sentAt) {
    // Needs count_ below capacity. The returned reference points into order_, whose entries shift
    // when an earlier packet is removed.
    InFlightPacket& p = order_[count_++];
    p.seq = nextSeq;
    p.sentAt = sentAt;
    p.retransmitAfter = sentAt + secondsToDuration(rtoState.rto);
    p.retransmitCount = 0;
    p.lastSentAt = sentAt;
    p.length = static_cast<std::uint16_t>(length);
    p.slot = freeSlots_[--freeCount_];
    nextSeq = static_cast<std::uint16_t>(nextSeq + 1);
    return p;
}

std::span<const std::uint8_t> ReliableChannelSender::datagram(const InFlightPacket& p) const {
    return {pool_.data() + std::size_t{p.slot} * datagramCapacity, p.length};
}

// Closes the gap by shifting later entries down, which keeps order_[0] the oldest packet, as
// expiredPackets() and fastRetransmit() rely on.
void ReliableChannelSender::removeAt(std::size_t i) {
    freeSlots_[freeCount_++] = order_[i].slot;
    std::move(order_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              order_.begin() + static_cast<std::ptrdiff_t>(count_),
              order_.begin() + static_cast<std::ptrdiff_t>(i));
    --count_;
}

bool ReliableChannelSender::processAck(std::uint16_t cumAck, std::uint32_t sackBits,
                                       core::TimePoint now) {
    // The same cumulative point again while the peer reports later packets held: a duplicate.
    if (lastCumAck_ == cumAck && sackBits != 0) {
        ++duplicateAcks_;
    } else if (lastCumAck_ != cumAck) {
        duplicateAcks_ = 0;
    }
    // Acknowledgements (10, none), then three of (10, some bits) bring duplicateAcks_ to 3: the
    // first one naming a point does not count.
    lastCumAck_ = cumAck;
    bool advanced = false;
    for (std::size_t i = 0; i < count_;) {
        const InFlightPacket& p = order_[i];
        // Serial comparison: with cumAck 2, packet 65535 gives 3 and is covered, while packet 3
        // gives 65535 and stays.
        if (static_cast<std::uint16_t>(cumAck - p.seq) < 0x8000) {
            // A packet that was resent gives no sample, since the acknowledgement could belong to
            // either transmission. The sample must be taken before removeAt(), which shifts
            // another packet into the place p refers to.
            if (p.retransmitCount == 0)
                rtoState.addSample(std::chrono::duration<double>(now - p.sentAt).count());
            removeAt(i);
            advanced = true;
        } else {
            ++i;
        }
    }
    if (sackBits != 0) {
        const auto base = static_cast<std::uint16_t>(cumAck + 1);
        for (std::size_t i = 0; i < count_;) {
            // Bit 0 stands for cumAck + 1. A number before base wraps to a large offset and fails
            // the range test.
            const auto offset = static_cast<std::uint16_t>(order_[i].seq - base);
            if (offset < 32 && ((sackBits >> offset) & 1u)) {
                removeAt(i);
                advanced = true;
            } else {
                ++i;
            }
        }
    }
    if (!advanced) return false;
    // The peer is hearing us again: a backoff built up while it did not must not keep the
    // packets still missing waiting for up to a minute (RFC 6298, 5.3 and 5.7).
    rtoState.restoreFromEstimate();
    const core::TimePoint restart = now + secondsToDuration(rtoState.rto);
    for (std::size_t i = 0; i < count_; ++i)
        order_[i].retransmitAfter = std::min(order_[i].retransmitAfter, restart);
    return true;
}

ReliableChannelSender::Expired ReliableChannelSender::expiredPackets(core::TimePoint now) {
    Expired out;
    // One loss event per pass, however many packets it finds (doubling per packet would reach
    // the 60 s cap after a handful of losses in one window), and only when the oldest packet is
    // due: the rest may be held by the peer already, beyond what its selective bits report.
    if (count_ > 0 && order_[0].retransmitAfter <= now)
        rtoState.rto = std::min(2 * rtoState.rto, RTOState::maxRTO);
    for (std::size_t i = 0; i < count_; ++i) {
        InFlightPacket& p = order_[i];
        if (p.retransmitAfter > now) continue;
        p.retransmitAfter = now + secondsToDuration(rtoState.rto);
        p.retransmitCount += 1;
        p.lastSentAt = now;
        out.push_back(p);
    }
    return out;
}

// Leaves rto alone, unlike a timeout. While the round-trip limit holds it back, the duplicate
// count is kept, so a later call can still resend.
std::optional<InFlightPacket> ReliableChannelSender::fastRetransmit(core::TimePoint now) {
    if (count_ == 0 || duplicateAcks_ < duplicateAckThreshold) return std::nullopt;
    InFlightPacket& head = order_[0];
    // Once per round trip: the duplicates that follow a resend were mostly on their way before it.
    const double roundTrip = rtoState.srtt > 0 ? rtoState.srtt : RTOState::minRTO;
    if (now - head.lastSentAt < secondsToDuration(roundTrip)) return std::nullopt;
    duplicateAcks_ = 0;
    head.retransmitAfter = now + secondsToDuration(rtoState.rto);
    head.retransmitCount += 1;
    head.lastSentAt = now;
    return head;
}

// Every packet is looked at because a resent head can be due later than the packets behind it.
std::optional<core::TimePoint> ReliableChannelSender::nextDeadline() const {
    std::optional<core::TimePoint> best;
    for (std::size_t i = 0; i < count_; ++i)
        if (!best || order_[i].retransmitAfter < *best) best = order_[i].retransmitAfter;
    return best;
}

// ---- receiver ----

ReliableChannelReceiver::ReliableChannelReceiver() : slots_(window) {}

ReliableChannelReceiver::StoreResult ReliableChannelReceiver::store(std::uint16_t seq,
                                                                    std::uint64_t nonce,
                                                                    core::ByteSpan payload) {
    // With 65534 expected, number 1 is 3 ahead, while 65533 is 65535 ahead and so counts as
    // behind.
    const auto ahead = static_cast<std::uint16_t>(seq - expectedSeq);
    if (ahead >= 0x8000) return StoreResult::behind;
    if (lastDeliveredNonce && nonce <= *lastDeliveredNonce) return StoreResult::replay;
    if (ahead >= window) return StoreResult::beyondWindow;
    // The window divides 65536 evenly and holds fewer numbers than would collide, so a used slot
    // found here has this same sequence number.
    Slot& s = slotFor(seq);
    // A retransmission carries the same nonce; an older nonce for a held sequence number is a
    // replay and must not displace what is held.
    if (s.used && nonce <= s.nonce) return StoreResult::replay;
    if (!s.used) ++buffered_;
    s.used = true;
    s.seq = seq;
    s.nonce = nonce;
    s.payload.assign(payload.begin(), payload.end());
    return StoreResult::stored;
}

bool ReliableChannelReceiver::holds(std::uint16_t seq) const {
    const Slot& s = slotFor(seq);
    return s.used && s.seq == seq;
}

// Delivers until the first gap, which may be at once. With everything up to 10 delivered and 12
// and 13 held, cumAck is 10 and sackBits is binary 110.
std::vector<core::Bytes> ReliableChannelReceiver::drain() {
    sackBits = 0;
    std::vector<core::Bytes> out;
    while (holds(expectedSeq)) {
        Slot& s = slotFor(expectedSeq);
        out.push_back(std::move(s.payload));
        s.payload = {};
        s.used = false;
        --buffered_;
        lastDeliveredNonce = s.nonce;
        cumAck = expectedSeq;
        expectedSeq = static_cast<std::uint16_t>(expectedSeq + 1);
        hasDelivered = true;
    }
    // Before any delivery cumAck is still 0, which would read as an acknowledgement of packet 0.
    if (!hasDelivered) return out;
    if (buffered_ > 0) {
        for (std::uint16_t o = 0; o < 32; ++o) {
            if (holds(static_cast<std::uint16_t>(cumAck + 1 + o))) sackBits |= 1u << o;
        }
    }
    return out;
}

std::array<std::uint8_t, 6> ReliableChannelReceiver::ackPayload() const {
    std::array<std::uint8_t, 6> out;
    core::storeBE16(out.data(), cumAck);
    core::storeBE32(out.data() + 2, sackBits);
    return out;
}

// ---- replay window ----

bool ReplayWindow::accept(std::uint64_t nonce) {
    // Any first nonce is accepted and sets the top of the window.
    if (!any_) {
        any_ = true;
        highest_ = nonce;
        set(nonce);
        return true;
    }
    if (nonce > highest_) {
        const std::uint64_t d = nonce - highest_;
        if (d >= size) {
            bits_.fill(0);
        } else {
            // Skipped nonces share bits with those 4096 lower. Going from 5000 to 5003 clears 5001
            // and 5002, whose bits stood for 905 and 906.
            for (std::uint64_t n = highest_ + 1; n < nonce; ++n) clear(n);
        }
        highest_ = nonce;
        set(nonce);
        return true;
    }
    // With 5000 highest, 905 can still be new, but 904 is too old. The age test comes first
    // because an older nonce shares its bit with a newer one.
    if (highest_ - nonce >= size || test(nonce)) return false;
    set(nonce);
    return true;
}

}  // namespace nimbrel::transport
