#pragma once
// A stranger's flood of the session port: well-formed knocks with ever new keys from many
// loopback source addresses (127.66.x.y, one socket each, standing in for spoofed sources) or
// from many ports of one address, sent by one thread with sendmmsg at a given rate or as fast as
// it goes. In its sniffed-key form every knock carries one paired client's key, as anyone who saw
// that client knock can send, and is followed by a garbage Noise message 1 of the right length.
// Also a paired client that knocks and completes the Noise handshake while the flood runs,
// knocking again where the flood crowded its datagrams out. Header-only: the front door's tests
// and its benchmark share it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/noise_handshake.hpp"
#include "support/process_resources.hpp"
#include "transport/lan/handshake_datagrams.hpp"

namespace nimbrel::testsupport {

class KnockFlood {
  public:
    struct Options {
        double perSecond = 0;  // 0: no pacing
        // Sockets, fewer when the descriptor limit is tight.
        std::size_t sources = 1000;
        // All sockets on 127.66.0.1 (one source address, many ports), not one address each.
        bool oneAddress = false;
        // Knock with this key, each knock followed by a garbage 96-byte message 1.
        std::optional<protocol::PublicKey> sniffedKey;
    };

    explicit KnockFlood(std::uint16_t port, double perSecond = 0, std::size_t sources = 1000)
        : KnockFlood(port, Options{perSecond, sources, false, std::nullopt}) {}

    KnockFlood(std::uint16_t port, const Options& options)
        : perSecond_(options.perSecond), sniffed_(options.sniffedKey.has_value()) {
        std::size_t sources = options.sources;
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
            sources = std::min<std::size_t>(sources, lim.rlim_cur > 300 ? lim.rlim_cur - 200 : 50);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (std::size_t i = 0; i < sources; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr =
                options.oneAddress
                    ? htonl((127u << 24) | (66u << 16) | 1u)
                    : htonl((127u << 24) | (66u << 16) | ((i / 250) << 8) | (i % 250 + 1));
            // The hellos that come back are of no interest: a small buffer holds few of them.
            const int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
        // Fresh keys for every knock of a batch, and a batch per source differs from the last.
        knocks_.resize(kKeys);
        for (auto& k : knocks_) {
            std::copy(transport::lan::kMagicKnock.begin(), transport::lan::kMagicKnock.end(),
                      k.begin());
            if (options.sniffedKey)
                std::copy(options.sniffedKey->begin(), options.sniffedKey->end(), k.begin() + 4);
            else
                platform::crypto::randomBytes(std::span<std::uint8_t>(k.data() + 4, 32));
        }
        if (sniffed_) {
            garbage_.resize(kKeys);
            for (auto& g : garbage_) {
                std::copy(transport::lan::kMagicNoise1.begin(), transport::lan::kMagicNoise1.end(),
                          g.begin());
                platform::crypto::randomBytes(std::span<std::uint8_t>(g.data() + 4, g.size() - 4));
            }
        }
    }
    ~KnockFlood() {
        stop();
        for (int fd : fds_) ::close(fd);
    }
    KnockFlood(const KnockFlood&) = delete;
    KnockFlood& operator=(const KnockFlood&) = delete;

    std::size_t sources() const { return fds_.size(); }

    void start() {
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Datagrams sent (a knock and its message 1 count as two).
    std::uint64_t sent() const { return sent_.load(); }

  private:
    static constexpr std::size_t kKeys = 4096;
    static constexpr std::size_t kBatch = 32;

    void run() {
        std::array<mmsghdr, kBatch> msgs{};
        std::array<iovec, kBatch> iovs{};
        std::size_t next = 0;
        const auto start = std::chrono::steady_clock::now();
        while (running_) {
            for (int fd : fds_) {
                for (std::size_t i = 0; i < kBatch; ++i) {
                    // Sniffed: knock, message 1, knock, ... from the one socket, so that every
                    // message 1 follows a knock of its endpoint.
                    const std::size_t n = next++;
                    if (sniffed_ && n % 2 == 1) {
                        auto& g = garbage_[(n / 2) % kKeys];
                        iovs[i] = iovec{g.data(), g.size()};
                    } else {
                        auto& k = knocks_[n % kKeys];
                        iovs[i] = iovec{k.data(), k.size()};
                    }
                    msgs[i].msg_hdr = msghdr{};
                    msgs[i].msg_hdr.msg_iov = &iovs[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                }
                const int n = ::sendmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT);
                if (n > 0) sent_ += static_cast<std::uint64_t>(n);
                if (!running_) break;
                if (perSecond_ > 0) {
                    const auto due =
                        start +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(sent_) / perSecond_));
                    if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
                }
            }
        }
    }

    const double perSecond_;
    const bool sniffed_;
    std::vector<int> fds_;
    std::vector<std::array<std::uint8_t, 36>> knocks_;
    std::vector<std::array<std::uint8_t, 4 + 96>> garbage_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

// A paired client's whole handshake on 127.0.0.1: knock until the hello comes (every `retry`),
// then Noise message 1 until message 2 comes, a new knock and a new message 1 after each silent
// `retry`. A message 1 that went unanswered may still have opened a session on its port (the
// answer was lost or late), where later knocks would land in that session: like a real client,
// the next try then starts from a new port. The time it took, or nothing when `limit` passed
// first.
inline std::optional<std::chrono::duration<double>> pairedHandshake(
    std::uint16_t port, const protocol::PrivateKey& clientKey, const protocol::PublicKey& hostKey,
    std::chrono::milliseconds limit,
    std::chrono::milliseconds retry = std::chrono::milliseconds(100)) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    int fd = -1;
    auto openSocket = [&] {
        if (fd >= 0) ::close(fd);
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            fd = -1;
        }
        return fd >= 0;
    };
    if (!openSocket()) return std::nullopt;
    auto sendBytes = [&](const core::Bytes& d) { (void)::send(fd, d.data(), d.size(), 0); };
    // The next datagram starting with `magic`, until the retry time is up.
    auto await = [&](const std::array<std::uint8_t, 4>& magic) -> std::optional<core::Bytes> {
        const auto until = std::min(clock::now() + retry, start + limit);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            core::Bytes buf(2048);
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n < 4) continue;
            buf.resize(static_cast<std::size_t>(n));
            if (std::equal(magic.begin(), magic.end(), buf.begin())) return buf;
        }
    };
    core::Bytes knock(transport::lan::kMagicKnock.begin(), transport::lan::kMagicKnock.end());
    const auto clientPub = platform::crypto::x25519::publicKey(clientKey);
    knock.insert(knock.end(), clientPub.begin(), clientPub.end());
    std::optional<std::chrono::duration<double>> took;
    while (!took && clock::now() - start < limit) {
        sendBytes(knock);
        if (!await(transport::lan::kMagicHello)) continue;
        protocol::NoiseInitiator initiator(clientKey, hostKey);
        core::Bytes noise1(transport::lan::kMagicNoise1.begin(),
                           transport::lan::kMagicNoise1.end());
        const auto m1 = initiator.writeMessage1();
        noise1.insert(noise1.end(), m1.begin(), m1.end());
        sendBytes(noise1);
        const auto noise2 = await(transport::lan::kMagicNoise2);
        if (!noise2) {
            if (!openSocket()) break;
            continue;
        }
        try {
            initiator.readMessage2(core::ByteSpan(*noise2).subspan(4));
            took = clock::now() - start;
        } catch (const std::exception&) {
        }
    }
    if (fd >= 0) ::close(fd);
    return took;
}

}  // namespace nimbrel::testsupport
