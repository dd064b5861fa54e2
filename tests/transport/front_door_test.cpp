// The host's front door free of sockets: the waiting room and the knock tables that bound
// strangers' state, the address a handshake counts against, and the reading of knock and Noise
// message 1 with its replay memory (kept across restarts in a file).
#include "transport/lan/front_door.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "protocol/noise_handshake.hpp"
#include "support/temp_dir.hpp"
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
    EXPECT_FALSE(
        answerNoise1(hostKey, clientPub, framed(kMagicNoise1, stranger.writeMessage1()), guard));

    // Beyond its capacity the memory forgets the oldest.
    for (int i = 0; i < 2; ++i) {
        protocol::NoiseInitiator next(clientKey, crypto::x25519::publicKey(hostKey));
        EXPECT_TRUE(
            answerNoise1(hostKey, clientPub, framed(kMagicNoise1, next.writeMessage1()), guard));
    }
    EXPECT_EQ(guard.size(), 2u);
    EXPECT_FALSE(guard.seen(core::ByteSpan(noise1).subspan(4)));
}

TEST(HandshakeSource, IPv6NeighboursCountOneByOneRemoteHostsByPrefix) {
    namespace ip = boost::asio::ip;
    const auto lanAddress = ip::make_address_v6("2001:db8:1:2::10");
    const struct {
        const char* from;
        std::optional<ip::address_v6> arrivedAt;
        bool prefixOnly;
    } cases[] = {
        {"192.168.1.7", std::nullopt, false},
        {"::ffff:192.168.1.7", std::nullopt, false},
        {"fe80::1234:5678", lanAddress, false},
        {"fe80::1234:5678", std::nullopt, false},
        {"::1", std::nullopt, false},
        {"2001:db8:1:2::99", lanAddress, false},   // on the link the datagram came in on
        {"2001:db8:1:3::99", lanAddress, true},    // another /64: remote
        {"2001:db8:1:2::99", std::nullopt, true},  // arrival unknown: counted by prefix
    };
    for (const auto& c : cases) {
        const auto s = handshakeSourceOf(ip::make_address(c.from), c.arrivedAt);
        EXPECT_EQ(s.prefixOnly, c.prefixOnly) << c.from;
    }
    EXPECT_EQ(handshakeSourceOf(ip::make_address("192.168.1.7"), std::nullopt),
              handshakeSourceOf(ip::make_address("::ffff:192.168.1.7"), std::nullopt));
    // Two neighbours on one LAN are two sources; two addresses of one remote /64 are one.
    EXPECT_NE(handshakeSourceOf(ip::make_address("fe80::1"), lanAddress),
              handshakeSourceOf(ip::make_address("fe80::2"), lanAddress));
    EXPECT_NE(handshakeSourceOf(ip::make_address("2001:db8:1:2::1"), lanAddress),
              handshakeSourceOf(ip::make_address("2001:db8:1:2::2"), lanAddress));
    EXPECT_EQ(handshakeSourceOf(ip::make_address("2001:db8:9:9::1"), lanAddress),
              handshakeSourceOf(ip::make_address("2001:db8:9:9::2"), lanAddress));
}

TEST(PairedKnocks, BoundedPerAddressAndInTotalOldestFirstOut) {
    using boost::asio::ip::udp;
    using namespace std::chrono_literals;
    const auto t0 = nimbrel::core::Clock::system()->now();
    PairedKnocks knocks(4, 2, 10s);
    auto ep = [](const char* a, unsigned short port) {
        return udp::endpoint(boost::asio::ip::make_address(a), port);
    };
    auto src = [](const char* a) {
        return handshakeSourceOf(boost::asio::ip::make_address(a), std::nullopt);
    };
    protocol::PublicKey k1{}, k2{}, k3{};
    k1[0] = 1;
    k2[0] = 2;
    k3[0] = 3;

    knocks.add(ep("10.0.0.1", 1), src("10.0.0.1"), k1, t0);
    knocks.add(ep("10.0.0.1", 2), src("10.0.0.1"), k2, t0 + 1ms);
    knocks.add(ep("10.0.0.1", 3), src("10.0.0.1"), k3, t0 + 2ms);  // its share is 2: port 1 leaves
    EXPECT_EQ(knocks.size(), 2u);
    EXPECT_FALSE(knocks.take(ep("10.0.0.1", 1), t0 + 3ms));
    knocks.add(ep("10.0.0.2", 1), src("10.0.0.2"), k1, t0 + 4ms);
    knocks.add(ep("10.0.0.3", 1), src("10.0.0.3"), k1, t0 + 5ms);  // full now
    knocks.add(ep("10.0.0.4", 1), src("10.0.0.4"), k1, t0 + 6ms);  // the oldest of all leaves
    EXPECT_EQ(knocks.size(), 4u);
    EXPECT_FALSE(knocks.take(ep("10.0.0.1", 2), t0 + 7ms));
    EXPECT_EQ(knocks.take(ep("10.0.0.1", 3), t0 + 7ms), k3);
    EXPECT_FALSE(knocks.take(ep("10.0.0.1", 3), t0 + 7ms)) << "taken once";
    // A knock again from the same endpoint replaces its note instead of taking another place.
    knocks.add(ep("10.0.0.2", 1), src("10.0.0.2"), k2, t0 + 8ms);
    EXPECT_EQ(knocks.size(), 3u);
    EXPECT_EQ(knocks.take(ep("10.0.0.2", 1), t0 + 9ms), k2);
    // Notes lapse.
    EXPECT_FALSE(knocks.take(ep("10.0.0.3", 1), t0 + 11s));
}

