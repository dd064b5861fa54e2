#pragma once
// The relay signalling fixture (relay_fixture.py, run by /usr/bin/python3, which has
// python3-websockets and python3-cryptography) and the certificates it serves, made at test time
// with the openssl command in a fresh temporary folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

#ifndef NIMBREL_SOURCE_DIR
#error "NIMBREL_SOURCE_DIR must name the source tree"
#endif

namespace nimbrel::testing {

// A throw-away PKI: certificate authorities and server certificates they sign.
class TestPki {
  public:
    struct Leaf {
        std::filesystem::path cert;
        std::filesystem::path key;
    };

    TestPki() = default;
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // A self-signed authority; its certificate is <name>.pem.
    std::filesystem::path makeCA(const std::string& name) {
        const auto base = dir_ / name;
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
            "'/CN=" +
            name +
            "' -addext basicConstraints=critical,CA:TRUE -addext "
            "keyUsage=critical,keyCertSign,cRLSign -keyout " +
            q(base.string() + ".key") + " -out " + q(base.string() + ".pem"));
        return base.string() + ".pem";
    }

    // A server certificate for `commonName` with the given subjectAltName entries
    // ("DNS:localhost", "IP:127.0.0.1"), signed by the authority `ca`.
    Leaf issue(const std::string& ca, const std::string& leafName, const std::string& commonName,
               const std::vector<std::string>& altNames) {
        const auto base = (dir_ / leafName).string();
        const auto caBase = (dir_ / ca).string();
        std::string sans;
        for (const auto& n : altNames) sans += (sans.empty() ? "" : ",") + n;
        {
            std::ofstream ext(base + ".ext");
            ext << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage="
                   "serverAuth\n";
            if (!sans.empty()) ext << "subjectAltName=" << sans << "\n";
        }
        run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" +
            commonName + "' -keyout " + q(base + ".key") + " -out " + q(base + ".csr"));
        run("openssl x509 -req -days 2 -in " + q(base + ".csr") + " -CA " + q(caBase + ".pem") +
            " -CAkey " + q(caBase + ".key") + " -CAcreateserial -extfile " + q(base + ".ext") +
            " -out " + q(base + ".pem"));
        return {base + ".pem", base + ".key"};
    }

    const std::filesystem::path& dir() const { return dir_; }

  private:
    static std::string q(const std::string& s) { return "'" + s + "'"; }
    static void run(const std::string& cmd) {
        if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("failed: " + cmd);
    }
    testsupport::TempDir home_{"nimbrel-pki"};
    std::filesystem::path dir_ = home_.path;
};

// What the fixture hands out as TURN credentials (another fixture's TURN server, or nothing real).
struct RelayTurn {
    std::string host = "127.0.0.1";
    int port = 3478;
    std::string user = "turn-user";
    std::string password = "turn-pass/word";
    int ttl = 600;
};

class RelayFixture {
  public:
    using Turn = RelayTurn;

    // The WSS port listens on `listenAddress`, on `port` (0: any free one; a fixed one, such as
    // the product's 8443, only in a private network namespace); the control port always on
    // loopback.
    explicit RelayFixture(const TestPki::Leaf& leaf, Turn turn = {},
                          const std::string& listenAddress = "127.0.0.1", int port = 0)
        : turn_(std::move(turn)) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        proc_.start({"/usr/bin/python3",
                     std::string(NIMBREL_SOURCE_DIR) + "/tests/support/relay_fixture.py",
                     "--cert",
                     leaf.cert.string(),
                     "--key",
                     leaf.key.string(),
                     "--turn-host",
                     turn_.host,
                     "--turn-port",
                     std::to_string(turn_.port),
                     "--turn-user",
                     turn_.user,
                     "--turn-password",
                     turn_.password,
                     "--ttl",
                     std::to_string(turn_.ttl),
                     "--listen",
                     listenAddress,
                     "--port",
                     std::to_string(port)},
                    fds[1]);
        close(fds[1]);
        std::string line;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
        close(fds[0]);
        unsigned wss = 0, ctl = 0;
        if (std::sscanf(line.c_str(), "%u %u", &wss, &ctl) != 2)
            throw std::runtime_error("relay fixture did not start");
        port_ = static_cast<std::uint16_t>(wss);
        control_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(ctl));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("relay fixture control port refused");
        reader_ = std::thread([this] { readEvents(); });
    }

    ~RelayFixture() {
        ::shutdown(control_, SHUT_RDWR);
        reader_.join();
        ::close(control_);
        proc_.stop();
    }

    std::uint16_t port() const { return port_; }
    const Turn& turn() const { return turn_; }

    // Runs one control command and waits for its answer; throws when the fixture reports an error.
    void command(nlohmann::json cmd) {
        const int req = nextReq_++;
        cmd["req"] = req;
        const std::string line = cmd.dump() + "\n";
        if (::send(control_, line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size()))
            throw std::runtime_error("control write failed");
        auto done = waitFor(
            [req](const nlohmann::json& e) { return e["event"] == "done" && e["req"] == req; },
            std::chrono::seconds(60));  // a flood command on a loaded machine takes a while
        if (!done) throw std::runtime_error("relay fixture did not answer " + cmd.dump());
        if (!(*done)["error"].is_null())
            throw std::runtime_error("relay fixture: " + (*done)["error"].dump());
    }

    // The first event (from the start) that satisfies `pred`, waiting up to `limit`.
    std::optional<nlohmann::json> waitFor(
        const std::function<bool(const nlohmann::json&)>& pred,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        std::optional<nlohmann::json> found;
        cv_.wait_for(lock, limit, [&] {
            for (const auto& e : events_)
                if (pred(e)) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }

    std::vector<nlohmann::json> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Messages of the given "type" that the relay received, in arrival order.
    std::vector<nlohmann::json> received(const std::string& type) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events())
            if (e["event"] == "recv" && e["message"].is_object() &&
                e["message"].value("type", "") == type)
                out.push_back(e["message"]);
        return out;
    }

  private:
    void readEvents() {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(control_, buf, sizeof buf, 0);
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                auto event = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
                pending.erase(0, nl + 1);
                if (event.is_discarded()) continue;
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(event));
                cv_.notify_all();
            }
        }
    }

    Turn turn_;
    ChildProcess proc_;
    std::uint16_t port_ = 0;
    int control_ = -1;
    int nextReq_ = 1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> events_;
};

}  // namespace nimbrel::testing
