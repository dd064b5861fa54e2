// Advert and browse values: instance-name cutting, number reading, TXT to host mapping, and the
// wake-on-LAN packet and address parsing.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <future>
#include <set>

#include "client/discovered_host.hpp"
#include "lan_test_support.hpp"
#include "transport/lan/dns_sd.hpp"
#include "transport/lan/wake_on_lan.hpp"

using namespace nimbrel::transport::lan;
namespace asio = boost::asio;

// The limit counts bytes, not characters: 63 is the longest label DNS allows.
TEST(InstanceName, CutsAt63BytesOnACharacterBoundary) {
    EXPECT_EQ(instanceName("Studio"), "Studio");
    EXPECT_EQ(instanceName(std::string(63, 'a')), std::string(63, 'a'));
    EXPECT_EQ(instanceName(std::string(70, 'a')), std::string(63, 'a'));
    // 62 ASCII bytes then a 3-byte character: the character does not fit and goes whole.
    std::string name = std::string(62, 'a') + "\xE2\x82\xAC" + "tail";
    // 62 + 3 = 65 bytes is over the limit. Cutting at 63 would leave a lone lead byte, so the
    // result drops back to 62.
    EXPECT_EQ(instanceName(name), std::string(62, 'a'));
    // 61 ASCII bytes then a 2-byte character fits exactly.
    name = std::string(61, 'a') + "\xC3\xA9" + "x";
    // 61 + 2 = 63, so the character stays and only the trailing x is cut.
    EXPECT_EQ(instanceName(name), std::string(61, 'a') + "\xC3\xA9");
}

