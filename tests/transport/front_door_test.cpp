// The host's front door free of sockets: the waiting room that bounds strangers' state, and the
// reading of knock and Noise message 1 with its replay memory.
#include <gtest/gtest.h>

#include <vector>

#include "platform/crypto/crypto.hpp"
#include "protocol/noise_handshake.hpp"
#include "transport/lan/handshake_datagrams.hpp"
#include "transport/lan/waiting_room.hpp"

using namespace nimbrel;
using namespace nimbrel::transport::lan;
using core::Bytes;
namespace crypto = nimbrel::platform::crypto;

namespace {

struct Room {
    WaitingRoom room;
    std::vector<std::string> evicted;
    std::vector<WaitingRoom::Ticket> tickets;

    Room(std::size_t capacity, std::size_t perSource) : room(capacity, perSource) {}
    void admit(const std::string& source, const std::string& name) {
        tickets.push_back(room.admit(source, [this, name] { evicted.push_back(name); }));
    }
};

Bytes framed(const std::array<std::uint8_t, 4>& magic, core::ByteSpan body) {
    Bytes out(magic.begin(), magic.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

TEST(WaitingRoom, NewcomersPushOutTheOldestOfTheBusiestAddress) {
    Room r(4, 2);
    r.admit("a", "a1");
    r.admit("a", "a2");
    r.admit("a", "a3");  // a holds its share: its own oldest leaves
    EXPECT_EQ(r.evicted, (std::vector<std::string>{"a1"}));
    r.admit("b", "b1");
    r.admit("c", "c1");  // full (a2 a3 b1 c1)
    EXPECT_EQ(r.room.size(), 4u);
    r.admit("d", "d1");  // full: the busiest address (a) gives up its oldest
    EXPECT_EQ(r.evicted, (std::vector<std::string>{"a1", "a2"}));
    r.admit("e", "e1");  // every address holds one now: the oldest overall leaves
    EXPECT_EQ(r.evicted, (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(r.room.size(), 4u);
    EXPECT_EQ(r.room.waitingFrom("a"), 0u);

    // A waiter that moved on frees its place and can no longer be pushed out.
    r.tickets[3].release();  // b1
    r.admit("f", "f1");
    EXPECT_EQ(r.evicted.size(), 3u) << "there was room";
    EXPECT_TRUE(r.room.evictOne());
    EXPECT_EQ(r.evicted.back(), "c1");
    r.tickets.clear();
    EXPECT_EQ(r.room.size(), 0u);
    EXPECT_FALSE(r.room.evictOne());
}

TEST(WaitingRoom, EvictionRunsOutsideTheLock) {
    // The eviction of a flow cancels it, and cancelling gives its ticket back: that re-enters.
    WaitingRoom room(1, 1);
    WaitingRoom::Ticket first;
    first = room.admit("a", [&] { first.release(); });
    auto second = room.admit("b", [] {});
    EXPECT_FALSE(first);
    EXPECT_EQ(room.size(), 1u);
}

TEST(HandshakeDatagrams, OnlyAnExact36ByteKnockIsOne) {
    const auto key = crypto::x25519::publicKey(crypto::x25519::generatePrivateKey());
    const Bytes good = framed(kMagicKnock, key);
    Bytes wrongMagic = good;
    wrongMagic[3] = '1';
    Bytes longer = good;
    longer.push_back(0);
    const struct {
        Bytes datagram;
        bool knock;
    } cases[] = {{good, true},        {Bytes(good.begin(), good.end() - 1), false},
                 {longer, false},     {wrongMagic, false},
                 {Bytes{'Q'}, false}, {Bytes{}, false}};
    for (const auto& c : cases) {
        auto k = readKnock(c.datagram);
        EXPECT_EQ(k.has_value(), c.knock) << c.datagram.size();
        if (k) {
            EXPECT_EQ(*k, key);
        }
    }
    EXPECT_TRUE(readNoise1(Bytes(kMagicNoise1.begin(), kMagicNoise1.end())));
    EXPECT_FALSE(readNoise1(good));
    EXPECT_EQ(helloDatagram(key), framed(kMagicHello, key));
}

TEST(HandshakeDatagrams, AnAcceptedMessage1IsAnsweredOnce) {
    const auto hostKey = crypto::x25519::generatePrivateKey();
    const auto clientKey = crypto::x25519::generatePrivateKey();
    const auto clientPub = crypto::x25519::publicKey(clientKey);
    Noise1ReplayGuard guard(2);

    protocol::NoiseInitiator initiator(clientKey, crypto::x25519::publicKey(hostKey));
    const Bytes noise1 = framed(kMagicNoise1, initiator.writeMessage1());
    auto reply = answerNoise1(hostKey, clientPub, noise1, guard);
    ASSERT_TRUE(reply);
    auto client = initiator.readMessage2(core::ByteSpan(reply->datagram).subspan(4));
    EXPECT_EQ(client.session.sendKey.raw(), reply->session.receiveKey.raw());
    EXPECT_FALSE(answerNoise1(hostKey, clientPub, noise1, guard)) << "the replayed copy";

    // Messages that do not authenticate are not remembered, so strangers cannot flush the memory.
    Bytes forged = noise1;
    forged[4] ^= 1;
    forged.back() ^= 1;
    for (int i = 0; i < 5; ++i) {
        forged[5] = static_cast<std::uint8_t>(i);
        EXPECT_FALSE(answerNoise1(hostKey, clientPub, forged, guard));
    }
    EXPECT_EQ(guard.size(), 1u);
    EXPECT_FALSE(answerNoise1(hostKey, clientPub, noise1, guard));

    // Another key's valid message is refused for the key that knocked.
    const auto other = crypto::x25519::generatePrivateKey();
    protocol::NoiseInitiator stranger(other, crypto::x25519::publicKey(hostKey));
    EXPECT_FALSE(answerNoise1(hostKey, clientPub, framed(kMagicNoise1, stranger.writeMessage1()), guard));

    // Beyond its capacity the memory forgets the oldest.
    for (int i = 0; i < 2; ++i) {
        protocol::NoiseInitiator next(clientKey, crypto::x25519::publicKey(hostKey));
        EXPECT_TRUE(answerNoise1(hostKey, clientPub, framed(kMagicNoise1, next.writeMessage1()), guard));
    }
    EXPECT_EQ(guard.size(), 2u);
    EXPECT_FALSE(guard.seen(core::ByteSpan(noise1).subspan(4)));
}
