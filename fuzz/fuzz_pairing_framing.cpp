// The pairing stream framing read from a stream that carries arbitrary bytes and then ends: the
// frames read must be exactly those that the 2-byte length prefixes delimit, up to the first zero
// length or the first frame cut short, and each must encode back to the bytes it came from.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <vector>

#include "transport/lan/pairing_framing.hpp"

namespace asio = boost::asio;
using namespace nimbrel;
using transport::lan::PairingFraming::encode;
using transport::lan::PairingFraming::recvFrame;
using transport::lan::PairingFraming::recvFrameWithTimeout;

namespace {

// What the framing promises, from the bytes alone.
std::vector<core::ByteSpan> expectedFrames(core::ByteSpan in) {
    std::vector<core::ByteSpan> frames;
    std::size_t at = 0;
    while (in.size() - at >= 2) {
        const std::size_t n = core::loadBE16(in.data() + at);
        if (n == 0 || in.size() - at - 2 < n) break;
        frames.push_back(in.subspan(at + 2, n));
        at += 2 + n;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;
    const core::ByteSpan in(data, size);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    // The decoder reads a TCP socket; any stream socket serves it the same bytes.
    asio::ip::tcp::socket writer(io), reader(io);
    writer.assign(asio::ip::tcp::v4(), fds[0]);
    reader.assign(asio::ip::tcp::v4(), fds[1]);

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await asio::async_write(writer, asio::buffer(data, size), asio::use_awaitable);
            writer.shutdown(asio::ip::tcp::socket::shutdown_send);
        },
        asio::detached);
    std::vector<core::Bytes> got;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The first frame through the host's acknowledgement wait, the rest plainly.
            auto first = co_await recvFrameWithTimeout(reader, std::chrono::seconds(30),
                                                       *core::Clock::system());
            if (first) {
                got.push_back(std::move(*first));
                while (auto f = co_await recvFrame(reader)) got.push_back(std::move(*f));
            }
            ended = true;
        },
        asio::detached);
    io.restart();
    io.run();
    if (!ended) std::abort();

    const auto want = expectedFrames(in);
    if (got.size() != want.size()) std::abort();
    std::size_t at = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!std::equal(got[i].begin(), got[i].end(), want[i].begin(), want[i].end())) std::abort();
        const auto framed = encode(got[i]);
        if (!framed || !std::equal(framed->begin(), framed->end(), data + at)) std::abort();
        at += framed->size();
    }
    return 0;
}
