#pragma once
// The CLIPBOARD selection of an X server on a hidden window with a connection and event thread
// of its own. XFixes selection events count changes; TARGETS and contents are read with
// ConvertSelection (INCR included), each step bounded by a time-out so that an owner that never
// answers cannot hang the reader; items written by the client are owned and served, large ones
// with INCR.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/clipboard_monitor.hpp"

struct xcb_connection_t;

namespace nimbrel::hostkit::x11 {

class X11Clipboard : public Pasteboard {
  public:
    // How long one conversion step may take before the owner is given up on.
    static constexpr std::chrono::milliseconds kStepTimeout{1000};
    // Items above this are sent with INCR, in chunks of kIncrChunk.
    static constexpr std::size_t kIncrThreshold = 256 * 1024;
    static constexpr std::size_t kIncrChunk = 64 * 1024;

    // `displayName` empty: $DISPLAY. Throws when the server cannot be reached or lacks XFIXES.
    // Stalled INCR transfers are timed on `clock`.
    explicit X11Clipboard(std::shared_ptr<core::Clock> clock, std::string displayName = {});
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    std::int64_t changeCount() override { return changeCount_.load(); }
    std::vector<std::string> types() override;
    std::shared_ptr<const core::Bytes> data(const std::string& type) override;
    void write(const std::string& type, core::Bytes data) override;
    // False once the X connection has failed (the server went away): make a new one.
    bool connected() const;

  private:
    struct Atoms;
    struct OutgoingIncr;
    struct Item {
        std::string type;
        std::shared_ptr<const core::Bytes> data;
    };

    void eventLoop();
    void handleEvent(const void* event);
    void serveRequest(const void* request);
    void continueIncr(std::uint32_t window, std::uint32_t property);
    std::vector<std::uint32_t> targetsOf(const std::string& type) const;
    std::optional<std::vector<std::uint32_t>> ownerTargets();
    std::shared_ptr<const core::Bytes> readOwnersItem(const std::string& type);
    std::optional<core::Bytes> convert(std::uint32_t target, std::uint32_t* typeOut = nullptr);
    bool owned() const;
    // A reply awaited on another thread can read events off the socket into xcb's queue, where
    // the event loop, asleep in poll(), would not see them; this wakes it to drain the queue.
    void kickEventLoop();

    const std::shared_ptr<core::Clock> clock_;
    xcb_connection_t* c_ = nullptr;
    std::uint32_t window_ = 0;
    std::uint8_t xfixesEvent_ = 0;
    std::unique_ptr<Atoms> atoms_;
    std::atomic<std::int64_t> changeCount_{0};
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    mutable std::mutex itemMutex_;
    std::optional<Item> item_;

    // One read of another owner's item at a time. Callers that ask for the item being read, or
    // one still held by an earlier caller, share that copy: many sessions asking at once cost
    // one transfer and one copy, and nothing is kept once the last of them lets it go.
    struct LastRead {
        std::int64_t change = -1;
        std::string type;
        std::weak_ptr<const core::Bytes> data;
    };
    std::mutex readMutex_;
    LastRead lastRead_;
    std::int64_t typesChange_ = -1;
    std::vector<std::string> lastTypes_;

    // One conversion at a time; its events arrive through the mailbox below.
    std::mutex convertMutex_;
    std::mutex mailMutex_;
    std::condition_variable mail_;
    bool notified_ = false;
    std::uint32_t notifiedProperty_ = 0;
    std::uint32_t notifiedTarget_ = 0;
    std::uint64_t newValues_ = 0;  // PropertyNotify NewValue on our property
    std::uint64_t newValuesAtNotify_ = 0;

    // Event thread only.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<OutgoingIncr>> outgoing_;
};

}  // namespace nimbrel::hostkit::x11
