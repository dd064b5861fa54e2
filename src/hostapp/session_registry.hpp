#pragma once
// The sessions the host runs right now: bounded per client key and overall, so one paired client
// cannot exhaust the X server's clients or the machine's memory, and ended together at shutdown.
// The overall bound is shared fairly: when it is reached, a client without a session takes the
// newest session of the client that holds the most, so every paired device can always get one.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "protocol/control_message.hpp"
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

    struct Admission {
        std::uint64_t slot = 0;
        // The client whose newest session was ended to make room, when the host was full.
        std::optional<protocol::PublicKey> pushedOut;
    };
    // A slot for the client's new session, or nothing when a limit is reached. When the host is
    // full and this client has no session, the newest session of the client holding the most is
    // said goodbye (with `pushedOutReason`) and closed, and its place goes to this one.
    std::optional<Admission> admit(
        const protocol::PublicKey& client, std::shared_ptr<transport::UDPSession> session,
        protocol::DisconnectReason pushedOutReason = protocol::DisconnectReason::protocolError);
    void release(std::uint64_t slot);

    std::size_t count() const;
    // Says goodbye to every running session and closes it; their loops then tear down.
    void endAll();
    // Says goodbye to the sessions whose client key matches and closes them.
    void endWhere(const std::function<bool(const protocol::PublicKey&)>& matches);
    // Waits (blocking) until no session runs or the time is up; true when none runs.
    bool waitUntilEmpty(std::chrono::milliseconds timeout) const;

  private:
    static void sayGoodbye(const std::shared_ptr<transport::UDPSession>& session,
                           protocol::DisconnectReason reason);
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
