#pragma once
// A real host server over loopback UDP whose io threads run in parallel and whose time is a
// virtual clock, for tests that drive many sessions at once. Teardown ends the sessions, then the
// waits parked on the virtual clock, then the io threads, so no coroutine outlives its threads.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "hostapp/host_server.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/session_fakes.hpp"
#include "support/silent_dns_sd.hpp"
#include "support/temp_dir.hpp"

namespace nimbrel::testsupport {

class VirtualTimeHostTest : public ::testing::Test {
  protected:
    explicit VirtualTimeHostTest(const std::string& keyDirName) : keyDir(keyDirName) {
        services = nimbrel::testing::fakeSessionServices(clock, backend);
    }
    ~VirtualTimeHostTest() override { stopHost(); }

    // Stops the host and its io threads (once). A fixture whose session-count callback touches
    // its own members calls this from its destructor, before those members go.
    void stopHost() {
        using namespace std::chrono_literals;
        if (server) {
            server->stop();
            server->waitForSessions(10s);
        }
        server.reset();
        // Waits on the virtual clock (handshakes, refused sessions) end too, so no coroutine is
        // left parked on it when the io threads stop.
        for (int i = 0; i < 10 && clock->pendingTimers() > 0; ++i) {
            clock->cancelAll();
            std::this_thread::sleep_for(20ms);
        }
        work.reset();
        for (int i = 0; i < 100 && !io.stopped(); ++i) std::this_thread::sleep_for(10ms);
        io.stop();
        for (auto& t : threads) t.join();
        threads.clear();
    }

    // Starts the host with `services` as they stand, on four io threads.
    void startHost(const std::string& name, std::function<void(int)> onSessionCountChange) {
        clock->attach(io);
        hostapp::HostServer::Options o;
        o.clock = clock;
        o.keyFolder = keyDir.path;
        o.dnsSd = std::make_shared<SilentDnsSd>();
        o.services = services;
        work.emplace(io.get_executor());
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
        server = hostapp::HostServer::create(io.get_executor(),
                                             platform::crypto::x25519::generatePrivateKey(), o);
        server->start(name, {nimbrel::testing::fakeDisplay(1)}, std::move(onSessionCountChange),
                      nullptr);
        ASSERT_TRUE(server->sessionPort());
    }

    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    std::shared_ptr<nimbrel::testing::CountingInputBackend> backend =
        std::make_shared<nimbrel::testing::CountingInputBackend>();
    hostapp::SessionServices services;
    TempDir keyDir;
    std::shared_ptr<hostapp::HostServer> server;
};

}  // namespace nimbrel::testsupport
