#pragma once
// A real TURN server for integration tests and benchmarks: coturn's `turnserver` on a given
// address (loopback by default, or an address inside a test's network namespace), UDP only,
// long-term credentials for one user, its own user database, log and pid file in a private
// folder. Ready when `turnutils_stunclient` gets an answer; stopped by its pid.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace nimbrel::testing {

namespace detail {

// Runs argv (its output discarded) to its end within `limit`; its exit status, or nothing when
// it had to be stopped.
inline std::optional<int> runBounded(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit) {
    ChildProcess child;
    child.start(argv);
    const auto status = child.waitFor(limit);
    if (!status) return std::nullopt;  // the child's destructor stops it
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// A UDP port that was free a moment ago on `address`.
inline int freeUdpPort(const std::string& address) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), 0));
    return s.local_endpoint().port();
}

}  // namespace detail

class CoturnServer {
  public:
    struct Options {
        std::string listenAddress = "127.0.0.1";
        std::string relayAddress = "127.0.0.1";
        int port = 0;  // 0: a free port
        // Relay ports; 0: a block of 200 just above a free port.
        int minPort = 0;
        int maxPort = 0;
        std::string user = "nimbrel";
        std::string password = "relay-secret";
        std::string realm = "nimbrel-relay";
        // Further turnserver options, such as "--max-allocate-lifetime=4".
        std::vector<std::string> extraArgs;
        std::chrono::milliseconds readyLimit{10000};
    };

    CoturnServer() : CoturnServer(Options{}) {}
    explicit CoturnServer(Options o) : options_(std::move(o)) {
        if (options_.port == 0) options_.port = detail::freeUdpPort(options_.listenAddress);
        if (options_.minPort == 0) {
            options_.minPort = detail::freeUdpPort(options_.relayAddress);
            if (options_.minPort > 65000) options_.minPort = 40000 + options_.minPort % 20000;
            options_.maxPort = options_.minPort + 199;
        }
        std::vector<std::string> argv{
            "turnserver",
            "-n",
            "-L",
            options_.listenAddress,
            "-E",
            options_.relayAddress,
            "-p",
            std::to_string(options_.port),
            "--min-port",
            std::to_string(options_.minPort),
            "--max-port",
            std::to_string(options_.maxPort),
            "--lt-cred-mech",
            "--user=" + options_.user + ":" + options_.password,
            "--realm=" + options_.realm,
            "--no-tls",
            "--no-dtls",
            "--no-tcp",
            "--no-tcp-relay",
            "--no-cli",
            "--no-rfc5780",
            "--allow-loopback-peers",
            "--pidfile",
            (dir_ / "turnserver.pid").string(),
            "--userdb",
            (dir_ / "turndb.sqlite").string(),
            "--log-file",
            (dir_ / "turnserver.log").string(),
            "--simple-log",
        };
        argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
        proc_.start(argv);

        const auto deadline = std::chrono::steady_clock::now() + options_.readyLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!proc_.running()) break;
            const auto rc =
                detail::runBounded({"turnutils_stunclient", "-p", std::to_string(options_.port),
                                    options_.listenAddress},
                                   std::chrono::milliseconds(500));
            if (rc == 0) return;
        }
        const std::string log = logText();
        proc_.stop();
        throw std::runtime_error("turnserver did not start:\n" + log);
    }
    ~CoturnServer() { proc_.stop(); }
    CoturnServer(const CoturnServer&) = delete;
    CoturnServer& operator=(const CoturnServer&) = delete;

    const std::string& address() const { return options_.listenAddress; }
    int port() const { return options_.port; }
    int minPort() const { return options_.minPort; }
    int maxPort() const { return options_.maxPort; }
    const std::string& user() const { return options_.user; }
    const std::string& password() const { return options_.password; }
    const std::string& realm() const { return options_.realm; }
    pid_t pid() const { return proc_.pid(); }

    // The server's log so far, for a failing test's message.
    std::string logText() const {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            if (e.path().filename().string().find("turnserver") == std::string::npos ||
                e.path().extension() != ".log")
                continue;
            std::ifstream in(e.path());
            std::stringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        return all;
    }

  private:
    Options options_;
    testsupport::TempDir home_{"nimbrel-coturn"};  // removed even when the start fails
    std::filesystem::path dir_ = home_.path;
    ChildProcess proc_;
};

}  // namespace nimbrel::testing
