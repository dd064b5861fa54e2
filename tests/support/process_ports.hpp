#pragma once
// The local ports of another process's sockets, from its descriptors and the kernel's socket
// tables: how tests and benchmarks find a host program that picked its own ports.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace nimbrel::testsupport {

namespace detail {

// The first socket of `pid` in the given tables (in state `state`, when given).
inline std::optional<std::uint16_t> socketPortOf(pid_t pid,
                                                 std::initializer_list<const char*> tables,
                                                 const char* state) {
    namespace fs = std::filesystem;
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = fs::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    for (const char* table : tables) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (!inodes.count(inode) || (state && st != state)) continue;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            return static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    return std::nullopt;
}

}  // namespace detail

// The local port of the one UDP socket the process holds (the session port).
inline std::optional<std::uint16_t> udpPortOf(pid_t pid) {
    return detail::socketPortOf(pid, {"/proc/net/udp6", "/proc/net/udp"}, nullptr);
}

// The local port of the one listening TCP socket the process holds (the pairing service).
inline std::optional<std::uint16_t> tcpListenPortOf(pid_t pid) {
    return detail::socketPortOf(pid, {"/proc/net/tcp6", "/proc/net/tcp"}, "0A");
}

// The UDP port `pid` opens, waiting up to `limit` for it (a host program that is starting).
inline std::optional<std::uint16_t> waitForUdpPort(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto port = udpPortOf(pid)) return port;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace nimbrel::testsupport
