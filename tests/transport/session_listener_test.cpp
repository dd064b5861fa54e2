// The session port's demultiplexer and the advertiser around it, on loopback.
#include "transport/lan/session_listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "lan_test_support.hpp"
#include "platform/crypto/crypto.hpp"
#include "transport/lan/lan_advertiser.hpp"

using namespace nimbrel::transport::lan;
using nimbrel::core::Bytes;
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Runs the listener on its own io thread, while the client sockets belong to clientIo, which no
// one runs: clients may therefore use only synchronous calls. The handler adds flows in the order
// they were created, and holding them here keeps a flow open to inspection after the listener has
// let go of it.
struct ListenerFixture : ::testing::Test {
    test::IoThread io;
    std::shared_ptr<SessionListener> listener = std::make_shared<SessionListener>(io.executor());
    asio::io_context clientIo;

    std::mutex mutex;
    std::vector<std::shared_ptr<SessionFlow>> flows;

    void SetUp() override { listener->open(); }
    void TearDown() override { listener->close(); }

    // Not part of SetUp, so that a test can first watch the listener without a handler. The lock
    // is needed because the handler runs while the test thread reads the list.
    void collectFlows() {
        listener->setHandler([this](std::shared_ptr<SessionFlow> f) {
            std::lock_guard l(mutex);
            flows.push_back(std::move(f));
        });
    }
    std::size_t flowsSeen() {
        std::lock_guard l(mutex);
        return flows.size();
    }
    // Index i is the i-th flow ever created, cancelled ones included. Wait for flowsSeen() to pass
    // i first, since at() throws on an index not yet filled.
    std::shared_ptr<SessionFlow> flow(std::size_t i) {
        std::lock_guard l(mutex);
        return flows.at(i);
    }
    // The system may give the listener any port, so it is read from the listener each time; this
    // needs a listener that is open.
    udp::endpoint target(const char* addr = "127.0.0.1") {
        return {asio::ip::make_address(addr), *listener->port()};
    }
    // Port 0 gives each open client a port of its own, and so an endpoint the listener has not
    // met. The bound address becomes the source address, which lets one machine play many hosts
    // through 127.x.x.x.
    udp::socket client(const char* addr = "127.0.0.1") {
        udp::socket s(clientIo, udp::endpoint(asio::ip::make_address(addr), 0));
        return s;
    }
    static void sendText(udp::socket& s, const udp::endpoint& to, const std::string& text) {
        s.send_to(asio::buffer(text), to);
    }
    // The next datagram's text, or "<aborted>" when the receive failed.
    static std::future<std::string> receive(const std::shared_ptr<SessionFlow>& f) {
        // The promise is shared with the handler because the receive may complete long after this
        // function has returned.
        auto p = std::make_shared<std::promise<std::string>>();
        auto fut = p->get_future();
        f->asyncReceive([p](boost::system::error_code ec, nimbrel::core::ByteSpan d) {
            p->set_value(ec ? std::string("<aborted>") : std::string(d.begin(), d.end()));
        });
        return fut;
    }
    static std::string text(std::future<std::string> f) {
        // A receive that never completes becomes the text "<hung>" after five seconds, so the
        // comparison fails with a readable value and the test run does not block.
        if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "<hung>";
        return f.get();
    }
};

}  // namespace

TEST_F(ListenerFixture, FirstDatagramWaitsInTheNewFlow) {
    collectFlows();
    auto c = client();
    sendText(c, target(), "knock");
    ASSERT_TRUE(test::eventually([&] { return flowsSeen() == 1; }));
    auto f = flow(0);
    EXPECT_FALSE(f->isStarted()) << "the owner starts the flow";
    sendText(c, target(), "second");
    // Both datagrams are queued before start() and before any receive, so the reads below prove
    // that starting the flow neither loses nor reorders what came earlier.
    ASSERT_TRUE(test::eventually([&] { return f->queuedDatagrams() == 2; }));
    EXPECT_EQ(flowsSeen(), 1u) << "the same endpoint stays on its flow";
    f->start();
    EXPECT_EQ(text(receive(f)), "knock");
    EXPECT_EQ(text(receive(f)), "second");

    // The reply comes back from the port the client wrote to.
    f->send(nimbrel::platform::crypto::asBytes("hello"));
    std::array<char, 64> buf{};
    udp::endpoint from;
    // With available() polled first, non-blocking mode is a second guard: a receive that found
    // nothing would fail at once and not hang the test.
    c.non_blocking(true);
    ASSERT_TRUE(test::eventually([&] { return c.available() > 0; }));
    auto n = c.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(std::string(buf.data(), n), "hello");
    // The reply must carry the listener's own port, or a client that filters on the address it
    // wrote to would not accept it.
    EXPECT_EQ(from.port(), *listener->port());
    EXPECT_EQ(from.address().to_string(), "127.0.0.1");
}