TEST(HandshakeBudget, SharedPlacesAreBoundedInTotalAndPerAddressReservedOnesApart) {
    auto src = [](const char* a) {
        return handshakeSourceOf(boost::asio::ip::make_address(a), std::nullopt);
    };
    HandshakeBudget budget(4, 2, 2);
    std::vector<HandshakeBudget::Place> held;
    held.push_back(budget.take(src("10.0.0.1")));
    held.push_back(budget.take(src("10.0.0.1")));
    EXPECT_FALSE(budget.take(src("10.0.0.1"))) << "the address holds its share";
    held.push_back(budget.take(src("10.0.0.2")));
    held.push_back(budget.take(src("10.0.0.3")));
    for (const auto& p : held) EXPECT_TRUE(p);
    EXPECT_FALSE(budget.take(src("10.0.0.4"))) << "every shared place is taken";
    EXPECT_EQ(budget.inUse(), 4u);

    // Reserved places are not the shared ones, and each is held once.
    auto r0 = budget.takeReserved(0);
    ASSERT_TRUE(r0);
    EXPECT_TRUE(r0.reserved());
    EXPECT_FALSE(budget.takeReserved(0));
    EXPECT_TRUE(budget.takeReserved(1));  // a temporary: given back at once
    EXPECT_FALSE(budget.takeReserved(2)) << "out of range";

    // Places come back when released, moved-from holders give back nothing twice, and a place
    // released on another thread (where handshakes end) is free for the read loop again.
    HandshakeBudget::Place moved = std::move(held[0]);
    held[0].release();
    EXPECT_EQ(budget.inUse(), 5u);
    std::thread([p = std::move(moved)]() mutable { p.release(); }).join();
    EXPECT_EQ(budget.inUse(), 4u);
    EXPECT_TRUE(budget.take(src("10.0.0.1")));
    r0 = {};
    EXPECT_TRUE(budget.takeReserved(0));
    held.clear();
    EXPECT_EQ(budget.inUse(), 0u);
}

