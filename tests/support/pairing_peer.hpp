#pragma once
// A pairing client on plain sockets from a chosen loopback address, every wait bounded: floods
// of pairing requests from one source, or a device that retries, against the real service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "protocol/pairing_exchange.hpp"
#include "transport/lan/pairing_framing.hpp"

namespace nimbrel::testsupport {

// One pairing exchange from a chosen loopback address on plain sockets, each wait bounded.
class PairingPeer {
  public:
    PairingPeer(std::string address, std::uint16_t port)
        : address_(std::move(address)), port_(port) {}
    ~PairingPeer() { close(); }

    bool connect() {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        // Closing resets the connection: a flood of them leaves no TIME_WAIT behind to run the
        // machine out of ports.
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address_.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port_);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
               ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    std::optional<nimbrel::core::Bytes> frame(std::chrono::milliseconds limit) {
        std::array<std::uint8_t, 2> prefix{};
        if (!read(prefix.data(), 2, limit)) return std::nullopt;
        nimbrel::core::Bytes f(nimbrel::core::loadBE16(prefix.data()));
        if (f.empty() || !read(f.data(), f.size(), limit)) return std::nullopt;
        return f;
    }
    bool send(const nimbrel::core::Bytes& frame) {
        const nimbrel::core::Bytes framed = *nimbrel::transport::lan::PairingFraming::encode(frame);
        return ::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(framed.size());
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Connects, answers the offer with a valid response and waits for the host's verdict.
    // True when the verdict came (whatever it was).
    bool exchange(const nimbrel::protocol::PrivateKey& key, const std::string& phrase,
                  const std::string& label, std::chrono::milliseconds verdictLimit) {
        if (!connect()) return false;
        auto offer = frame(std::chrono::milliseconds(2000));
        if (!offer) return false;
        nimbrel::protocol::ClientPairingState state(key, phrase, label);
        if (!send(state.processOffer(*offer).responseFrame)) return false;
        const bool answered = frame(verdictLimit).has_value();
        close();
        return answered;
    }

  private:
    bool read(std::uint8_t* p, std::size_t n, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (n > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd pfd{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                return false;
            const ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    std::string address_;
    std::uint16_t port_;
    int fd_ = -1;
};

}  // namespace nimbrel::testsupport
