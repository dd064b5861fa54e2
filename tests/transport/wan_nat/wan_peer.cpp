// wan_peer: one end of a WAN connection as a process of its own, for the NAT scenario tests,
// which start it inside a network namespace.
//
//   wan_peer listen  --key FILE --folder DIR --relay HOST --port N
//     Runs a WAN host listener with the 32-byte static key in FILE; the paired clients' keys are
//     read from DIR (the key store's folder). Prints "status <case>[ <text>]" per status change
//     and "session path=<type>" per handed-over session, whose payloads it echoes on the channel
//     they came on. Runs until SIGTERM or SIGINT.
//
//   wan_peer connect --key FILE --host-fp FP --relay HOST --port N [--limit-ms N]
//     Connects to the host FP through the relay, sends a payload on the session and waits for
//     its echo. Prints "path=<type> echo=ok" and exits 0; otherwise prints "error: <text>" and
//     exits non-zero (2 connection failed, 3 wrong echo, 4 no echo in time, 5 overall limit).
//
//   wan_peer keyframe --key FILE --host-fp FP --relay HOST --port N [--limit-ms N]
//     Connects to a real host the same way and runs a client session on the connection: hello,
//     the host's welcome (10 s), the first whole video frame (20 s), which must be a keyframe
//     that decodes to one picture. Prints "path=<type> keyframe=<width>x<height>" and exits 0;
//     otherwise prints "error: <text>" (with "path=<type> " first once connected) and exits
//     non-zero (2 connection failed, 5 no connection within the limit, 6 no welcome, 7 no
//     frame, 8 no decodable keyframe).
//
// Relay TLS is checked against the system trust, so tests pass their authority in SSL_CERT_FILE.
// Log lines of the library go to stderr.
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/wan_connector.hpp"
#include "core/clock.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/noise_session.hpp"
#include "support/test_client.hpp"
#include "support/wan_party.hpp"
#include "transport/udp_session.hpp"
#include "transport/wan/ice_relay.hpp"
#include "transport/wan/wan_host_listener.hpp"
#include "transport/wan/wan_path.hpp"

namespace asio = boost::asio;
using namespace nimbrel;
using namespace nimbrel::transport::wan;
using nimbrel::transport::UDPSession;

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;  // one flushed line: the test reads them as they come
}

std::map<std::string, std::string> options(int argc, char** argv) {
    std::map<std::string, std::string> out;
    for (int i = 2; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
    return out;
}

std::string need(const std::map<std::string, std::string>& o, const std::string& name) {
    auto it = o.find(name);
    if (it == o.end()) throw std::runtime_error("missing " + name);
    return it->second;
}

protocol::PrivateKey readKey(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != 32) throw std::runtime_error("key file " + path + " is not 32 bytes");
    platform::crypto::Key32 raw{};
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    return protocol::PrivateKey(raw);
}

std::string statusLine(const RelayRegistrationStatus& s) {
    using C = RelayRegistrationStatus::Case;
    switch (s.kind) {
        case C::registered:
            return "status registered " + s.text;
        case C::disconnected:
            return "status disconnected " + s.text;
        case C::notConfigured:
            return "status notConfigured";
        case C::connecting:
            return "status connecting";
    }
    return "status ?";
}

// Ends the loop a moment after the closes just started, so they can run: a session, its path and
// the path's agent hold each other until the agent's close has gone through.
void stopAfterSettling(asio::io_context& io, asio::steady_timer& timer) {
    timer.expires_after(std::chrono::milliseconds(300));
    timer.async_wait([&io](const boost::system::error_code&) { io.stop(); });
}

// The connector of the connect and keyframe modes: --relay, --port.
WANConnector::Config connectorConfig(const std::map<std::string, std::string>& o,
                                     asio::any_io_executor ex) {
    WANConnector::Config config;
    config.clock = nimbrel::core::Clock::system();
    const std::string relay = need(o, "--relay");
    config.relayHost = [relay] { return relay; };
    config.signalingPort = std::stoi(need(o, "--port"));
    config.ice = testsupport::iceConfig(std::move(ex), testsupport::IceHosts::interfaces);
    return config;
}

// --limit-ms, 60 s without it.
std::chrono::milliseconds overallLimit(const std::map<std::string, std::string>& o) {
    return std::chrono::milliseconds(o.count("--limit-ms") ? std::stoi(o.at("--limit-ms")) : 60000);
}

int listen(const std::map<std::string, std::string>& o) {
    asio::io_context io;
    const auto key = readKey(need(o, "--key"));
    const auto fingerprint =
        nimbrel::protocol::makeFingerprint(platform::crypto::x25519::publicKey(key));
    WANHostListener::Config config;
    config.clock = nimbrel::core::Clock::system();
    const std::string relay = need(o, "--relay");
    config.relayHost = [relay] { return relay; };
    config.signalingPort = std::stoi(need(o, "--port"));
    config.ice = testsupport::iceConfig(io.get_executor(), testsupport::IceHosts::interfaces);
    config.keyFolder = need(o, "--folder");
    auto listener = WANHostListener::create(io.get_executor(), key, fingerprint, config);

    std::vector<std::shared_ptr<UDPSession>> sessions;
    auto onSession = [&sessions](std::shared_ptr<UDPSession> session, protocol::PublicKey,
                                 core::PathType path) -> asio::awaitable<void> {
        say("session path=" + std::string(core::rawValue(path)));
        std::weak_ptr<UDPSession> weak = session;
        session->start(
            [weak](UDPSession::Channel channel, core::Bytes payload) {
                if (auto s = weak.lock()) s->send(std::move(payload), channel);
            },
            [](auto) { say("session ended"); });
        sessions.push_back(std::move(session));
        co_return;
    };

    asio::steady_timer settle(io);
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([listener](const boost::system::error_code& ec, int) {
        if (!ec) listener->stop();
    });
    asio::co_spawn(io,
                   listener->start(onSession, {},
                                   [](const RelayRegistrationStatus& s) { say(statusLine(s)); }),
                   [&](std::exception_ptr e) {
                       if (e) say("error: " + core::errorText(e));
                       for (auto& s : sessions) s->close();
                       sessions.clear();
                       signals.cancel();
                       stopAfterSettling(io, settle);
                   });
    io.run();
    return 0;
}

