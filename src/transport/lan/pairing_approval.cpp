#include "transport/lan/pairing_approval.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/once.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "transport/lan/pairing_server.hpp"

namespace nimbrel::transport::lan {

namespace asio = boost::asio;

const char* pairingPathText(core::PathType path) {
    return path == core::PathType::relay ? "over the relay" : "on the local network";
}

std::uint64_t nextPairingRequestId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

asio::awaitable<bool> askApproval(PairingApprover approver, PairingRequest request,
                                  core::Clock& clock, core::TimePoint deadline,
                                  std::string logPrefix) {
    enum Outcome { denied, allowed, lapsed };
    const std::string who = "\"" + PairingServer::printableLabel(request.label) + "\" " +
                            protocol::makeFingerprint(request.clientKey).substr(0, 12) + " " +
                            pairingPathText(request.path);
    core::Once<int> outcome;
    auto timer = clock.makeTimer(co_await asio::this_coro::executor);
    timer->expiresAt(deadline);
    timer->asyncWait([outcome](boost::system::error_code ec) {
        if (!ec) outcome.resolve(lapsed);
    });
    core::log::line(logPrefix + "pairing request from " + who + ": asking the user");
    if (approver.ask)
        approver.ask(request, [outcome](bool allow) { outcome.resolve(allow ? allowed : denied); });
    int result = lapsed;
    try {
        result = co_await outcome.wait();
    } catch (...) {
        // The exchange was cancelled (the service stopped): the question goes with it.
        outcome.resolve(lapsed);
    }
    timer->cancel();
    if (result == lapsed && approver.withdraw) approver.withdraw(request.id);
    core::log::line(logPrefix + "pairing request from " + who +
                    (result == allowed  ? ": allowed by the user"
                     : result == denied ? ": declined by the user"
                                        : ": not answered in time; declined"));
    co_return result == allowed;
}

}  // namespace nimbrel::transport::lan
