#pragma once
// What a process holds, from /proc: its threads, open descriptors and resident memory, for tests
// and benchmarks that check that work which ended gave back everything it took.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace nimbrel::testsupport {

struct ProcessResources {
    int threads = 0;
    int fds = 0;
    bool operator==(const ProcessResources&) const = default;
};

inline ProcessResources resourcesOf(pid_t pid = ::getpid()) {
    namespace fs = std::filesystem;
    const fs::path proc = "/proc/" + std::to_string(pid);
    ProcessResources r;
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++r.threads;
    for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++r.fds;
    return r;
}

// Resident set size of `pid` in MiB (0 when it cannot be read).
inline double residentMiB(pid_t pid = ::getpid()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The resources of `pid` once they are at most `idle` (threads that were told to end may take a
// moment to be gone), or as they are when `limit` has passed.
inline ProcessResources waitForIdle(const ProcessResources& idle, std::chrono::milliseconds limit,
                                    pid_t pid = ::getpid()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const ProcessResources now = resourcesOf(pid);
        if ((now.threads <= idle.threads && now.fds <= idle.fds) ||
            std::chrono::steady_clock::now() >= deadline)
            return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace nimbrel::testsupport