TEST_F(ListenerFixture, ReplyLeavesFromTheAddressTheClientUsed) {
    // Two loopback addresses reach the same socket; each client hears back from the one it used.
    collectFlows();
    for (const char* addr : {"127.0.0.1", "127.0.0.2"}) {
        auto c = client("127.0.0.1");
        sendText(c, target(addr), "knock");
        ASSERT_TRUE(test::eventually([&] {
            // In the second pass flowsSeen() is already above zero, so the newest flow's remote
            // endpoint is compared with this client's to be sure its own flow has arrived.
            return flowsSeen() > 0 && flow(flowsSeen() - 1)->remoteEndpoint() == c.local_endpoint();
        }));
        auto f = flow(flowsSeen() - 1);
        f->send(nimbrel::platform::crypto::asBytes("x"));
        udp::endpoint from;
        std::array<char, 8> buf{};
        c.non_blocking(true);
        ASSERT_TRUE(test::eventually([&] { return c.available() > 0; }));
        c.receive_from(asio::buffer(buf), from);
        EXPECT_EQ(from.address().to_string(), addr);
    }
}

TEST_F(ListenerFixture, CancelFailsPendingReceiveAndNextDatagramMakesNewFlow) {
    collectFlows();
    auto c = client();
    sendText(c, target(), "one");
    ASSERT_TRUE(test::eventually([&] { return flowsSeen() == 1; }));
    auto f = flow(0);
    f->start();
    EXPECT_EQ(text(receive(f)), "one");
    // The queue is empty by now, so this receive stays open until cancel() completes it with an
    // error.
    auto pending = receive(f);
    f->cancel();
    EXPECT_EQ(text(std::move(pending)), "<aborted>");
    EXPECT_EQ(text(receive(f)), "<aborted>") << "a cancelled flow yields nothing";
    // The flow has left the listener's table even though the test still holds a pointer to it.
    EXPECT_EQ(listener->flowCount(), 0u);

    // The same socket means the same remote endpoint. Only because the old entry is gone does this
    // datagram create a second flow and not go to the cancelled one.
    sendText(c, target(), "two");
    ASSERT_TRUE(test::eventually([&] { return flowsSeen() == 2; }));
    EXPECT_NE(flow(1).get(), f.get());
    EXPECT_EQ(text(receive(flow(1))), "two");
}

TEST_F(ListenerFixture, KeyframeBurstArrivesWholeAndInOrder) {
    collectFlows();
    auto c = client();
    sendText(c, target(), "knock");
    ASSERT_TRUE(test::eventually([&] { return flowsSeen() == 1; }));
    auto f = flow(0);
    // Taking the knock out empties the queue, so the cap measured below counts only the ten
    // datagrams that follow.
    EXPECT_EQ(text(receive(f)), "knock");
    // Before its handshake is through a flow holds only a few datagrams; with a session, a burst.
    std::vector<std::uint8_t> d(1200);
    for (int i = 0; i < 10; ++i) c.send_to(asio::buffer(d), target());
    ASSERT_TRUE(test::eventually(
        [&] { return f->queuedDatagrams() == SessionFlow::kHandshakeQueueCapacity; }));
    // The count above is reached as soon as the queue fills, perhaps with datagrams still on their
    // way. The pause lets the rest of the ten arrive, so the second look shows they were not
    // added.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(f->queuedDatagrams(), SessionFlow::kHandshakeQueueCapacity);
    // Emptied again, so that leftovers do not come ahead of the numbered burst.
    for (std::size_t i = 0; i < SessionFlow::kHandshakeQueueCapacity; ++i)
        EXPECT_NE(text(receive(f)), "<hung>");
    // This has to come before the burst, as it lifts the small handshake limit on the queue.
    f->establish();
    constexpr int kBurst = 270;
    for (int i = 0; i < kBurst; ++i) {
        // The number goes into two bytes, high byte first, because 270 values do not fit in one:
        // 269 is stored as 1 and 13 and read back as 1 * 256 + 13.
        d[0] = static_cast<std::uint8_t>(i >> 8);
        d[1] = static_cast<std::uint8_t>(i);
        c.send_to(asio::buffer(d), target());
    }
    // Reading begins only after all 270 datagrams, 324,000 bytes, have been sent, so they have to
    // be held until asked for.
    for (int i = 0; i < kBurst; ++i) {
        auto p = std::make_shared<std::promise<int>>();
        auto fut = p->get_future();
        f->asyncReceive([p](boost::system::error_code ec, nimbrel::core::ByteSpan b) {
            // An error or a wrong size gives -1, which no index equals.
            p->set_value(ec || b.size() != 1200 ? -1 : (b[0] << 8 | b[1]));
        });
        // Assertions end the test at the first gap; after one lost datagram each later index would
        // be off and the last receive would wait out its five seconds.
        ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        ASSERT_EQ(fut.get(), i);
    }
}

