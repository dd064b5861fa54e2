#include "transport/lan/handshake_datagrams.hpp"

#include <algorithm>

#include "protocol/noise_handshake.hpp"

namespace nimbrel::transport::lan {

namespace {

bool startsWith(core::ByteSpan d, const std::array<std::uint8_t, 4>& magic) {
    return d.size() >= magic.size() && std::equal(magic.begin(), magic.end(), d.begin());
}

constexpr std::size_t kEphemeralSize = 32;

core::Bytes framed(const std::array<std::uint8_t, 4>& magic, core::ByteSpan body) {
    core::Bytes out(magic.size() + body.size());
    std::copy(magic.begin(), magic.end(), out.begin());
    std::copy(body.begin(), body.end(), out.begin() + magic.size());
    return out;
}

}  // namespace

std::optional<protocol::PublicKey> readKnock(core::ByteSpan datagram) {
    if (datagram.size() != kKnockSize || !startsWith(datagram, kMagicKnock)) return std::nullopt;
    protocol::PublicKey key{};
    std::copy(datagram.begin() + 4, datagram.end(), key.begin());
    return key;
}

std::optional<core::ByteSpan> readNoise1(core::ByteSpan datagram) {
    if (!startsWith(datagram, kMagicNoise1)) return std::nullopt;
    return datagram.subspan(4);
}

core::Bytes helloDatagram(const protocol::PublicKey& hostKey) {
    return framed(kMagicHello, hostKey);
}

Noise1ReplayGuard::Noise1ReplayGuard(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool Noise1ReplayGuard::seen(core::ByteSpan message1) const {
    if (message1.size() < kEphemeralSize) return false;
    Key k{};
    std::copy_n(message1.begin(), kEphemeralSize, k.begin());
    std::lock_guard lock(mutex_);
    return keys_.count(k) != 0;
}

bool Noise1ReplayGuard::remember(core::ByteSpan message1) {
    if (message1.size() < kEphemeralSize) return false;
    Key k{};
    std::copy_n(message1.begin(), kEphemeralSize, k.begin());
    std::lock_guard lock(mutex_);
    if (!keys_.insert(k).second) return false;
    order_.push_back(k);
    while (order_.size() > capacity_) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

std::size_t Noise1ReplayGuard::size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

std::optional<Noise1Reply> answerNoise1(const protocol::PrivateKey& hostKey,
                                        const protocol::PublicKey& clientKey, core::ByteSpan datagram,
                                        Noise1ReplayGuard& guard) {
    const auto message1 = readNoise1(datagram);
    if (!message1 || guard.seen(*message1)) return std::nullopt;
    try {
        // Only the key that knocked may authenticate: knowing some paired public key is not enough.
        const std::array<protocol::PublicKey, 1> authorized{clientKey};
        protocol::NoiseResponder responder(hostKey, authorized);
        (void)responder.readMessage1(*message1);
        if (responder.remoteStaticKey() != clientKey) return std::nullopt;
        // Checked again now that it authenticated: two copies racing in on two flows get one reply.
        if (!guard.remember(*message1)) return std::nullopt;
        auto reply = responder.writeMessage2();
        return Noise1Reply{framed(kMagicNoise2, reply.message), std::move(reply.session)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace nimbrel::transport::lan
