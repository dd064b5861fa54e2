/*
 * Races a receive against a timer, turns a failed key load into an empty list, and draws a nonzero
 * random number by rejection.
 */
#include "transport/handshake_steps.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/once.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/keychain_store.hpp"

namespace nimbrel::transport {

namespace asio = boost::asio;

asio::awaitable<std::optional<core::Bytes>> receiveWithin(DatagramConnection& connection,
                                                          core::Clock& clock,
                                                          core::Duration limit) {
    core::Once<std::optional<core::Bytes>> once;
    // Both handlers capture `once`, so a datagram, a receive error or the timeout can end the same
    // wait.
    connection.asyncReceive([once](boost::system::error_code ec, core::ByteSpan d) {
        if (ec)
            once.resolve(std::nullopt);
        else
            once.resolve(core::Bytes(d.begin(), d.end()));
    });
    auto timer = clock.makeTimer(co_await asio::this_coro::executor);
    timer->expiresAfter(limit);
    timer->asyncWait([once](boost::system::error_code ec) {
        // Only a wait that ends without an error counts as the timeout.
        if (!ec) once.resolve(std::nullopt);
    });
    auto result = co_await once.wait(asio::use_awaitable);
    timer->cancel();
    co_return result;
}

std::vector<protocol::PublicKey> loadPairedKeys(const std::filesystem::path& keyFolder) {
    try {
        return protocol::KeychainStore::loadAllPeers(keyFolder);
    } catch (const std::exception&) {
        return {};
    }
}

std::uint32_t drawSessionID() {
    // Rejection sampling keeps the draw uniform below 0xFFFFFFFE.
    for (;;) {
        const std::uint32_t r = platform::crypto::randomU32();
        // The shift by one excludes 0 and cannot overflow: 0 gives 1, and 0xFFFFFFFD gives
        // 0xFFFFFFFE. The two highest values are drawn again.
        if (r < 0xFFFFFFFEu) return r + 1;
    }
}

}  // namespace nimbrel::transport