TEST_F(ListenerFixture, WithoutHandlerNewEndpointsAreDropped) {
    auto c = client();
    sendText(c, target(), "lost");
    // The drop counter is the sign that the datagram arrived and was refused, so the zero flow
    // count below is not just a look taken too early.
    ASSERT_TRUE(test::eventually([&] { return listener->droppedDatagrams() == 1; }));
    EXPECT_EQ(listener->flowCount(), 0u);
    auto probe = client();
    collectFlows();
    sendText(probe, target(), "probe");
    ASSERT_TRUE(test::eventually([&] { return flowsSeen() == 1; }));
    // The first flow belongs to the probe: the earlier datagram was discarded and not kept for a
    // handler that came later.
    EXPECT_EQ(flow(0)->remoteEndpoint(), probe.local_endpoint());
    EXPECT_EQ(listener->flowCount(), 1u);
}

// Strangers knock from one address on many ports, then from hundreds of addresses: they push out
// one another's handshakes, never a flow that carries a session, and a newcomer always gets in.
TEST_F(ListenerFixture, StrangersPushOutHandshakesButNeverASession) {
    collectFlows();
    auto paired = client("127.0.0.1");
    sendText(paired, target(), "knock");
    ASSERT_TRUE(test::eventually([&] { return flowsSeen() == 1; }));
    auto session = flow(0);
    // This call is what turns a handshake into a session and so takes the flow out of reach of
    // eviction.
    session->establish();

    // Every stranger's socket stays open so that no source port is used twice.
    std::size_t sent = 1;
    std::vector<udp::socket> strangers;
    for (int i = 0; i < 900; ++i, ++sent) {
        strangers.push_back(client("127.0.0.2"));
        sendText(strangers.back(), target(), "k");
    }
    // flowsSeen() counts all flows ever created and flowCount() those still in the table. All 900
    // strangers get a flow, yet only the newest ones up to the limit per address remain beside the
    // session.
    ASSERT_TRUE(test::eventually([&] { return flowsSeen() == sent; }, std::chrono::seconds(10)));
    EXPECT_EQ(listener->flowCount(), 1 + SessionListener::kMaxHandshakesPerAddress);
    EXPECT_TRUE(flow(1)->isCancelled()) << "the oldest stranger was pushed out";
    EXPECT_FALSE(flow(sent - 1)->isCancelled());
    // Closes 900 sockets to free their descriptors before 600 more are opened. The listener is not
    // told, so its flows for them stay.
    strangers.clear();

    for (int a = 0; a < 3; ++a)
        for (int b = 1; b <= 200; ++b, ++sent) {
            const std::string addr = "127.0." + std::to_string(10 + a) + "." + std::to_string(b);
            strangers.push_back(client(addr.c_str()));
            sendText(strangers.back(), target(), "k");
        }
    ASSERT_TRUE(test::eventually([&] { return flowsSeen() == sent; }, std::chrono::seconds(10)));
    EXPECT_EQ(listener->flowCount(), SessionListener::kMaxFlows);
    // Nothing was turned away: room was made by pushing out older handshakes, which the eviction
    // count confirms.
    EXPECT_EQ(listener->droppedDatagrams(), 0u);
    EXPECT_GT(listener->evictedFlows(), 0u);
    EXPECT_FALSE(session->isCancelled()) << "a session is never pushed out";

    // The table is full of strangers; a paired client's new port still gets its flow.
    auto newcomer = client("127.0.0.1");
    sendText(newcomer, target(), "knock");
    ASSERT_TRUE(test::eventually([&] { return flowsSeen() == sent + 1; }));
    // Indexes 0 to sent - 1 are taken, so the newcomer's flow stands at sent.
    auto fresh = flow(sent);
    EXPECT_EQ(fresh->remoteEndpoint(), newcomer.local_endpoint());
    EXPECT_FALSE(fresh->isCancelled());
    EXPECT_EQ(text(receive(fresh)), "knock");
}