TEST(ParseUInt8, UsualIntegerReading) {
    struct Case {
        const char* text;
        int radix;
        // nullopt means that the text must be refused.
        std::optional<int> want;
    };
    // A sign and any leading zeros are accepted, and the range is checked on the value: "-0" is 0
    // but "-1" is refused, and "0ff" in radix 16 is 255 while "100" is 256 and refused. A bare
    // sign, a leading space or trailing text is refused too.
    const Case cases[] = {
        {"1", 10, 1},
        {"255", 10, 255},
        {"256", 10, std::nullopt},
        {"0001", 10, 1},
        {"+7", 10, 7},
        {"-0", 10, 0},
        {"-000", 10, 0},
        {"-1", 10, std::nullopt},
        {"", 10, std::nullopt},
        {"+", 10, std::nullopt},
        {"x", 10, std::nullopt},
        {"1a", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"ff", 16, 255},
        {"FF", 16, 255},
        {"0ff", 16, 255},
        {"100", 16, std::nullopt},
        {"g", 16, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parseUInt8(c.text, c.radix);
        if (c.want) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

TEST(DiscoveredHost, TxtFieldsAndDefaults) {
    using test::instance;
    struct Case {
        std::optional<TxtRecord> txt;
        std::string machineName;
        std::string fingerprint;
        int version;
    };
    // Without a name entry the machine name falls back to the instance name svc, and a missing fp
    // becomes an empty string. A version that is missing, unreadable or over 255 becomes 0 and
    // does not reject the host; "+002" reads as 2.
    const Case cases[] = {
        {TxtRecord{{"fp", "ab"}, {"name", "Desk"}}, "Desk", "ab", 0},
        {TxtRecord{{"fp", "ab"}, {"name", "Desk"}, {"v", "1"}}, "Desk", "ab", 1},
        {TxtRecord{{"v", "256"}}, "svc", "", 0},
        {TxtRecord{{"v", "x"}}, "svc", "", 0},
        {TxtRecord{{"v", ""}}, "svc", "", 0},
        {TxtRecord{{"v", "+002"}}, "svc", "", 2},
    };
    for (const auto& c : cases) {
        auto h = DiscoveredHost::from(instance("svc", "_nimbrel._udp", "local", c.txt));
        ASSERT_TRUE(h);
        // The id joins instance name, type and domain with dots, so it does not depend on the TXT
        // data.
        EXPECT_EQ(h->id, "svc._nimbrel._udp.local");
        EXPECT_EQ(h->machineName, c.machineName);
        EXPECT_EQ(h->fingerprint, c.fingerprint);
        EXPECT_EQ(h->protocolVersion, c.version);
    }
    EXPECT_FALSE(DiscoveredHost::from(instance("svc", "_nimbrel._udp", "local", std::nullopt)))
        << "a result that has not been resolved carries no TXT data and is skipped";
    // Pairing hosts use the same fallback: with no name entry the instance name is taken.
    auto p = DiscoveredPairingHost::from(
        instance("svc", "_nimbrel-pair._tcp", "local", TxtRecord{{"fp", "cd"}}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->machineName, "svc");
    EXPECT_EQ(p->fingerprint, "cd");
}

TEST(WakeOnLAN, ParseMacTable) {
    using Mac = std::array<std::uint8_t, 6>;
    const Mac want{0x00, 0x1a, 0x2B, 0x3c, 0x4D, 0xff};
    struct Case {
        const char* text;
        std::optional<Mac> mac;
    };
    // Empty parts between colons are skipped, so a doubled, leading or trailing colon still leaves
    // six parts. Each part is judged by its value: "000" and "0" are both 0, but "100" is 256 and
    // refuses the whole address. Five or seven parts, or dashes instead of colons, are refused.
    const Case cases[] = {
        {"00:1a:2b:3c:4d:ff", want},
        {"00:1A:2B:3C:4D:FF", want},
        {"00:1a::2b:3c:4d:ff", want},
        {"00:1a:2b:3c:4d:ff:", want},
        {":00:1a:2b:3c:4d:ff", want},
        {"000:1a:2b:3c:4d:0ff", want},
        {"0:1a:2b:3c:4d:ff", want},
        {"00-1a-2b-3c-4d-ff", std::nullopt},
        {"00:1a:2b:3c:4d", std::nullopt},
        {"00:1a:2b:3c:4d:ff:00", std::nullopt},
        {"100:1a:2b:3c:4d:ff", std::nullopt},
        {"0g:1a:2b:3c:4d:ff", std::nullopt},
        {"", std::nullopt},
    };
    // Whole optionals are compared, so a refused address matches nullopt and no case needs its own
    // branch.
    for (const auto& c : cases) EXPECT_EQ(WakeOnLAN::parseMac(c.text), c.mac) << c.text;
}

TEST(WakeOnLAN, MagicPacketLayout) {
    const std::array<std::uint8_t, 6> mac{1, 2, 3, 4, 5, 6};
    auto p = WakeOnLAN::magicPacket(mac);
    // Six 0xFF bytes and 16 copies of the 6-byte address: 6 + 16 * 6 = 102.
    ASSERT_EQ(p.size(), 102u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
    // The last byte checked is at r = 15, i = 5: 6 + 90 + 5 = 101, the end of the packet.
    for (int r = 0; r < 16; ++r)
        for (int i = 0; i < 6; ++i) EXPECT_EQ(p[6 + r * 6 + i], mac[i]) << r << "," << i;
}

// A loopback target stands in for the broadcast address, which only a namespace test may use.
TEST(WakeOnLAN, SendsOneDatagramToEachPort) {
    test::IoThread io;
    asio::io_context rx;
    // Port 0 lets the system pick a free port. Both sockets must be bound before the target is
    // built, because it takes the chosen ports from local_endpoint().
    asio::ip::udp::socket a(rx, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket b(rx, {asio::ip::make_address("127.0.0.1"), 0});
    WakeTarget target{"127.0.0.1", {a.local_endpoint().port(), b.local_endpoint().port()}};
    io.run(WakeOnLAN::send("aa:bb:cc:dd:ee:01", target));
    for (auto* s : {&a, &b}) {
        std::array<std::uint8_t, 200> buf{};
        // In non-blocking mode a receive with nothing queued reports an error instead of hanging
        // the test.
        s->non_blocking(true);
        ASSERT_TRUE(test::eventually([&] { return s->available() > 0; }));
        auto n = s->receive(asio::buffer(buf));
        ASSERT_EQ(n, 102u);
        // Index 5 is the last 0xFF, index 6 the first address byte and index 101 the last byte of
        // the sixteenth copy.
        EXPECT_EQ(buf[5], 0xFF);
        EXPECT_EQ(buf[6], 0xaa);
        EXPECT_EQ(buf[101], 0x01);
    }
    // A malformed address sends nothing.
    io.run(WakeOnLAN::send("aa-bb-cc-dd-ee-01", target));
    // The poll has to run its full 100 ms to give false. Both sockets were emptied above, so this
    // also shows that the first send left no second datagram behind.
    EXPECT_FALSE(test::eventually([&] { return a.available() > 0 || b.available() > 0; },
                                  std::chrono::milliseconds(100)));
}

// The send starts later on the io thread; the caller's text may be gone or changed by then. The
// changed text shows a borrowed argument in any build, the destroyed temporary under ASan.
TEST(WakeOnLAN, SendSpawnedFromAnotherThreadKeepsItsOwnAddressText) {
    test::IoThread io;
    asio::io_context rx;
    asio::ip::udp::socket a(rx, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket b(rx, {asio::ip::make_address("127.0.0.1"), 0});
    WakeTarget target{"127.0.0.1", {a.local_endpoint().port(), b.local_endpoint().port()}};

    // Hold the io thread so that both sends start only after their arguments have changed.
    std::promise<void> gate;
    // The future moves into the handler, which blocks the single io thread until the gate is set.
    // It is posted before both sends, so they queue up behind it.
    asio::post(io.context(), [f = gate.get_future()]() mutable { f.wait(); });
    std::string changed = "aa:bb:cc:dd:ee:02";
    asio::co_spawn(io.executor(), WakeOnLAN::send(changed, target), asio::detached);
    // Overwriting with the same length lets the string reuse its buffer, so a send that had only
    // borrowed the text would now read z characters and fail to parse them.
    changed.assign(changed.size(), 'z');
    // The temporary string dies at the end of this statement, while the io thread is still held.
    asio::co_spawn(io.executor(), WakeOnLAN::send(std::string("aa:bb:cc:dd:ee:03"), target),
                   asio::detached);
    // Must come after both spawns and the change to the text; opening the gate earlier would let a
    // send read its argument while it was still intact.
    gate.set_value();

    for (auto* s : {&a, &b}) {
        // A multiset ignores the order of arrival but keeps duplicates, so receiving 0x02 twice
        // would not pass for one datagram from each send.
        std::multiset<int> lastBytes;
        s->non_blocking(true);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(test::eventually([&] { return s->available() > 0; })) << "datagram " << i;
            std::array<std::uint8_t, 200> buf{};
            ASSERT_EQ(s->receive(asio::buffer(buf)), 102u);
            EXPECT_EQ(buf[6], 0xaa);
            lastBytes.insert(buf[101]);
        }
        EXPECT_EQ(lastBytes, (std::multiset<int>{0x02, 0x03}));
    }
}
