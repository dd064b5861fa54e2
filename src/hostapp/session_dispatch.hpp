#pragma once
// What a session received and has not dispatched yet: filled by the transport's receive callback,
// read one at a time by the session's dispatch. Bounded, and pointer motion coalesces here, where
// a backlog builds when the client sends faster than input can be injected: consecutive absolute
// (and pencil) positions keep only the latest, relative moves and scroll deltas add up.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "core/async_stream.hpp"
#include "core/bytes.hpp"
#include "protocol/input_message.hpp"
#include "protocol/packet.hpp"

namespace nimbrel::hostapp {

class SessionInbox {
  public:
    // Items waiting at most; beyond it new input is dropped, except what lets go of something
    // (key up, button up, a position without the left button, a modifier reset), and control and
    // bulk payloads (reliable, already acknowledged), which may use up to twice the bound.
    static constexpr std::size_t kLimit = 4096;

    struct Item {
        protocol::Channel channel = protocol::Channel::control;
        core::Bytes payload;  // empty for decoded input
        // Input decoded on arrival (so that moves can merge); nothing when it did not decode
        // and `payload` holds the bytes for the dispatch to report.
        std::optional<protocol::InputMessage> input;
    };
    struct Counts {
        std::uint64_t coalesced = 0, dropped = 0;
        std::size_t highWater = 0;  // most items ever waiting at once
    };

    SessionInbox();

    // From the transport, any thread. False once finished (the payload is dropped).
    bool push(protocol::Channel channel, core::Bytes payload) const;
    // The next item, or nothing once finished and empty. One reader.
    boost::asio::awaitable<std::optional<Item>> next() const;
    // Ends the inbox: the reader gets what waits, then nothing.
    void finish() const;

    std::size_t size() const;
    Counts counts() const;

  private:
    struct State {
        mutable std::mutex mutex;
        std::deque<Item> items;
        bool finished = false;
        Counts counts;
        // A reader that finds the inbox empty says so and waits for the doorbell; the next push
        // rings it once. So at most one ring is ever pending.
        bool readerWaiting = false;
        core::AsyncStream<std::monostate> doorbell;
    };
    std::shared_ptr<State> state_;
};

}  // namespace nimbrel::hostapp
