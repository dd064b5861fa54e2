#pragma once
// The user's approval of one pairing. The phrase derives from the host key that every offer
// carries, so a response that checks out proves nothing about who sent it: before the host
// confirms, the user is asked about the device (its label, key fingerprint and the path it came
// by). The question times out as a decline before the client gives up on the exchange.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/clock.hpp"
#include "core/constants.hpp"
#include "protocol/noise_session.hpp"
#include "transport/lan/pairing_gate.hpp"

namespace nimbrel::transport::lan {

// "on the local network" / "over the relay", as log lines and questions name the way a pairing
// reached the host: `direct` on the local network, `relay` through the relay's signalling.
const char* pairingPathText(core::PathType path);

struct PairingRequest {
    std::uint64_t id = 0;  // tells the questions apart; unique per process
    protocol::PublicKey clientKey{};
    // As the client sent it, with controls and format characters replaced (core/visible_text):
    // show it as plain text only.
    std::string label;
    core::PathType path = core::PathType::direct;
    std::string source;  // where it came from (pairing_gate.hpp); limits go by it
};

// What became of a question: a person allowed or declined it, or nobody was asked since another
// question was showing (`busy`) or pairing was not open (`closed`).
enum class PairingAnswer { allowed, declined, busy, closed };

struct PairingApprover {
    // Shows the question. `answer` may be called from any thread; only its first call counts,
    // and none after the question was withdrawn.
    std::function<void(const PairingRequest& request, std::function<void(PairingAnswer)> answer)>
        ask;
    // The question lapsed unanswered (or its exchange ended): stop showing it.
    std::function<void(std::uint64_t id)> withdraw;
    explicit operator bool() const { return static_cast<bool>(ask); }
};

// The pairing client gives its whole exchange 20 s from the connection; a question that runs
// past 15 s would confirm a pairing the client has already abandoned.
inline constexpr core::Duration kApprovalLimit = std::chrono::seconds(15);

// Asks `approver` about `request` and waits for the answer until `deadline`; no answer by then
// (or the wait being cancelled) is a decline. A source that `gate` holds back is declined
// unasked. Logs the outcome with `logPrefix`, through the gate's log budget unless a person
// answered.
boost::asio::awaitable<bool> askApproval(PairingApprover approver, PairingRequest request,
                                         core::Clock& clock, core::TimePoint deadline,
                                         std::string logPrefix, PairingGate& gate);

// A new request id.
std::uint64_t nextPairingRequestId();

}  // namespace nimbrel::transport::lan
