#pragma once
// The session port: one dual-stack UDP socket shared by every client, and a demultiplexer that
// turns each remote endpoint into a flow of its own. A datagram from an unknown endpoint creates
// a flow (not yet started) whose queue already holds that datagram, so the first datagram of a
// handshake is never lost; with a front door (front_door.hpp) only Noise message 1 after an
// admitted knock does, and the read loop answers knocks itself. Replies leave from the address
// the client sent to.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/bytes.hpp"
#include "core/task.hpp"
#include "transport/datagram_connection.hpp"
#include "transport/lan/front_door.hpp"
#include "transport/lan/waiting_room.hpp"

namespace nimbrel::transport::lan {

class SessionListener;
struct ListenerSocket;
struct BufferPool;
struct PacketInfo;

// One client's datagrams on the shared session port.
class SessionFlow final : public DatagramConnection,
                          public std::enable_shared_from_this<SessionFlow> {
  public:
    // Datagrams held for a reader that lags; a keyframe burst fits with room to spare.
    static constexpr std::size_t kQueueCapacity = 1024;
    // Before the handshake is through only two datagrams are read (knock, Noise message 1): a
    // stranger's flow holds no more than a few.
    static constexpr std::size_t kHandshakeQueueCapacity = 4;

    SessionFlow(boost::asio::any_io_executor ex, std::weak_ptr<SessionListener> listener,
                std::shared_ptr<ListenerSocket> socket, std::shared_ptr<BufferPool> pool,
                boost::asio::ip::udp::endpoint remote);
    ~SessionFlow() override;

    const boost::asio::ip::udp::endpoint& remoteEndpoint() const { return remote_; }
    // The key the client knocked with, when the front door answered its knock: the flow then
    // starts at Noise message 1.
    const std::optional<protocol::PublicKey>& knockKey() const { return knockKey_; }

    // Marks the flow as taken up by its owner; datagrams queued before are kept either way.
    void start();
    // The handshake is through and a session runs on the flow: newcomers can no longer push it
    // out of the flow table, and its queue takes a whole keyframe burst.
    void establish();
    bool isEstablished() const;
    // Queues one datagram to the remote endpoint, from the local address the client wrote to.
    // Order is kept; a full socket buffer delays datagrams. Never blocks, any thread.
    void send(core::ByteSpan datagram) override;
    // The same for many datagrams, in as few system calls (sendmmsg) as the socket takes.
    void sendBatch(std::span<const core::ByteSpan> datagrams) override;
    // Datagrams of the shared socket lost to send errors or a full backlog, all flows together.
    std::uint64_t droppedDatagrams() const;
    // Completes once, on the flow's executor, with the next datagram, or operation_aborted once
    // the flow is cancelled. One receive at a time. The executor is the listener's strand, so a
    // datagram that finds a receive waiting is handed over inside the read loop, without a hop:
    // handlers should be short (copy or post the work on).
    void asyncReceive(ReceiveHandler handler) override;
    // Removes the flow from the listener and fails a pending receive. A later datagram from the
    // same endpoint makes a new flow.
    void cancel() override;

    bool isCancelled() const;
    bool isStarted() const;
    std::size_t queuedDatagrams() const;
    boost::asio::any_io_executor executor() const { return strand_; }

  private:
    friend class SessionListener;
    // From the listener: queue one datagram (dropped when the queue is full or the flow is over).
    void deliver(core::Bytes datagram, const PacketInfo& local);
    void complete(ReceiveHandler handler, core::Bytes datagram);
    void wait(WaitingRoom::Ticket ticket);
    // The handshake's place in the budget, held until it ends; and who hears that it completed.
    void hold(HandshakeBudget::Place place, std::shared_ptr<ReturningClients> returning);

    boost::asio::any_io_executor strand_;  // the listener's strand
    std::weak_ptr<SessionListener> listener_;
    std::shared_ptr<ListenerSocket> socket_;
    std::shared_ptr<BufferPool> pool_;
    boost::asio::ip::udp::endpoint remote_;
    std::optional<protocol::PublicKey> knockKey_;  // set before the flow is handed out

    mutable std::mutex mutex_;
    std::deque<core::Bytes> queue_;
    ReceiveHandler waiter_;
    bool started_ = false;
    bool cancelled_ = false;
    bool established_ = false;
    WaitingRoom::Ticket waiting_;   // its place among the flows still in their handshake
    HandshakeBudget::Place place_;  // with a front door: its handshake's place
    std::shared_ptr<ReturningClients> returning_;
    std::unique_ptr<PacketInfo> local_;  // where the client's last datagram arrived
};

class SessionListener : public std::enable_shared_from_this<SessionListener> {
  public:
    // Spoofed source addresses must not grow the flow table without bound. When it is full, a
    // new endpoint pushes out the oldest flow still in its handshake (of the address holding
    // most of them); flows that carry a session are never pushed out.
    static constexpr std::size_t kMaxFlows = 256;
    // Flows in their handshake from one source address (see HandshakeSource); its next one
    // pushes out its oldest.
    static constexpr std::size_t kMaxHandshakesPerAddress = 8;
    // With a front door: knocks of admitted keys waiting for message 1, and strangers' knocks
    // remembered only to name them in a refusal. Both lapse with the handshake's receive limit.
    static constexpr std::size_t kMaxPairedKnocks = 256;
    static constexpr std::size_t kStrangerKnockSlots = 4096;
    static constexpr std::chrono::seconds kKnockLifetime{10};
    // Clients remembered with the address they last completed a handshake from (each with a
    // reserved handshake place, so at most HandshakeBudget::kReserved).
    static constexpr std::size_t kReturningClients = HandshakeBudget::kReserved;
    // Knocks with a paired key from an address other than the one it last completed a handshake
    // from are answered at this rate at most, across all keys: plenty for clients new to this
    // host or to their address, too few for a flood of knocks with a key seen on the wire to keep
    // the handshakes busy.
    static constexpr std::size_t kPairedHellosPerSecond = 50;
    static constexpr std::size_t kPairedHelloBurst = 20;

