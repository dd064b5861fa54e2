// The model driving the real host server over loopback, with the test client: terminating and
// revoking end live sessions, and pairing goes through only while the pairing window is open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/once.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/keychain_store.hpp"
#include "support/pairing_peer.hpp"
#include "support/shell_fakes.hpp"
#include "support/silent_dns_sd.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"

using namespace nimbrel;
using namespace nimbrel::shelltest;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using testsupport::TestClient;

namespace {

// Runs the host model against a real server on loopback, with fakes for the machine and two
// threads for the network work. The model's background and main work share one queue that the test
// drains by hand, so a change caused by the server shows in the model only after a drain. The
// server, the model's key store and the test clients use the same key folder, which is how a
// client that writes its key there becomes known to the server. A derived fixture swaps the system
// clock for a virtual one before set-up, so that the test decides how fast pairing's time limits
// pass.
class FolderKeys : public KeyStore {
  public:
    explicit FolderKeys(fs::path f) : folder(std::move(f)) {}
    protocol::PrivateKey loadOrGenerate() override {
        return protocol::KeychainStore::loadOrGenerate(protocol::KeychainStore::kHostStaticLabel,
                                                       folder);
    }
    void savePeer(const protocol::PublicKey& k, const std::string& label) override {
        protocol::KeychainStore::savePeer(k, label, folder);
    }
    void deletePeer(const std::string& label) override {
        protocol::KeychainStore::deletePeer(label, folder);
    }
    fs::path folder;
};

// The real factory, keeping the servers it made so the test can find their ports.
class RecordingFactory : public ServerFactory {
  public:
    explicit RecordingFactory(std::shared_ptr<ServerFactory> real) : real_(std::move(real)) {}
    std::shared_ptr<ShellServer> make(const protocol::PrivateKey& key) override {
        auto s = real_->make(key);
        last = s;
        return s;
    }
    void shutdown() override { real_->shutdown(); }
    // Weak, so that recording a server does not prolong its life; whoever needs it has to lock it
    // and check the result.
    std::weak_ptr<ShellServer> last;

