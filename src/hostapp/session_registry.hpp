#pragma once
// The sessions the host runs right now: bounded per client key and overall, so one paired client
// cannot exhaust the X server's clients or the machine's memory, and ended together at shutdown.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "protocol/noise_session.hpp"
#include "transport/udp_session.hpp"

namespace nimbrel::hostapp {

class SessionRegistry {
public:
    // A handful per device is more than any user opens; beyond that it is a runaway client.
    static constexpr std::size_t kMaxSessionsPerClient = 4;
    static constexpr std::size_t kMaxSessions = 16;

    SessionRegistry(std::size_t maxPerClient = kMaxSessionsPerClient,
                    std::size_t maxTotal = kMaxSessions)
        : maxPerClient_(maxPerClient), maxTotal_(maxTotal) {}

    // A slot for the client's new session, or nothing when a limit is reached.
    std::optional<std::uint64_t> admit(const protocol::PublicKey& client,
                                       std::shared_ptr<transport::UDPSession> session);
    void release(std::uint64_t slot);

    std::size_t count() const;
    // Says goodbye to every running session and closes it; their loops then tear down.
    void endAll();
    // Says goodbye to the sessions whose client key matches and closes them.
    void endWhere(const std::function<bool(const protocol::PublicKey&)>& matches);
    // Waits (blocking) until no session runs or the time is up; true when none runs.
    bool waitUntilEmpty(std::chrono::milliseconds timeout) const;

private:
    struct Entry {
        protocol::PublicKey client;
        std::weak_ptr<transport::UDPSession> session;
    };
    const std::size_t maxPerClient_;
    const std::size_t maxTotal_;
    mutable std::mutex mutex_;
    mutable std::condition_variable emptied_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_ = 1;
};

}  // namespace nimbrel::hostapp
