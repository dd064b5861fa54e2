#pragma once
// The sending side of a UDP socket, one for the per-client connected socket and the shared
// session port alike: datagrams go to the kernel at once, in as few sendmmsg calls as it takes
// (datagram_batch.hpp); what a full socket buffer leaves over waits in one bounded FIFO, in
// order, behind anything already waiting, and drains on a single outstanding writable-wait.
// Datagrams the kernel refuses, or that find the FIFO full, are counted, with one log line per
// 1024 so that a flood does not flood the log too.
//
// `Route` says where a datagram goes and from which local address: `fill(msghdr&, control)`
// sets the message's name and control fields (nothing, for a connected socket), with
// `Route::kControlSize` control bytes at most.
//
// The owner's mutex guards the sender along with whatever else of the socket the owner guards:
// call send(), stop() and queued() with it held; the sender's own completions take it.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "transport/datagram_batch.hpp"

namespace nimbrel::transport {

// A connected socket's route: the kernel knows the peer.
struct ConnectedRoute {
    static constexpr std::size_t kControlSize = 0;
    void fill(msghdr&, unsigned char*) const {}
};

template <typename Route>
class DatagramSender {
  public:
    static constexpr std::size_t kMaxBatch = 64;  // datagrams per sendmmsg call

    // `dropText` starts the log line about dropped datagrams; the count and " datagrams dropped
    // so far" follow it.
    DatagramSender(boost::asio::ip::udp::socket& socket, std::mutex& mutex, std::size_t maxQueued,
                   std::string dropText)
        : socket_(socket), mutex_(mutex), maxQueued_(maxQueued), dropText_(std::move(dropText)) {}

    // What a pending writable-wait keeps alive: the object that holds the socket and the mutex.
    void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // Mutex held. Keeps the order of every datagram given: once one waits, the later ones queue
    // behind it.
    void send(std::span<const core::ByteSpan> datagrams, const Route& route) {
        if (stopped_) return;
        std::size_t next = 0;
        if (queue_.empty()) {
            alignas(cmsghdr) std::array<unsigned char, Route::kControlSize> control{};
            msghdr proto{};
            proto.msg_iovlen = 1;
            route.fill(proto, control.data());
            const auto outcome =
                sendBatched(datagrams.size(), kMaxBatch, [&](std::size_t first, std::size_t count) {
                    for (std::size_t i = 0; i < count; ++i) {
                        const core::ByteSpan d = datagrams[first + i];
                        iovs_[i] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
                        msgs_[i].msg_hdr = proto;
                        msgs_[i].msg_hdr.msg_iov = &iovs_[i];
                        msgs_[i].msg_len = 0;
                    }
                    return ::sendmmsg(socket_.native_handle(), msgs_.data(),
                                      static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
                });
            countDropped(outcome.dropped);
            if (!outcome.wouldBlock) return;
            next = outcome.next;
        }
        for (; next < datagrams.size(); ++next) {
            if (queue_.size() >= maxQueued_) {
                countDropped(datagrams.size() - next);
                break;
            }
            queue_.push_back({core::Bytes(datagrams[next].begin(), datagrams[next].end()), route});
        }
        armWriter();
    }

    // Mutex held. Drops what waits; a wait still pending ends without sending, and later sends
    // go nowhere.
    void stop() {
        stopped_ = true;
        queue_.clear();
    }

    std::size_t queued() const { return queue_.size(); }  // mutex held
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    struct Pending {
        core::Bytes data;
        [[no_unique_address]] Route route;
    };
    enum class SendResult { sent, wouldBlock, failed };

    void countDropped(std::size_t n) {
        if (n == 0) return;
        const auto before = dropped_.fetch_add(n, std::memory_order_relaxed);
        if (before == 0 || before / 1024 != (before + n) / 1024)
            core::log::warn(dropText_ + std::to_string(before + n) + " datagrams dropped so far");
    }

    SendResult trySend(const Pending& p) {
        iovec iov{const_cast<std::uint8_t*>(p.data.data()), p.data.size()};
        alignas(cmsghdr) std::array<unsigned char, Route::kControlSize> control{};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        p.route.fill(msg, control.data());
        for (;;) {
            if (::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
                return SendResult::sent;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
                return SendResult::wouldBlock;
            // Refused (an ICMP error of an earlier datagram, an unreachable peer): lost, not
            // retried forever.
            return SendResult::failed;
        }
    }

    // Mutex held. The wait is started from the socket's executor, where its other operations
    // run; the owner stays alive until the wait completes.
    void armWriter() {
        if (writerArmed_ || queue_.empty()) return;
        auto owner = owner_.lock();
        if (!owner) return;
        writerArmed_ = true;
        boost::asio::post(socket_.get_executor(), [this, owner] {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                writerArmed_ = false;
                return;
            }
            socket_.async_wait(boost::asio::ip::udp::socket::wait_write,
                               [this, owner](boost::system::error_code ec) { flush(ec); });
        });
    }

    void flush(boost::system::error_code ec) {
        std::lock_guard lock(mutex_);
        writerArmed_ = false;
        if (ec || stopped_) {
            queue_.clear();
            return;
        }
        while (!queue_.empty()) {
            const SendResult r = trySend(queue_.front());
            if (r == SendResult::wouldBlock) break;
            if (r == SendResult::failed) countDropped(1);
            queue_.pop_front();
        }
        armWriter();
    }

    boost::asio::ip::udp::socket& socket_;
    std::mutex& mutex_;
    const std::size_t maxQueued_;
    const std::string dropText_;
    std::weak_ptr<void> owner_;
    std::deque<Pending> queue_;
    bool writerArmed_ = false;
    bool stopped_ = false;
    std::atomic<std::uint64_t> dropped_{0};
    std::array<mmsghdr, kMaxBatch> msgs_{};
    std::array<iovec, kMaxBatch> iovs_{};
};

}  // namespace nimbrel::transport
