#pragma once
// Peers that hold host state while the host waits for their next message: handshakes before
// Noise message 1, pairing exchanges before the response. Bounded in total and per source
// address. A newcomer is never turned away: when its address already holds its share, that
// address's oldest waiter leaves; when the room is full, the oldest waiter of the busiest address
// leaves. So one stranger, or a crowd of them, can push out only waiters that are no older than
// theirs, and never a client that finished its wait.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nimbrel::transport::lan {

class WaitingRoom {
  public:
    // Called once, outside the room's lock, when a waiter is pushed out; it should end the
    // waiter's connection (which then releases its ticket).
    using Evict = std::function<void()>;

    // A place in the room; leaving (release or destruction) frees it.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }
        void release();
        explicit operator bool() const { return id_ != 0; }

      private:
        friend class WaitingRoom;
        struct State;
        Ticket(std::shared_ptr<State> state, std::uint64_t id)
            : state_(std::move(state)), id_(id) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    WaitingRoom(std::size_t capacity, std::size_t perSource);

    // Takes the newcomer in, pushing out one waiter first when needed.
    Ticket admit(const std::string& source, Evict evict);
    // Pushes out the oldest waiter of the busiest address; false when the room is empty.
    bool evictOne();
    std::size_t size() const;
    std::size_t waitingFrom(const std::string& source) const;

    std::size_t capacity() const { return capacity_; }
    std::size_t perSource() const { return perSource_; }

  private:
    const std::size_t capacity_;
    const std::size_t perSource_;
    std::shared_ptr<Ticket::State> state_;
};

}  // namespace nimbrel::transport::lan
