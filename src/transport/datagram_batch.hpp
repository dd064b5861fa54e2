#pragma once
// Many datagrams to a socket in as few system calls as possible (sendmmsg). A partial send goes
// on from the first datagram the kernel did not take; a full socket buffer stops the run so that
// the caller can queue the rest in order; a datagram refused for another reason (a connected
// socket reports an ICMP error of an earlier datagram on the next send) is tried once more and
// then counted as dropped, so nothing is lost without a trace.
#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace nimbrel::transport {

struct BatchOutcome {
    std::size_t sent = 0;
    std::size_t dropped = 0;
    std::size_t next = 0;     // first datagram neither sent nor dropped
    bool wouldBlock = false;  // the socket is full: datagrams from `next` on still wait
};

// `sendSome(first, count)` hands datagrams [first, first + count) to the kernel in one call and
// returns how many it took, or -1 with errno set (the contract of sendmmsg).
template <typename SendSome>
BatchOutcome sendBatched(std::size_t count, std::size_t maxPerCall, SendSome&& sendSome) {
    BatchOutcome out;
    bool retried = false;
    while (out.next < count) {
        const std::size_t n = std::min(count - out.next, maxPerCall);
        const int r = sendSome(out.next, n);
        if (r > 0) {
            out.next += static_cast<std::size_t>(r);
            out.sent += static_cast<std::size_t>(r);
            retried = false;
            continue;
        }
        const int err = r == 0 ? EAGAIN : errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
            out.wouldBlock = true;
            break;
        }
        if (!retried) {
            retried = true;
            continue;
        }
        ++out.dropped;
        ++out.next;
        retried = false;
    }
    return out;
}

}  // namespace nimbrel::transport