TEST_F(ListenerFixture, TableFullOfSessionsTurnsNewcomersAway) {
    collectFlows();
    std::vector<udp::socket> clients;
    for (std::size_t i = 0; i < SessionListener::kMaxFlows; ++i) {
        // Keeps the last octet between 1 and 250: i = 249 gives 250 and i = 250 starts again at 1,
        // so the clients are spread evenly over the addresses.
        const std::string addr = "127.0.1." + std::to_string(i % 250 + 1);
        clients.push_back(client(addr.c_str()));
        sendText(clients.back(), target(), "k");
        // Each flow is awaited and established before the next knock; left as a handshake, it
        // could be pushed out by a later one and the table would not fill with sessions.
        ASSERT_TRUE(test::eventually([&] { return flowsSeen() == i + 1; }));
        flow(i)->establish();
    }
    auto last = client();
    sendText(last, target(), "k");
    ASSERT_TRUE(test::eventually([&] { return listener->droppedDatagrams() == 1; }));
    // With no handshake to push out, the newcomer is dropped and the handler is not called.
    EXPECT_EQ(flowsSeen(), SessionListener::kMaxFlows);
    // A session that ends frees a place.
    flow(0)->cancel();
    // The dropped datagram was not kept, so the client has to knock again; the same socket now
    // gets the place that flow 0 gave up.
    sendText(last, target(), "k");
    ASSERT_TRUE(test::eventually([&] { return flowsSeen() == SessionListener::kMaxFlows + 1; }));
}

TEST(LANAdvertiser, PublishesTheAdvertAndKeepsHandlerAcrossRestart) {
    test::IoThread io;
    auto dns = std::make_shared<test::FakeDnsSd>();
    // 64 bytes: 60 letters and two characters of two bytes each. A plain cut at 63 would split the
    // last character, so the advert name has to stop at 62.
    const std::string longName = std::string(60, 'n') + "\xC3\xA9\xC3\xA9";
    auto adv =
        std::make_shared<LANAdvertiser>(io.executor(), std::string(64, 'f'), longName, 1, dns);
    adv->stop();  // before any start: nothing happens
    EXPECT_FALSE(adv->port());

    // Atomic because the handler raises it on the io thread while the test thread polls it.
    std::atomic<int> seen{0};
    adv->start([&](std::shared_ptr<SessionFlow> f) {
        ++seen;
        f->cancel();
    });
    auto adverts = dns->liveAdverts();
    ASSERT_EQ(adverts.size(), 1u);
    EXPECT_EQ(adverts[0].type, "_nimbrel._udp");
    EXPECT_EQ(adverts[0].name, std::string(60, 'n') + "\xC3\xA9") << "cut to 63 bytes whole";
    EXPECT_EQ(adverts[0].txt.at("name"), longName) << "TXT keeps the full machine name";
    EXPECT_EQ(adverts[0].txt.at("fp"), std::string(64, 'f'));
    EXPECT_EQ(adverts[0].txt.at("v"), "1");
    ASSERT_TRUE(adv->port());
    EXPECT_EQ(adverts[0].port, *adv->port());

    // Takes no handler, so flows that arrive afterwards can only reach the one given to start().
    adv->restart();
    adverts = dns->liveAdverts();
    ASSERT_EQ(adverts.size(), 1u) << "the old advert is withdrawn";
    // A restart may end up on another port, and the advert has to name the one now open; that is
    // also why the port is read again for the datagram below.
    EXPECT_EQ(adverts[0].port, *adv->port());
    asio::io_context cio;
    udp::socket c(cio, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    c.send_to(asio::buffer(std::string("k")),
              udp::endpoint(asio::ip::make_address("127.0.0.1"), *adv->port()));
    EXPECT_TRUE(test::eventually([&] { return seen == 1; }))
        << "the stored handler survives restart";

    adv->stop();
    // A second stop must be harmless and leave the same state: no advert and no port.
    adv->stop();
    EXPECT_TRUE(dns->liveAdverts().empty());
    EXPECT_FALSE(adv->port());
}

// No daemon to reach: start still succeeds and the listener works (the advert would appear when a
// daemon does). The bus address points nowhere, so nothing can reach a real daemon either.
TEST(LANAdvertiser, StartsWithoutADaemon) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nimbrel-test-bus", 1);
    // The variable stays set for the rest of the process, so tests that run later in it see this
    // address too.
    test::IoThread io;
    auto adv = std::make_shared<LANAdvertiser>(io.executor(), std::string(64, 'f'), "nobody", 1,
                                               DnsSd::system());
    // Started without a handler as well: having none affects only arriving datagrams, not the
    // opening of the port.
    EXPECT_NO_THROW(adv->start());
    EXPECT_TRUE(adv->port());
    EXPECT_EQ(adv->advertisedName(), "nobody");
    adv->stop();
}