    using FlowHandler = std::function<void(std::shared_ptr<SessionFlow>)>;

    explicit SessionListener(boost::asio::any_io_executor ex);
    ~SessionListener();

    // Binds a port chosen by the system (dual-stack where IPv6 exists) and starts reading.
    // Throws boost::system::system_error when no socket can be made.
    void open();
    // Stops reading and cancels the flows still in their handshake; flows that carry a session
    // keep sending until they are cancelled.
    void close();

    // New flows go to `handler`; with none, datagrams from new endpoints are dropped.
    void setHandler(FlowHandler handler);
    // Call before open(). Without a front door every new endpoint gets a flow at its first
    // datagram; with one, a flow is made only for Noise message 1 after an admitted knock, and
    // only while the handshake budget has a place for it; everything else from endpoints without
    // a flow is answered or dropped in the read loop.
    // Throws std::invalid_argument for a door without a clock.
    void setFrontDoor(FrontDoor door);
    std::optional<std::uint16_t> port() const;
    std::size_t flowCount() const;
    // Datagrams from new endpoints turned away (no handler, or the flow table is full of
    // established flows).
    std::size_t droppedDatagrams() const;
    // Flows pushed out of their handshake to make room for newer ones.
    std::size_t evictedFlows() const;
    std::size_t handshakingFlows() const { return handshaking_.size(); }
    // Knocks answered by the front door, and strangers' knocks it left unanswered while the
    // socket was flooded.
    std::uint64_t answeredKnocks() const { return knocks_.load(std::memory_order_relaxed); }
    std::uint64_t shedKnocks() const { return shedKnocks_.load(std::memory_order_relaxed); }
    // Noise message 1s after an admitted knock dropped because the handshake budget was full.
    std::uint64_t shedHandshakes() const { return shedHandshakes_.load(std::memory_order_relaxed); }

  private:
    friend class SessionFlow;
    static boost::asio::awaitable<void> readLoop(std::weak_ptr<SessionListener> weak,
                                                 std::shared_ptr<ListenerSocket> socket,
                                                 std::shared_ptr<BufferPool> pool);
    void dispatch(core::Bytes datagram, const boost::asio::ip::udp::endpoint& from,
                  const PacketInfo& local);
    void remove(const SessionFlow* flow);
    // The front door's part of dispatch, for datagrams from endpoints without a flow.
    void knockOrNoise1(core::Bytes datagram, const boost::asio::ip::udp::endpoint& from,
                       const PacketInfo& local);
    // Takes one of the answers to knocks of paired keys from elsewhere than their address.
    bool pairedHello(core::TimePoint now);
    void openFlow(core::Bytes datagram, const boost::asio::ip::udp::endpoint& from,
                  const PacketInfo& local, std::optional<protocol::PublicKey> knockKey,
                  HandshakeBudget::Place place = {});

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<ListenerSocket> socket_;
    std::shared_ptr<BufferPool> pool_;
    core::Task reader_;

    mutable std::mutex mutex_;
    FlowHandler handler_;
    std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<SessionFlow>> flows_;
    std::size_t dropped_ = 0;
    std::shared_ptr<std::atomic<std::size_t>> evicted_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    WaitingRoom handshaking_{kMaxFlows, kMaxHandshakesPerAddress};
    // Read loop only (set before it starts).
    std::optional<FrontDoor> frontDoor_;
    PairedKnocks pairedKnocks_{kMaxPairedKnocks, kMaxHandshakesPerAddress, kKnockLifetime};
    StrangerKnocks strangerKnocks_{kStrangerKnockSlots, kKnockLifetime};
    std::shared_ptr<HandshakeBudget> budget_;
    std::shared_ptr<ReturningClients> returning_;
    std::atomic<std::uint64_t> knocks_{0};
    std::atomic<std::uint64_t> shedKnocks_{0};
    std::atomic<std::uint64_t> shedHandshakes_{0};
    bool behind_ = false;                           // read loop only
    double pairedHelloTokens_ = kPairedHelloBurst;  // read loop only
    core::TimePoint pairedHelloRefill_{};
};

}  // namespace nimbrel::transport::lan
