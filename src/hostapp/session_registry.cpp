#include "hostapp/session_registry.hpp"

#include <algorithm>
#include <vector>

#include "protocol/binary_coder.hpp"
#include "protocol/control_message.hpp"

namespace nimbrel::hostapp {

std::optional<SessionRegistry::Admission> SessionRegistry::admit(
    const protocol::PublicKey& client, std::shared_ptr<transport::UDPSession> session,
    protocol::DisconnectReason pushedOutReason) {
    Admission admission;
    std::shared_ptr<transport::UDPSession> pushedOut;
    {
        std::lock_guard lock(mutex_);
        std::map<protocol::PublicKey, std::size_t> held;
        for (const auto& [slot, e] : entries_) ++held[e.client];
        const std::size_t same = held.count(client) ? held[client] : 0;
        if (same >= maxPerClient_) return std::nullopt;
        if (entries_.size() >= maxTotal_) {
            // Full: only a client with no session yet may take a place, from the client that
            // holds the most (of equals, the one that opened its newest session last).
            if (same > 0 || maxTotal_ == 0) return std::nullopt;
            auto victim = entries_.end();
            std::size_t most = 0;
            // Slots grow with admission, so walking backwards meets each client's newest first.
            for (auto it = entries_.end(); it != entries_.begin();) {
                --it;
                const std::size_t n = held[it->second.client];
                if (n > most) {
                    most = n;
                    victim = it;
                }
            }
            if (victim == entries_.end()) return std::nullopt;
            admission.pushedOut = victim->second.client;
            pushedOut = victim->second.session.lock();
            entries_.erase(victim);
        }
        admission.slot = next_++;
        entries_.emplace(admission.slot, Entry{client, session});
    }
    if (pushedOut) sayGoodbye(pushedOut, pushedOutReason);
    return admission;
}

void SessionRegistry::sayGoodbye(const std::shared_ptr<transport::UDPSession>& session,
                                 protocol::DisconnectReason reason) {
    // Both are posted to the session's strand in this order: the goodbye leaves first, past
    // whatever waits behind a full window (closing ends that wait).
    session->sendLastWord(protocol::BinaryEncoder::encode(
                              protocol::ControlMessage{protocol::ControlMessage::goodbye{reason}}),
                          protocol::Channel::control);
    session->close();
}

void SessionRegistry::release(std::uint64_t slot) {
    std::lock_guard lock(mutex_);
    entries_.erase(slot);
    if (entries_.empty()) emptied_.notify_all();
}

std::size_t SessionRegistry::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void SessionRegistry::endAll() {
    endWhere([](const protocol::PublicKey&) { return true; });
}

void SessionRegistry::endWhere(const std::function<bool(const protocol::PublicKey&)>& matches) {
    std::vector<std::shared_ptr<transport::UDPSession>> running;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [slot, e] : entries_)
            if (matches(e.client))
                if (auto s = e.session.lock()) running.push_back(std::move(s));
    }
    for (auto& s : running) sayGoodbye(s, protocol::DisconnectReason::userRequested);
}

bool SessionRegistry::waitUntilEmpty(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return emptied_.wait_for(lock, timeout, [&] { return entries_.empty(); });
}

}  // namespace nimbrel::hostapp
