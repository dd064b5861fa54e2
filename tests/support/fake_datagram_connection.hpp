/*
 * Links a test and the code under test through two queues behind one mutex. What the test delivers
 * goes to the waiting receive or queues for the next one, and what the code sends piles up until
 * the test takes it. Receive handlers run only when the executor does, and cancelling is final.
 */
#pragma once
// An in-memory datagram flow: tests push what the peer sends and read what was sent back.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "transport/datagram_connection.hpp"

namespace nimbrel::testsupport {

class FakeDatagramConnection : public transport::DatagramConnection {
  public:
    explicit FakeDatagramConnection(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

    void send(core::ByteSpan datagram) override {
        // Copied under the lock but called after it is released, so the hook can call back into
        // this object without deadlocking on the non-recursive mutex.
        std::function<void(const core::Bytes&)> hook;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
            sent_.emplace_back(datagram.begin(), datagram.end());
            hook = onSend;
        }
        if (hook) hook(core::Bytes(datagram.begin(), datagram.end()));
    }

    void asyncReceive(ReceiveHandler handler) override {
        std::lock_guard lock(mutex_);
        // Checked before the queue: datagrams still queued at cancellation are never handed out.
        if (cancelled_)
            return complete(std::move(handler), boost::asio::error::operation_aborted, {});
        if (!inbound_.empty()) {
            core::Bytes d = std::move(inbound_.front());
            inbound_.pop_front();
            return complete(std::move(handler), {}, std::move(d));
        }
        // Holds one handler, so a receive must complete before the next is started.
        pending_ = std::move(handler);
    }

    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        if (pending_) {
            complete(std::move(*pending_), boost::asio::error::operation_aborted, {});
            // A moved-from optional still tests as engaged; without the reset a later deliver
            // would post an emptied handler.
            pending_.reset();
        }
    }

    // The peer sends one datagram.
    void deliver(core::Bytes d) {
        std::lock_guard lock(mutex_);
        if (pending_) {
            complete(std::move(*pending_), {}, std::move(d));
            pending_.reset();
        } else {
            inbound_.push_back(std::move(d));
        }
    }

    std::vector<core::Bytes> takeSent() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }
    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // Called with every datagram sent (outside the lock), e.g. to feed a peer.
    std::function<void(const core::Bytes&)> onSend;

  private:
    // Callers hold the mutex, so the handler is posted, never run inline.
    void complete(ReceiveHandler h, boost::system::error_code ec, core::Bytes d) {
        boost::asio::post(ex_, [h = std::move(h), ec, d = std::move(d)] { h(ec, d); });
    }
    boost::asio::any_io_executor ex_;
    mutable std::mutex mutex_;
    std::deque<core::Bytes> inbound_;
    std::optional<ReceiveHandler> pending_;
    std::vector<core::Bytes> sent_;
    bool cancelled_ = false;
};

}  // namespace nimbrel::testsupport
