/*
 * Settles one pairing request as yes or no. The gate first says whether the source may ask; if so,
 * the approver's answer and a deadline timer race to resolve a single outcome, which is then
 * reported back to the gate and logged. Refusal, silence and cancellation all come out as false.
 */
#include "transport/lan/pairing_approval.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/log_budget.hpp"
#include "core/once.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "transport/lan/pairing_server.hpp"

namespace nimbrel::transport::lan {

namespace asio = boost::asio;

const char* pairingPathText(core::PathType path) {
    return path == core::PathType::relay ? "over the relay" : "on the local network";
}

// Counts from 1, so the default id of 0 in PairingRequest stays apart from the ids handed out. The
// atomic lets several threads draw ids without a lock.
std::uint64_t nextPairingRequestId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

// The approver, request and prefix are taken by value so that they live in the coroutine across
// the wait. The clock and the gate are references and must outlive it.
asio::awaitable<bool> askApproval(PairingApprover approver, PairingRequest request,
                                  core::Clock& clock, core::TimePoint deadline,
                                  std::string logPrefix, PairingGate& gate) {
    enum Outcome { allowed, declined, busy, closed, lapsed, held };
    const std::string who = "\"" + PairingServer::printableLabel(request.label) + "\" " +
                            protocol::makeFingerprint(request.clientKey).substr(0, 12) + " " +
                            pairingPathText(request.path);
    const std::string source = request.source;
    const auto turn = gate.beginQuestion(source);
    // Remains `held` when the gate refuses the question; the branch below replaces it once a
    // question is put.
    int result = held;
    if (turn == PairingGate::Question::ask) {
        core::Once<int> outcome;
        auto timer = clock.makeTimer(co_await asio::this_coro::executor);
        timer->expiresAt(deadline);
        timer->asyncWait([outcome](boost::system::error_code ec) {
            // Cancelling the timer also runs this handler, but with an error, so only a real
            // expiry counts as a lapse.
            if (!ec) outcome.resolve(lapsed);
        });
        // Without an `ask` function only the timer is left to resolve the outcome, so the request
        // waits out its deadline and is declined.
        if (approver.ask)
            approver.ask(request, [outcome](PairingAnswer answer) {
                outcome.resolve(answer == PairingAnswer::allowed    ? allowed
                                : answer == PairingAnswer::declined ? declined
                                : answer == PairingAnswer::busy     ? busy
                                                                    : closed);
            });
        // Set before the wait so that an exception from it leaves the result as a lapse, and the
        // clean-up below still runs.
        result = lapsed;
        try {
            result = co_await outcome.wait();
        } catch (...) {
            // The exchange was cancelled (the service stopped): the question goes with it.
            outcome.resolve(lapsed);
        }
        timer->cancel();
        if (result == lapsed && approver.withdraw) approver.withdraw(request.id);
        // Must follow each question the gate let through, or the source keeps an open question and
        // its next ones are refused. A lapse is reported as declined, so ignoring a device
        // lengthens its pause just as a refusal does.
        gate.endQuestion(source, result == allowed  ? PairingGate::Ended::allowed
                                 : result == busy   ? PairingGate::Ended::busy
                                 : result == closed ? PairingGate::Ended::closed
                                                    : PairingGate::Ended::declined);
    }
    const std::string line = logPrefix + "pairing request from " + who;
    switch (result) {
        // A person's answer is always written: one line per click.
        case allowed:
            gate.log().writeAlways(core::log::Level::info, line + ": allowed by the user");
            break;
        case declined:
            gate.log().writeAlways(core::log::Level::info, line + ": declined by the user");
            break;
        default:
            gate.log().write(core::log::Level::info, [&] {
                switch (result) {
                    case busy:
                        return line + ": declined: another device is waiting for an answer";
                    case closed:
                        return line + ": declined: pairing is not open";
                    case lapsed:
                        return line + ": not answered in time; declined";
                    // Only `held` gets here, and `turn` tells whether an open question or a pause
                    // was the cause.
                    default:
                        return line + (turn == PairingGate::Question::open
                                           ? ": declined: its earlier request is still waiting "
                                             "for an answer"
                                           : ": declined: asked too recently");
                }
            });
    }
    co_return result == allowed;
}

}  // namespace nimbrel::transport::lan
