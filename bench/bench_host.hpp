#pragma once
// The real host program on a benchmark's screen, headless, with a home of its own (removed at
// the end): the same session path as a user's host, without the setup window the shell would
// open over the painted counter.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/keychain_store.hpp"
#include "support/process_ports.hpp"
#include "support/service_process.hpp"
#include "support/test_client.hpp"

namespace nimbrel::bench {

class BenchHost {
  public:
    // `name` tells the temporary home apart ("/tmp/nimbrel-bench-<name>-…"). `cpus` (a taskset
    // list such as "6,7"), when given, pins the host and all its threads to those CPUs.
    BenchHost(const std::string& display, const std::string& name, const std::string& cpus = {}) {
        std::string tmpl = "/tmp/nimbrel-bench-" + name + "-XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        home_ = tmpl;
        auto env = nimbrel::testing::privateHomeEnvironment(home_);
        env.insert(env.end(), {{"DISPLAY", display}, {"NIMBREL_ALLOW_UNSIGNED", "1"}});
        // A codec pinned for the benchmark is pinned for the host it runs.
        if (const char* codec = std::getenv("NIMBREL_VIDEO_CODEC"); codec && *codec)
            env.push_back({"NIMBREL_VIDEO_CODEC", codec});
        std::vector<std::string> argv{NIMBREL_HOST_EXE, "--headless"};
        // taskset execs the host: the process keeps its pid.
        if (!cpus.empty()) argv.insert(argv.begin(), {"taskset", "-c", cpus});
        proc_.start(argv, -1, env);
        port_ = testsupport::waitForUdpPort(proc_.pid(), std::chrono::seconds(5));
        if (!port_) throw std::runtime_error("the host opened no session port");
        keys_ = home_ / "data" / std::string(protocol::KeychainStore::kProductFolderName);
    }
    ~BenchHost() {
        proc_.stop();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    BenchHost(const BenchHost&) = delete;
    BenchHost& operator=(const BenchHost&) = delete;

    pid_t pid() const { return proc_.pid(); }
    std::uint16_t port() const { return *port_; }
    const std::filesystem::path& keys() const { return keys_; }

    // A paired client whose session has said hello; every frame goes to `onFrame` as it completes.
    std::unique_ptr<testsupport::TestClient> connect(
        int width, int height, std::function<void(const testsupport::ReceivedFrame&)> onFrame) {
        auto c = std::make_unique<testsupport::TestClient>();
        c->pairInto(keys_);
        c->connect(*port_);
        if (c->handshake() != testsupport::TestClient::HandshakeResult::ok)
            throw std::runtime_error("handshake failed");
        c->onFrame(std::move(onFrame));
        c->startSession();
        c->sendHello(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
        return c;
    }

  private:
    std::filesystem::path home_, keys_;
    testing::ChildProcess proc_;
    std::optional<std::uint16_t> port_;
};

}  // namespace nimbrel::bench