  private:
    std::shared_ptr<ServerFactory> real_;
};

class ModelWithServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Made before the threads start: without the guard, io.run() would return at once for lack
        // of work and the threads would end.
        work.emplace(io.get_executor());
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });

        hostapp::HostServer::Options o;
        o.clock = clock;
        o.keyFolder = folder;
        o.dnsSd = std::make_shared<testsupport::SilentDnsSd>();
        // A stand-in session loop: it counts itself and lives until the session is closed.
        o.sessionRunner = [](std::shared_ptr<transport::UDPSession> session,
                             std::vector<hostkit::DisplayDescriptor>,
                             hostapp::OnCount onCount) -> asio::awaitable<void> {
            // The close callback takes a copy of this by value, and resolving that copy is what
            // wakes the wait below.
            core::Once<bool> closed;
            session->start(
                [](protocol::Channel, core::Bytes) {},
                [closed](std::optional<transport::TransportError>) { closed.resolve(true); });
            // The callback may be empty, hence the check. The +1 here and the -1 after the wait
            // are what the model's session list is built from, so each runner reports both.
            if (onCount) onCount(+1);
            co_await closed.wait(asio::use_awaitable);
            if (onCount) onCount(-1);
        };
        // The factory is handed the way to stop the io threads, so that the model's shutdown can
        // join them. TearDown calls stopThreads() again, which then finds nothing left to join.
        factory = std::make_shared<RecordingFactory>(
            shell::makeHostServerFactory(io.get_executor(), o, [this] { stopThreads(); }));

        HostStateServices s;
        s.clock = clock;
        s.mainThread = main;
        // The key load is queued on the same executor as the main work, so one drain on the test
        // thread carries the model from its creation to a running server.
        s.background = main;
        s.pollTimer = std::make_shared<IdlePollTimer>();
        s.settings = std::make_shared<platform::UserDefaults>(folder / "defaults.json");
        s.permissions = std::make_shared<FakePermissions>();
        s.screens = std::make_shared<FakeScreens>();
        s.identity = std::make_shared<FakeIdentity>();
        // This has to be the folder given to the server as keyFolder: a key the model deletes on
        // revoking must be the one the server looks up.
        s.keys = std::make_shared<FolderKeys>(folder);
        s.pairedDevices = devices;
        s.servers = factory;
        s.loginAgent = std::make_shared<FakeLoginAgent>();
        s.banner = std::make_shared<FakeBanner>();
        s.machineName = [] { return std::string("model host"); };
        s.defaultFileTransferDestination = folder;
        state = HostState::create(s);
        // Registered before the first drain, while the key load is still queued, so the first
        // announcement of a server cannot be missed.
        state->observe([this](HostProperty p) {
            // The property can also change to no server at all, and then there are no ports to
            // read.
            if (p != HostProperty::server || !state->server()) return;
            announcedPorts.emplace_back(state->server()->sessionPort(),
                                        state->server()->pairingPort());
        });
        main->drain();
        ASSERT_TRUE(state->hasServer());
        server = factory->last.lock();
        ASSERT_TRUE(server && server->sessionPort() && server->pairingPort());
    }
    void TearDown() override {
        clients.clear();
        if (state)
            state->shutdown();  // stops the server, waits for its sessions, joins the threads
        state.reset();
        stopThreads();
    }
    // May be called repeatedly. Both the guard and the context have to be stopped before the
    // joins, since pending waits on sockets or timers would otherwise keep io.run() going.
    void stopThreads() {
        work.reset();
        io.stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

    // Runs the main thread until `done` holds or 5 s pass.
    bool mainUntil(const std::function<bool()>& done) {
        // 500 rounds of 10 ms make up the 5 s, the time spent in the drains not counted. Each
        // round drains before it checks, so that work posted by the io threads during the sleep is
        // taken into account.
        for (int i = 0; i < 500; ++i) {
            main->drain();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Returns a client with a live session. The reference stays valid when more clients are added,
    // because the vector holds pointers and moves only those when it grows.
    TestClient& connectedClient(const std::string& label) {
        clients.push_back(std::make_unique<TestClient>());
        auto& c = *clients.back();
        c.pairInto(folder);
        // Admission rests on the key written by pairInto(); this entry is for the model's own
        // device list, which revoking and the label checks need.
        devices->upsert({c.fingerprint(), label, std::chrono::system_clock::now()});
        c.connect(*server->sessionPort());
        // EXPECT rather than ASSERT, because the fatal macros work only in functions that return
        // void. A failed handshake is therefore reported and the function goes on.
        EXPECT_EQ(c.handshake(), TestClient::HandshakeResult::ok);
        c.startSession();
        return c;
    }
    static bool saidGoodbye(const TestClient& c, std::chrono::milliseconds wait) {
        return c.waitForControl<protocol::ControlMessage::goodbye>(wait).has_value();
    }

    // The clock of the server and the model; pairing's time limits run on it.
    std::shared_ptr<core::Clock> clock = core::Clock::system();
    testsupport::TempDir tmp{"nimbrel-modelserver"};
    // Initialised from tmp, so tmp has to be declared before it.
    fs::path folder = tmp.path;
    // Declared ahead of the threads, the model and the server that use it, so it is destroyed
    // after them.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::shared_ptr<MemoryPairedDevices> devices = std::make_shared<MemoryPairedDevices>();
    std::shared_ptr<RecordingFactory> factory;
    std::shared_ptr<HostState> state;
    std::shared_ptr<ShellServer> server;
    std::vector<std::unique_ptr<TestClient>> clients;
    // The ports each announcement of a server found (the headless summary prints them then).
    std::vector<std::pair<std::optional<std::uint16_t>, std::optional<std::uint16_t>>>
        announcedPorts;
};

// The ports were read inside the observer, so an announcement made before the server listened
// would have recorded empty ones and failed here.
TEST_F(ModelWithServer, AServerIsAnnouncedOnceItListensWithBothPorts) {
    ASSERT_EQ(announcedPorts.size(), 1u);
    EXPECT_EQ(announcedPorts[0].first, server->sessionPort());
    EXPECT_EQ(announcedPorts[0].second, server->pairingPort());
    EXPECT_TRUE(announcedPorts[0].first && announcedPorts[0].second);
}

TEST_F(ModelWithServer, TerminateEndsLiveSessionsAndRefusesKnocksUntilResumed) {
    auto& a = connectedClient("A");
    auto& b = connectedClient("B");
    ASSERT_TRUE(mainUntil([&] { return state->sessions().size() == 2; }));

    state->terminateAllSessions();
    EXPECT_TRUE(saidGoodbye(a, 3s));
    EXPECT_TRUE(saidGoodbye(b, 3s));
    EXPECT_EQ(state->statusText(), "Stopped");

    TestClient late;
    // This client's key is stored like the others', so the silence it meets comes from the stopped
    // state and not from an unknown key.
    late.pairInto(folder);
    late.connect(*server->sessionPort());
    EXPECT_EQ(late.handshake(1s), TestClient::HandshakeResult::noHello) << "no knock is answered";
    // Without this drain a session entry posted by the server would still sit in the queue and the
    // check below would pass unseen.
    main->drain();
    EXPECT_TRUE(state->sessions().empty());

    state->resumeAcceptingConnections();
    TestClient again;
    again.pairInto(folder);
    again.connect(*server->sessionPort());
    EXPECT_EQ(again.handshake(), TestClient::HandshakeResult::ok);
    again.startSession();
    EXPECT_TRUE(mainUntil([&] { return state->sessions().size() == 1; }));
}

TEST_F(ModelWithServer, RevokingADeviceEndsItsSessionsOnly) {
    auto& a = connectedClient("A");
    auto& b = connectedClient("B");
    ASSERT_TRUE(mainUntil([&] { return state->sessions().size() == 2; }));
    state->revoke(a.fingerprint());
    EXPECT_TRUE(saidGoodbye(a, 3s));
    // Proving that nothing comes takes the full 500 ms, so the wait is kept shorter than the 3 s
    // allowed for a goodbye that is expected.
    EXPECT_FALSE(saidGoodbye(b, 500ms)) << "another device's session goes on";
    EXPECT_TRUE(mainUntil([&] { return state->sessions().size() == 1; }));
    ASSERT_EQ(state->pairedDevices().size(), 1u);
    EXPECT_EQ(state->pairedDevices()[0].label, "B");

    // A new client with A's old key, deliberately without pairInto(): that would store the key
    // again and undo the revocation under test.
    TestClient returning(a.staticKey());
    returning.connect(*server->sessionPort());
    EXPECT_NE(returning.handshake(1s), TestClient::HandshakeResult::ok)
        << "its key no longer admits it";
}

TEST_F(ModelWithServer, PairingGoesThroughOnlyWhileTheWindowIsOpenAndOncePerOpening) {
    const auto port = *server->pairingPort();
    const auto phrase = *state->pairingPhrase();
    core::log::CaptureSink logs;
    TestClient early;
    // This call blocks the test thread, which is also the one that drains the model, so no user
    // answer could arrive meanwhile. The drain afterwards shows whether a question or a device was
    // left in the queue.
    EXPECT_FALSE(early.pairThroughService(port, phrase, "early"));
    main->drain();
    EXPECT_TRUE(state->pairedDevices().empty());
    EXPECT_FALSE(logs.contains("declined by the user")) << "nobody was asked";

    state->setPairingWindowOpen(true);
    // The window asks about each device; a denied one leaves the opening to the next.
    TestClient phone;
    // The same device is denied first and allowed second, which shows that a no neither uses up
    // the opening nor shuts the device out.
    for (bool allow : {false, true}) {
        // Pairing blocks until the question is answered, so it runs on another thread while this
        // one drains the model and answers.
        auto pairing = std::async(std::launch::async,
                                  [&] { return phone.pairThroughService(port, phrase, "Phone"); });
        ASSERT_TRUE(mainUntil([&] { return state->pairingQuestion().has_value(); }));
        EXPECT_EQ(pairingQuestionText(*state->pairingQuestion()),
                  "Phone wants to pair on the local network");
        EXPECT_EQ(state->pairingQuestion()->fingerprint, phone.fingerprint());
        state->answerPairing(allow);
        ASSERT_EQ(pairing.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(pairing.get().has_value(), allow);
    }
    // The success travels from the server through the main queue, so it can arrive a little after
    // the client has its result.
    ASSERT_TRUE(mainUntil([&] { return !state->pairingStatus().isWaiting(); }));
    EXPECT_EQ(state->pairingStatus(), PairingStatus{PairingStatus::success{"Phone"}});
    // Two questions were answered but only the first with no, so exactly one line is expected,
    // with the first 12 characters of the fingerprint.
    EXPECT_EQ(logs.count("\"Phone\" " + phone.fingerprint().substr(0, 12) +
                         " on the local network: declined by the user"),
              1u);
    ASSERT_EQ(state->pairedDevices().size(), 1u);
    EXPECT_EQ(state->pairedDevices()[0].fingerprint, phone.fingerprint());

    TestClient second;
    EXPECT_FALSE(second.pairThroughService(port, phrase, "second")) << "one opening, one pairing";

    // The paired client is admitted at once.
    phone.connect(*server->sessionPort());
    EXPECT_EQ(phone.handshake(), TestClient::HandshakeResult::ok);
    // Its session has started before the teardown stops the server, so the stop ends it.
    EXPECT_TRUE(mainUntil([&] { return state->sessions().size() == 1; }));
}

// The same on the host's own time, which the test moves on: a question lapses in moments.
class ModelWithServerOnVirtualTime : public ModelWithServer {
  protected:
    // The constructor runs before SetUp(), which is where the clock is handed to the server and
    // the model; a later swap would leave them on system time.
    ModelWithServerOnVirtualTime() { clock = virtualClock; }
    void TearDown() override {
        // Exchanges still waiting on the host's time end before the server stops.
        for (int i = 0; i < 200 && virtualClock->pendingTimers() > 0; ++i) {
            virtualClock->advance(1s);
            main->drain();
            // Real time for the io threads to act on the timers just released and perhaps set new
            // ones, which the next round then counts.
            std::this_thread::sleep_for(2ms);
        }
        ModelWithServer::TearDown();
        virtualClock->cancelAll();
    }
    // The same object as the base's clock, kept under its own type because advancing and counting
    // timers are not reached through core::Clock.
    std::shared_ptr<core::VirtualClock> virtualClock = std::make_shared<core::VirtualClock>();
};

// One stranger asks to pair as fast as it can, from four connections at once, while the pairing
// window is open and nobody answers it. Each new device that keeps retrying is put to the user
// within 20 s of the host's time in at least 4 of 5 tries; only the user's own no is logged as
// "declined by the user", and the pairing lines stay within 100 a minute.
TEST_F(ModelWithServerOnVirtualTime, AStrangerAskingAgainAndAgainCannotKeepADeviceFromTheQuestion) {
    const auto port = *server->pairingPort();
    const auto phrase = *state->pairingPhrase();
    state->setPairingWindowOpen(true);
    core::log::CaptureSink logs;
    const auto floodStart = virtualClock->now();

    const protocol::PrivateKey strangerKey = platform::crypto::x25519::generatePrivateKey();
    std::atomic<bool> stop{false};
    std::vector<std::thread> stranger;
    for (int i = 0; i < 4; ++i)
        stranger.emplace_back([&] {
            testsupport::PairingPeer peer("127.0.0.2", port);
            while (!stop) peer.exchange(strangerKey, phrase, "Eve", 3000ms);
        });

    int askedInTime = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        const protocol::PrivateKey deviceKey = platform::crypto::x25519::generatePrivateKey();
        const std::string deviceFP =
            protocol::makeFingerprint(platform::crypto::x25519::publicKey(deviceKey));
        std::atomic<bool> asked{false};
        std::thread device([&] {
            testsupport::PairingPeer peer("127.0.0." + std::to_string(10 + attempt), port);
            while (!asked && !stop) {
                peer.exchange(deviceKey, phrase, "Tablet", 3000ms);
                std::this_thread::sleep_for(40ms);
            }
        });
        const auto start = virtualClock->now();
        // A bound in real time besides the 60 s of virtual time. A round sleeps 4 ms and moves the
        // clock 200 ms, so 60 s take about 300 rounds, or at least 1.2 s in reality.
        const auto realLimit = std::chrono::steady_clock::now() + 20s;
        std::optional<core::Duration> waited;
        while (std::chrono::steady_clock::now() < realLimit && virtualClock->now() - start <= 60s) {
            main->drain();
            const auto& q = state->pairingQuestion();
            // The open question may be the stranger's. It is left unanswered, so it has to lapse
            // on the host's time before the device can get its turn.
            if (q && q->fingerprint == deviceFP) {
                waited = virtualClock->now() - start;
                break;
            }
            std::this_thread::sleep_for(4ms);
            virtualClock->advance(200ms);
        }
        // Set before the join below: the device's thread retries until it sees this flag, so the
        // join would otherwise not return.
        asked = true;
        if (waited && *waited <= 20s) ++askedInTime;
        if (waited) state->answerPairing(false);
        device.join();
    }
    // On for two minutes of the host's time, for the log's sake.
    while (virtualClock->now() - floodStart < 2min) {
        main->drain();
        std::this_thread::sleep_for(4ms);
        virtualClock->advance(200ms);
    }
    // Set before time is moved on, so that no stranger thread begins another exchange after its
    // current one; the loop below lets those still waiting on host timers finish before the joins.
    stop = true;
    for (int i = 0; i < 100 && virtualClock->pendingTimers() > 0; ++i) {
        virtualClock->advance(1s);
        main->drain();
        std::this_thread::sleep_for(2ms);
    }
    for (auto& t : stranger) t.join();
    main->drain();

    EXPECT_GE(askedInTime, 4);
    EXPECT_EQ(logs.count("declined by the user"), static_cast<std::size_t>(askedInTime))
        << "the five devices the user said no to, and never the stranger";
    // Shows that the stranger did reach the log; without it the limit on the number of lines could
    // hold simply because nothing happened.
    EXPECT_GT(logs.count("\"Eve\""), 0u);
    std::size_t pairingLines = 0;
    for (const auto& line : logs.lines())
        if (line.find("pairing") != std::string::npos) ++pairingLines;
    // Measured in fractions of a minute from the start of the flood. After exactly two minutes the
    // limit would be 200 lines; the time added while winding down raises it in proportion.
    const double minutes = std::chrono::duration<double>(virtualClock->now() - floodStart) /
                           std::chrono::duration<double>(60s);
    EXPECT_LE(static_cast<double>(pairingLines), 100.0 * minutes) << pairingLines << " lines";
}

}  // namespace
