#include "hostapp/session_registry.hpp"

#include <algorithm>
#include <vector>

#include "protocol/binary_coder.hpp"
#include "protocol/control_message.hpp"

namespace nimbrel::hostapp {

std::optional<std::uint64_t> SessionRegistry::admit(const protocol::PublicKey& client,
                                                    std::shared_ptr<transport::UDPSession> session) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= maxTotal_) return std::nullopt;
    const auto same = std::count_if(entries_.begin(), entries_.end(),
                                    [&](const auto& e) { return e.second.client == client; });
    if (static_cast<std::size_t>(same) >= maxPerClient_) return std::nullopt;
    const std::uint64_t slot = next_++;
    entries_.emplace(slot, Entry{client, session});
    return slot;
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
    const auto goodbye = protocol::BinaryEncoder::encode(protocol::ControlMessage{
        protocol::ControlMessage::goodbye{protocol::DisconnectReason::userRequested}});
    for (auto& s : running) {
        // Both are posted to the session's strand in this order: the goodbye leaves first.
        s->send(core::Bytes(goodbye), protocol::Channel::control);
        s->close();
    }
}

bool SessionRegistry::waitUntilEmpty(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return emptied_.wait_for(lock, timeout, [&] { return entries_.empty(); });
}

}  // namespace nimbrel::hostapp