int connect(const std::map<std::string, std::string>& o) {
    asio::io_context io;
    const auto key = readKey(need(o, "--key"));
    const WANConnector connector(io.get_executor(), connectorConfig(o, io.get_executor()));
    const auto limit = overallLimit(o);
    constexpr auto kEchoWait = std::chrono::seconds(10);

    int status = 5;
    std::shared_ptr<UDPSession> session;
    asio::steady_timer overall(io, limit);
    overall.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        say("error: no outcome within the limit");
        io.stop();
    });
    asio::steady_timer echoWait(io);
    asio::steady_timer settle(io);
    auto finish = [&](int code, const std::string& line) {
        say(line);
        status = code;
        if (session) session->close();
        session.reset();
        overall.cancel();
        echoWait.cancel();
        stopAfterSettling(io, settle);
    };

    // Distinct bytes, longer than a handshake datagram, so a wrong echo cannot pass.
    core::Bytes payload(600);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + 3);

    asio::co_spawn(io, connector.connect(need(o, "--host-fp"), "nat-host", key),
                   [&](std::exception_ptr e, WANConnection result) {
                       if (e) {
                           finish(2, "error: " + core::errorText(e));
                           return;
                       }
                       session = result.session;
                       const std::string path(core::rawValue(result.pathType));
                       session->start(
                           [&, path](UDPSession::Channel, core::Bytes echoed) {
                               asio::post(io, [&, path, echoed = std::move(echoed)] {
                                   if (status != 5) return;
                                   if (echoed == payload)
                                       finish(0, "path=" + path + " echo=ok");
                                   else
                                       finish(3, "path=" + path + " echo=mismatch");
                               });
                           },
                           [](auto) {});
                       session->send(payload, UDPSession::Channel::control);
                       echoWait.expires_after(kEchoWait);
                       echoWait.async_wait([&, path](const boost::system::error_code& ec) {
                           if (!ec && status == 5) finish(4, "path=" + path + " echo=timeout");
                       });
                   });
    io.run();
    return status;
}

int keyframe(const std::map<std::string, std::string>& o) {
    asio::io_context io;
    const auto key = readKey(need(o, "--key"));
    const std::string hostFingerprint = need(o, "--host-fp");
    const WANConnector connector(io.get_executor(), connectorConfig(o, io.get_executor()));
    const auto limit = overallLimit(o);
    testsupport::TestClient client(key);

    // The session runs on this thread while the test client's waits block the main one.
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    int status = 0;
    try {
        auto result = asio::co_spawn(io, connector.connect(hostFingerprint, "nat-host", key),
                                     asio::use_future);
        if (result.wait_for(limit) != std::future_status::ready) {
            status = 5;
            say("error: no connection within the limit");
        } else {
            std::optional<WANConnection> connection;
            try {
                connection = result.get();
            } catch (...) {
                status = 2;
                say("error: " + core::errorText(std::current_exception()));
            }
            if (connection) {
                const std::string path =
                    "path=" + std::string(core::rawValue(connection->pathType));
                client.adoptSession(connection->session);
                client.sendHello();
                if (!client.waitForControl<protocol::ControlMessage::welcome>(
                        std::chrono::seconds(10))) {
                    status = 6;
                    say(path + " error: no welcome");
                } else if (!client.waitFor([&] { return !client.frames().empty(); },
                                           std::chrono::seconds(20))) {
                    status = 7;
                    say(path + " error: no video frame");
                } else {
                    const auto first = client.frames().front();
                    std::vector<testsupport::Picture> pictures;
                    try {
                        if (first.envelope.isKeyframe) {
                            testsupport::VideoDecoder decoder(first.envelope.codec);
                            pictures = decoder.decode(first.envelope);
                        }
                    } catch (const std::exception& e) {
                        say(path + " error: " + e.what());
                    }
                    if (pictures.size() == 1) {
                        say(path + " keyframe=" + std::to_string(pictures[0].width) + "x" +
                            std::to_string(pictures[0].height));
                    } else {
                        status = 8;
                        say(path + " error: the first frame is no decodable keyframe");
                    }
                }
                client.send(protocol::ControlMessage{
                    protocol::ControlMessage::goodbye{protocol::DisconnectReason::userRequested}});
                client.closeSession();
            }
        }
    } catch (const std::exception& e) {
        status = 1;
        say(std::string("error: ") + e.what());
    }
    // As in the other modes: the closes run before the loop ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    work.reset();
    io.stop();
    runner.join();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    core::log::setStderrEcho(true);
    if (argc < 2) {
        std::cerr << "usage: wan_peer listen|connect|keyframe --option value ...\n";
        return 64;
    }
    try {
        const std::string mode = argv[1];
        const auto o = options(argc, argv);
        if (mode == "listen") return listen(o);
        if (mode == "connect") return connect(o);
        if (mode == "keyframe") return keyframe(o);
        std::cerr << "unknown mode " << mode << "\n";
        return 64;
    } catch (const std::exception& e) {
        say(std::string("error: ") + e.what());
        return 1;
    }
}
