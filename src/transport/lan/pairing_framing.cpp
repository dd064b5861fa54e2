/*
 * Moves length-prefixed frames over a TCP socket. Sending builds prefix and body in one buffer;
 * receiving reads two bytes, then as many as they announce. Socket errors come back as false or an
 * empty optional, so callers test the result, and the timed read reports a late frame the same way
 * as a failed one.
 */
#include "transport/lan/pairing_framing.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace nimbrel::transport::lan::PairingFraming {

namespace asio = boost::asio;

std::optional<core::Bytes> encode(core::ByteSpan frame) {
    // The limit is the largest value 16 bits can hold, which keeps the cast below lossless. A
    // frame of 300 bytes becomes 01 2C followed by the body, 302 bytes in all.
    if (frame.size() > kMaxFrameSize) return std::nullopt;
    core::Bytes out(2 + frame.size());
    core::storeBE16(out.data(), static_cast<std::uint16_t>(frame.size()));
    std::copy(frame.begin(), frame.end(), out.begin() + 2);
    return out;
}

asio::awaitable<bool> sendFrame(asio::ip::tcp::socket& socket, core::ByteSpan frame) {
    // Held in a local because asio::buffer only points at the bytes, which must stay alive until
    // the write completes.
    auto framed = encode(frame);
    if (!framed) co_return false;
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(*framed),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<std::optional<core::Bytes>> recvExact(asio::ip::tcp::socket& socket,
                                                      std::size_t count) {
    core::Bytes buf(count);
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read(socket, asio::buffer(buf),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n != count) co_return std::nullopt;
    co_return buf;
}

asio::awaitable<std::optional<core::Bytes>> recvFrame(asio::ip::tcp::socket& socket) {
    auto prefix = co_await recvExact(socket, 2);
    if (!prefix) co_return std::nullopt;
    const std::size_t length = core::loadBE16(prefix->data());
    // Refused before any body is read. The two-byte prefix also caps what a peer can make the next
    // read allocate at 65535 bytes.
    if (length == 0) co_return std::nullopt;
    co_return co_await recvExact(socket, length);
}

asio::awaitable<std::optional<core::Bytes>> recvFrameWithTimeout(asio::ip::tcp::socket& socket,
                                                                 core::Duration timeout,
                                                                 core::Clock& clock) {
    using namespace asio::experimental::awaitable_operators;
    auto deadline = [&]() -> asio::awaitable<void> {
        try {
            co_await core::sleepFor(clock, timeout);
        } catch (const boost::system::system_error&) {
        }
    };
    // The first side to finish without throwing wins and the other is cancelled. A failed read
    // returns none rather than throwing, so it ends the wait at once instead of running to the
    // deadline. Index 0 is the read, index 1 the timer.
    auto result = co_await (recvFrame(socket) || deadline());
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    co_return std::nullopt;
}

}  // namespace nimbrel::transport::lan::PairingFraming