TEST(ReturningClients, OnlyTheAddressThatCompletedKeepsAKnockForItsKey) {
    using boost::asio::ip::udp;
    using namespace std::chrono_literals;
    const auto t0 = nimbrel::core::Clock::system()->now();
    auto ep = [](const char* a, unsigned short port) {
        return udp::endpoint(boost::asio::ip::make_address(a), port);
    };
    protocol::PublicKey k1{}, k2{}, k3{};
    k1[0] = 1;
    k2[0] = 2;
    k3[0] = 3;
    ReturningClients clients(2, 10s);

    EXPECT_FALSE(clients.knocked(k1, ep("10.0.0.1", 5), t0)) << "nothing completed yet";
    clients.completed(k1, boost::asio::ip::make_address("10.0.0.1"));
    // Knocks with k1 from elsewhere are not kept (the caller files them with the others), and
    // they do not touch the kept one.
    EXPECT_TRUE(clients.knocked(k1, ep("10.0.0.1", 6), t0));
    EXPECT_FALSE(clients.knocked(k1, ep("10.0.0.9", 6), t0));
    EXPECT_FALSE(clients.take(ep("10.0.0.9", 6), t0));
    const auto kept = clients.take(ep("10.0.0.1", 6), t0 + 1ms);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->key, k1);
    EXPECT_FALSE(clients.take(ep("10.0.0.1", 6), t0 + 1ms)) << "taken once";

    // The latest knock of the address counts; a kept knock lapses.
    EXPECT_TRUE(clients.knocked(k1, ep("10.0.0.1", 7), t0));
    EXPECT_TRUE(clients.knocked(k1, ep("10.0.0.1", 8), t0));
    EXPECT_FALSE(clients.take(ep("10.0.0.1", 7), t0));
    EXPECT_TRUE(clients.knocked(k1, ep("10.0.0.1", 9), t0));
    EXPECT_FALSE(clients.take(ep("10.0.0.1", 9), t0 + 10s));

    // A client that completes from a new address moves there; its old address is a stranger's.
    clients.completed(k1, boost::asio::ip::make_address("10.0.0.3"));
    EXPECT_FALSE(clients.knocked(k1, ep("10.0.0.1", 5), t0));
    EXPECT_TRUE(clients.knocked(k1, ep("10.0.0.3", 5), t0));
    EXPECT_EQ(clients.size(), 1u);

    // Full: the key that completed least recently gives way, and its entry (with its reserved
    // place) goes to the newcomer.
    clients.completed(k2, boost::asio::ip::make_address("10.0.0.4"));
    clients.completed(k1, boost::asio::ip::make_address("10.0.0.3"));
    clients.completed(k3, boost::asio::ip::make_address("10.0.0.5"));
    EXPECT_EQ(clients.size(), 2u);
    EXPECT_FALSE(clients.knocked(k2, ep("10.0.0.4", 1), t0));
    EXPECT_TRUE(clients.knocked(k3, ep("10.0.0.5", 1), t0));
    EXPECT_TRUE(clients.knocked(k1, ep("10.0.0.3", 1), t0));
    const auto a = clients.take(ep("10.0.0.5", 1), t0);
    const auto b = clients.take(ep("10.0.0.3", 1), t0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->index, b->index);
    EXPECT_LT(a->index, 2u);
    EXPECT_LT(b->index, 2u);
}

TEST(StrangerKnocks, NamesTheKeyOfAnEndpointOnceUntilItLapses) {
    using boost::asio::ip::udp;
    using namespace std::chrono_literals;
    const auto t0 = nimbrel::core::Clock::system()->now();
    StrangerKnocks knocks(16, 10s);
    protocol::PublicKey k{};
    k[5] = 9;
    const udp::endpoint a(boost::asio::ip::make_address("10.1.1.1"), 7);
    const udp::endpoint b(boost::asio::ip::make_address("10.1.1.1"), 8);
    knocks.add(a, k, t0);
    EXPECT_FALSE(knocks.take(b, t0));
    EXPECT_EQ(knocks.take(a, t0 + 1s), k);
    EXPECT_FALSE(knocks.take(a, t0 + 1s));
    knocks.add(b, k, t0);
    EXPECT_FALSE(knocks.take(b, t0 + 10s));
}

TEST(HandshakeDatagrams, TheReplayMemoryOutlivesTheProcessInABoundedFile) {
    testsupport::TempDir dir("nimbrel-replay");
    const auto file = dir.path / Noise1ReplayGuard::kFileName;
    auto message1 = [](std::uint8_t n) {
        Bytes m(96, 0);
        m[0] = n;
        m[31] = static_cast<std::uint8_t>(n * 7);
        return m;
    };
    {
        Noise1ReplayGuard guard(4, file);
        for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_TRUE(guard.remember(message1(n)));
    }
    {
        Noise1ReplayGuard again(4, file);
        EXPECT_EQ(again.size(), 3u);
        for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_TRUE(again.seen(message1(n))) << int(n);
        EXPECT_FALSE(again.remember(message1(2)));
        // Many more: the file stays within twice the capacity and keeps the newest.
        for (std::uint8_t n = 10; n < 40; ++n) EXPECT_TRUE(again.remember(message1(n)));
        EXPECT_LE(std::filesystem::file_size(file), 2u * 4u * 32u);
    }
    {
        // A record torn by a crash at the end is left out; the whole ones still count.
        std::ofstream(file, std::ios::binary | std::ios::app) << "torn";
        Noise1ReplayGuard after(4, file);
        EXPECT_EQ(after.size(), 4u);
        for (std::uint8_t n = 36; n < 40; ++n) EXPECT_TRUE(after.seen(message1(n))) << int(n);
        EXPECT_FALSE(after.seen(message1(1)));
    }
    // A file that cannot be read is an empty memory, not an error.
    Noise1ReplayGuard none(4, dir.path / "missing" / "file");
    EXPECT_EQ(none.size(), 0u);
    EXPECT_TRUE(none.remember(message1(1)));
}
