/*
 * Brings the server up in one straight pass on the calling thread, then parks that thread until a
 * signal arrives. The key must load before anything else, since the server and the printed pairing
 * phrase both derive from it; a failure there or in the server's start returns 1, while a failed
 * display listing is only reported. Network work runs on a small pool over one io_context, and the
 * calling thread does the teardown, so it can wait for sessions that still need the pool.
 */
#include "hostapp/headless_host.hpp"

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "hostapp/host_identity.hpp"
#include "hostapp/entry_point.hpp"
#include "hostapp/host_server.hpp"
#include "hostapp/lan_handshake.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/keychain_store.hpp"
#include "protocol/paired_device_store.hpp"
#include "protocol/pairing_phrase.hpp"

namespace nimbrel::hostapp {

namespace asio = boost::asio;

namespace {

std::string machineName() {
    // The zeroed buffer is one byte longer than the size passed to gethostname, so a name cut off
    // at 255 bytes still ends in a zero. A failed call and an empty name both give the fallback.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "Nimbrel host";
    return name;
}

}  // namespace

int runHeadlessHost(bool armPairing) {
    // Sessions come and go on a few threads; two arenas keep freed session memory reusable
    // instead of stranded in one arena per thread that ever allocated.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::mallopt(M_ARENA_MAX, 2);
#endif
    // The launch check only informs: an issue is logged and start-up goes on.
    const HostIdentity identity = HostIdentity::current();
    if (auto issue = identity.issue()) {
        core::log::line("[QuorrelHost] \u26a0\ufe0f TCC launch problem: " + identity.summary() +
                        "\n[QuorrelHost]    " + *issue +
                        "\n[QuorrelHost]    The Screen Recording grant in System Settings will not "
                        "apply to this process, which is why macOS asks again every time capture "
                        "starts.");
    } else {
        core::log::line("[QuorrelHost] launch identity OK \u2014 " + identity.summary());
    }

    protocol::PrivateKey key;
    try {
        key = protocol::KeychainStore::loadOrGenerate(protocol::KeychainStore::kHostStaticLabel);
    } catch (const std::exception& e) {
        // Nothing has been started yet, so returning here needs no teardown.
        std::fprintf(stderr, "nimbrel-host: cannot load or create the host key: %s\n", e.what());
        return 1;
    }
    const protocol::PublicKey publicKey = platform::crypto::x25519::publicKey(key);

    // Stays empty when the enumeration throws; the server still starts with no displays to offer.
    std::vector<hostkit::DisplayDescriptor> displays;
    try {
        displays = hostkit::x11::X11DisplayEnumerator().currentDisplays();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nimbrel-host: cannot list the displays (%s); sessions will be refused\n",
                     e.what());
    }

    asio::io_context io;
    HostServer::Options options;
    auto server = HostServer::create(io.get_executor(), key, options);
    try {
        server->start(
            machineName(), displays,
            [](int delta) {
                core::log::line(std::string("[NimbrelHost] session ") +
                                (delta > 0 ? "started" : "ended"));
            },
            [](protocol::PublicKey clientKey, std::string label) {
                // The fingerprint is the shared key between the two stores: the peer key is saved
                // under it and the device list entry carries it.
                const std::string fp = makeFingerprint(clientKey);
                try {
                    protocol::KeychainStore::savePeer(clientKey, fp);
                } catch (const std::exception& e) {
                    core::log::line(std::string("[NimbrelHost] could not store a paired key: ") +
                                    e.what());
                    // Leaving here keeps the device list from showing a device whose key was not
                    // stored.
                    return;
                }
                protocol::PairedDeviceStore::shared().upsert(
                    {fp, label, std::chrono::system_clock::now()});
                core::log::line("[NimbrelHost] paired device " + fp.substr(0, 12));
            });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nimbrel-host: cannot start the server: %s\n", e.what());
        return 1;
    }

    // A headless host has no pairing window: starting it with the pairing flag is the user's
    // go-ahead for one device.
    if (armPairing) server->armPairing();

    // The fingerprint, phrase and ports are printed only to a terminal, so output redirected to a
    // file or a service log does not receive them.
    if (::isatty(STDOUT_FILENO)) {
        std::printf("Nimbrel host \"%s\" is running.\n", machineName().c_str());
        std::printf("  fingerprint:    %s\n", server->fingerprint().c_str());
        std::printf("  pairing phrase: %s\n", protocol::PairingPhrase::derive(publicKey).c_str());
        if (auto p = server->sessionPort()) std::printf("  session port:   %u/udp\n", *p);
        if (auto p = server->pairingPort()) std::printf("  pairing port:   %u/tcp\n", *p);
        if (armPairing)
            std::printf("  pairing:        open for one device for 10 minutes\n");
        else
            std::printf("  pairing:        closed (start with %s to pair a device)\n", kPairFlag);
        std::printf("Press Ctrl-C to stop.\n");
        std::fflush(stdout);
    }

    // Shutdown is a sequence: sessions say goodbye and tear down (stopping and joining their
    // capture, encoder and audio threads) while the io threads still run; only then do the
    // threads stop and the io_context go.
    std::promise<void> stopRequested;
    // A promise accepts one value and throws on a second set_value, so the flag keeps the handler
    // to a single call.
    std::once_flag once;
    // From here SIGINT and SIGTERM no longer end the process by default. One that arrives before
    // the pool runs is queued and handled once io.run() starts.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) {
        std::call_once(once, [&] { stopRequested.set_value(); });
    });
    // Between two and four threads: 16 cores give 4, 1 core gives 2, and 0, which means the count
    // is unknown, also gives 2.
    const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    // The calling thread is not part of the pool, so blocking it here and in waitForSessions holds
    // up no handler.
    stopRequested.get_future().wait();
    server->stop();
    if (!server->waitForSessions(std::chrono::seconds(10)))
        core::log::line("[NimbrelHost] sessions still running at exit");
    // Makes io.run() return even with operations still pending; without it the joins could wait
    // forever. The joins must come before the return, because the handlers refer to locals of this
    // function.
    io.stop();
    for (auto& t : pool) t.join();
    return 0;
}

}  // namespace nimbrel::hostapp
