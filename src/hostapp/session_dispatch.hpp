#pragma once
// The session's dispatch, one room from the transport's receive callback to the session's parts:
// the inbox the callback fills, the one task that drains it in delivery order, the flags it
// shares with the session loop (SessionBox) and the senders its replies leave by.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/async_stream.hpp"
#include "core/bytes.hpp"
#include "core/once.hpp"
#include "core/task.hpp"
#include "hostkit/display_descriptor.hpp"
#include "protocol/control_message.hpp"
#include "protocol/input_message.hpp"
#include "protocol/packet.hpp"
#include "transport/udp_session.hpp"

namespace nimbrel::hostkit {
class InputInjector;
class ClipboardMonitor;
}  // namespace nimbrel::hostkit

namespace nimbrel::hostapp {

class FileTransferReceiver;
struct SessionServices;

// What a session received and has not dispatched yet: filled by the transport's receive callback,
// read one at a time by the session's dispatch. Bounded, and pointer motion coalesces here, where
// a backlog builds when the client sends faster than input can be injected: consecutive absolute
// (and pencil) positions keep only the latest, relative moves and scroll deltas add up.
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

// Session flags shared by the dispatch, the loop, the audio task and the display watcher. Every
// one of them runs on the session's strand, and so does every call here: no lock.
class SessionBox {
  public:
    explicit SessionBox(std::vector<hostkit::DisplayDescriptor> displays)
        : liveDisplays_(std::move(displays)) {}

    void setDisconnected();
    void signalHello();
    // Ends a pending hello wait as unanswered (the session's time limit for hello).
    void expireHelloWait();
    // True on hello or disconnect, false when the wait expired.
    boost::asio::awaitable<bool> waitForHello();
    bool isDisconnected() const { return disconnected_; }
    // Runs once, on the first disconnect (or at once when already disconnected): lets the loop
    // wake from a wait that would otherwise last until the next encoder result.
    void setOnDisconnect(std::function<void()> hook);

    // A keyframe the client asked for; repeated requests before the loop looks collapse into one.
    void requestKeyframe() { pendingKeyframe_ = true; }
    bool takePendingKeyframe() { return std::exchange(pendingKeyframe_, false); }
    void requestDisplaySwitch(std::uint16_t displayID) { pendingDisplaySwitch_ = displayID; }
    std::optional<std::uint16_t> takePendingDisplaySwitch() {
        return std::exchange(pendingDisplaySwitch_, std::nullopt);
    }
    void setLiveDisplays(std::vector<hostkit::DisplayDescriptor> displays);
    const std::vector<hostkit::DisplayDescriptor>& liveDisplays() const { return liveDisplays_; }
    void setAudioMuted(bool muted) { audioMuted_ = muted; }
    bool audioMuted() const { return audioMuted_; }

    // The display the running pipeline captures (nothing between periods). When a display list
    // no longer holds it at that size (resized, removed), a restart is pending and the restart
    // hook runs: the loop starts a pipeline that fits, or moves to the primary display.
    void setStreamedDisplay(std::optional<hostkit::DisplayDescriptor> display);
    bool takePendingRestart() { return std::exchange(restartPending_, false); }
    // Runs on the next pending restart (or at once when one is pending already).
    void setOnRestart(std::function<void()> hook);

  private:
    // Whether the streamed display left the live list or changed its size.
    bool streamedDisplayStale() const;

    bool disconnected_ = false;
    bool helloReceived_ = false;
    std::function<void()> onDisconnect_;
    core::Once<bool> helloOrDisconnect_;
    bool pendingKeyframe_ = false;
    std::optional<std::uint16_t> pendingDisplaySwitch_;
    std::vector<hostkit::DisplayDescriptor> liveDisplays_;
    bool audioMuted_ = false;
    std::optional<hostkit::DisplayDescriptor> streamed_;
    bool restartPending_ = false;
    std::function<void()> onRestart_;
};

// Control and bulk sends of the session; a message that cannot be encoded is not sent.
struct SessionSenders {
    std::shared_ptr<transport::UDPSession> session;
    void control(const protocol::ControlMessage& m) const;
    void bulk(core::Bytes b) const;
};

// The session's dispatch: its inbox, and the one task that hands what waits there to the
// session's parts, one payload at a time and in delivery order.
class SessionDispatch {
  public:
    // The transport's receive callback: queues the payload and returns at once.
    std::function<void(protocol::Channel, core::Bytes)> receiveCallback() const;
    // Starts the task on `ex` (the session's strand). The parts are held until it ends.
    void start(boost::asio::any_io_executor ex, SessionSenders send,
               std::shared_ptr<SessionBox> box, std::shared_ptr<hostkit::InputInjector> injector,
               std::shared_ptr<hostkit::ClipboardMonitor> monitor,
               std::shared_ptr<FileTransferReceiver> receiver, const SessionServices& services);
    // At the session's end: finishes the inbox and cancels the task.
    void stop();
    // Returns once the task is over (at once when it never started).
    boost::asio::awaitable<void> ended() const;

  private:
    SessionInbox inbox_;
    core::Task task_;
    std::optional<core::Once<bool>> ended_;
};

}  // namespace nimbrel::hostapp
