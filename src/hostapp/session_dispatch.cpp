/*
 * Carries received payloads from the transport's thread to the parts of one session. The receive
 * callback pushes into a SessionInbox, where input is decoded and merged under a mutex; a single
 * coroutine pops the items and routes them by channel to the injector, the clipboard monitor, the
 * file receiver or the SessionBox. The box only records requests and fires hooks, which the
 * session loop acts on. At the end, stop() closes the inbox and cancels the coroutine, and ended()
 * is awaited before the parts are released.
 */
#include "hostapp/session_dispatch.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "hostapp/file_transfer_receiver.hpp"
#include "hostapp/session_loop.hpp"
#include "hostkit/clipboard_monitor.hpp"
#include "hostkit/input_injector.hpp"
#include "hostkit/input_merging.hpp"
#include "protocol/binary_coder.hpp"
#include "protocol/file_transfer_message.hpp"

namespace nimbrel::hostapp {

namespace asio = boost::asio;
using core::Bytes;
using protocol::Channel;
using protocol::ControlMessage;
using protocol::InputMessage;

// ---- SessionInbox ----

SessionInbox::SessionInbox() : state_(std::make_shared<State>()) {}

// True means the inbox is still open, not that the item was queued: merged and dropped items
// return true as well.
bool SessionInbox::push(Channel channel, core::Bytes payload) const {
    Item item;
    item.channel = channel;
    if (channel == Channel::input) {
        // Decoded before the lock: the decoder is the costly part, and it touches nothing shared.
        try {
            item.input = protocol::BinaryDecoder::decode<InputMessage>(payload);
        } catch (const std::exception&) {
            item.input.reset();
        }
        // Bytes that did not decode are kept, because the dispatch decodes them again to report
        // the failure.
        if (item.input) payload.clear();
    }
    item.payload = std::move(payload);

    std::unique_lock lock(state_->mutex);
    if (state_->finished) return false;
    auto& items = state_->items;
    // Only the newest waiting item may absorb this one, so order is kept: move, click, move stays
    // three items, and a control payload in between also prevents a merge. Merging comes before
    // the limit check, so it works on a full inbox too. It needs no ring, since the push that
    // queued the waiting item saw to that.
    if (item.input && !items.empty() && items.back().input &&
        (hostkit::mergeMotion(*items.back().input, *item.input) ||
         hostkit::mergeScroll(*items.back().input, *item.input))) {
        ++state_->counts.coalesced;
        return true;
    }
    // With 4096 items waiting a key press is dropped while its release is still queued, so no key
    // stays held down; at 8192 everything is dropped. Input that failed to decode counts among the
    // exceptions here.
    const bool mayExceed = !item.input || hostkit::letsGo(*item.input);
    if (items.size() >= (mayExceed ? 2 * kLimit : kLimit)) {
        ++state_->counts.dropped;
        return true;
    }
    items.push_back(std::move(item));
    state_->counts.highWater = std::max(state_->counts.highWater, items.size());
    // Taken under the lock, so one push alone rings for each wait. The ring itself comes after the
    // unlock, because the woken reader needs this mutex at once.
    const bool ring = std::exchange(state_->readerWaiting, false);
    lock.unlock();
    if (ring) state_->doorbell.yield(std::monostate{});
    return true;
}

// The empty check and the setting of readerWaiting share one lock, so a push cannot slip in
// between unnoticed. A ring carries no item; the loop goes back and looks in the queue.
boost::asio::awaitable<std::optional<SessionInbox::Item>> SessionInbox::next() const {
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->items.empty()) {
                std::optional<Item> item(std::move(state_->items.front()));
                state_->items.pop_front();
                co_return item;
            }
            if (state_->finished) co_return std::nullopt;
            state_->readerWaiting = true;
        }
        // Empty: wait for the next push (or the end).
        if (!co_await state_->doorbell.next()) {
            // The doorbell has ended, but items pushed before the finish may still wait. The loop
            // then goes round again and hands them out first.
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) co_return std::nullopt;
        }
    }
}

void SessionInbox::finish() const {
    {
        std::lock_guard lock(state_->mutex);
        // Set before the doorbell ends, so the reader it wakes already sees the inbox as finished.
        state_->finished = true;
    }
    state_->doorbell.finish();
}

std::size_t SessionInbox::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
}

SessionInbox::Counts SessionInbox::counts() const {
    std::lock_guard lock(state_->mutex);
    return state_->counts;
}

// ---- SessionBox ----

void SessionBox::setDisconnected() {
    // The hook is moved out and run last, so it finds the box already marked disconnected and a
    // second call has nothing to run. A pending hello wait ends as answered; the session loop then
    // leaves at its own isDisconnected() check.
    std::function<void()> hook;
    if (!disconnected_) hook = std::move(onDisconnect_);
    disconnected_ = true;
    onDisconnect_ = nullptr;
    helloOrDisconnect_.resolve(true);
    if (hook) hook();
}

void SessionBox::signalHello() {
    helloReceived_ = true;
    helloOrDisconnect_.resolve(true);
}

void SessionBox::expireHelloWait() {
    helloOrDisconnect_.resolve(false);
}

asio::awaitable<bool> SessionBox::waitForHello() {
    co_return co_await helloOrDisconnect_.wait(asio::use_awaitable);
}

void SessionBox::setOnDisconnect(std::function<void()> hook) {
    // Replaces the earlier hook, and an empty one clears it. A hook set after the disconnect runs
    // now, so an end that came just before is not missed.
    if (!disconnected_) {
        onDisconnect_ = std::move(hook);
        return;
    }
    if (hook) hook();
}

void SessionBox::setLiveDisplays(std::vector<hostkit::DisplayDescriptor> displays) {
    liveDisplays_ = std::move(displays);
    // A restart already pending is not announced again until the loop takes it or sets another
    // streamed display.
    if (!restartPending_ && streamedDisplayStale()) {
        restartPending_ = true;
        // A copy: the hook may replace itself.
        if (auto hook = onRestart_) hook();
    }
}

bool SessionBox::streamedDisplayStale() const {
    // An empty list is a listing that failed, not a machine without displays: a server that
    // went away ends the capture by itself.
    if (!streamed_ || liveDisplays_.empty()) return false;
    // The same id at another size is stale, say 1920x1080 turned 2560x1440; an id missing from the
    // list means the display is gone.
    for (const auto& d : liveDisplays_)
        if (d.id == streamed_->id) return d.pixelSize != streamed_->pixelSize;
    return true;
}

void SessionBox::setStreamedDisplay(std::optional<hostkit::DisplayDescriptor> display) {
    streamed_ = std::move(display);
    // A list that arrived between choosing the display and starting its capture counts too.
    restartPending_ = streamedDisplayStale();
}

void SessionBox::setOnRestart(std::function<void()> hook) {
    // Stored as a copy and kept after it runs, unlike the disconnect hook.
    onRestart_ = hook;
    if (restartPending_ && hook) hook();
}

// ---- the senders ----

void SessionSenders::control(const ControlMessage& m) const {
    Bytes bytes;
    try {
        bytes = protocol::BinaryEncoder::encode(m);
    } catch (const std::exception&) {
        return;  // a message that cannot be encoded is not sent
    }
    session->send(std::move(bytes), Channel::control);
}

void SessionSenders::bulk(Bytes b) const {
    session->send(std::move(b), Channel::bulk);
}

// ---- the dispatch ----

namespace {

// Microseconds of the session's monotonic clock (what a pong echoes).
std::uint64_t dispatchPongMicros(const core::Clock& clock) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock.now().time_since_epoch())
            .count());
}

void dispatchReceived(asio::any_io_executor ex, const SessionInbox::Item& r,
                      const SessionSenders& send, SessionBox& box, hostkit::InputInjector& injector,
                      hostkit::ClipboardMonitor& monitor, FileTransferReceiver& receiver,
                      const SessionServices& services) {
    switch (r.channel) {
        case Channel::input: {
            try {
                // The inbox decoded it on arrival; what it could not decode is reported here.
                auto msg = r.input
                               ? *r.input
                               : protocol::BinaryDecoder::decode<protocol::InputMessage>(r.payload);
                // Input never reaches a log, neither its kind nor its content.
                injector.inject(std::move(msg));
            } catch (const std::exception&) {
                // At most the first four bytes, as decimals: a payload of 7, 0, 255 gives "[7, 0,
                // 255]".
                std::string bytes = "[";
                for (std::size_t i = 0; i < std::min<std::size_t>(4, r.payload.size()); ++i) {
                    if (i) bytes += ", ";
                    bytes += std::to_string(r.payload[i]);
                }
                bytes += "]";
                core::log::warn("[NimbrelHost] input decode FAILED, payload " +
                                std::to_string(r.payload.size()) + " bytes: " + bytes);
            }
            return;
        }
        case Channel::control: {
            ControlMessage msg;
            try {
                msg = protocol::BinaryDecoder::decode<ControlMessage>(r.payload);
            } catch (const std::exception&) {
                return;  // keep-alives and unknown tags alike
            }
            if (msg.as<ControlMessage::hello>()) {
                box.signalHello();
            } else if (auto* s = msg.as<ControlMessage::selectDisplay>()) {
                // Only recorded: the loop takes it after its next encoder result, and a later
                // request replaces one not yet taken.
                box.requestDisplaySwitch(s->displayID);
            } else if (msg.as<ControlMessage::goodbye>()) {
                box.setDisconnected();
            } else if (msg.as<ControlMessage::requestKeyframe>()) {
                box.requestKeyframe();
            } else if (auto* o = msg.as<ControlMessage::clipboardOffer>()) {
                monitor.handleClientOffer(o->types, o->generation);
            } else if (auto* q = msg.as<ControlMessage::clipboardRequest>()) {
                monitor.handleClientRequest(q->type, q->generation);
            } else if (auto* p = msg.as<ControlMessage::ping>()) {
                send.control(
                    ControlMessage::pong{p->id, p->sentAt, dispatchPongMicros(*services.clock)});
            } else if (auto* m = msg.as<ControlMessage::audioMute>()) {
                box.setAudioMuted(m->muted);
            } else if (auto* w = msg.as<ControlMessage::wakeHost>()) {
                // Without a limiter each request passes; with one, it decides by address and
                // current time, and is asked only when a wake function exists.
                if (services.wakeOnLAN &&
                    (!services.wakeLimiter ||
                     services.wakeLimiter->allow(w->macAddress, services.clock->now())))
                    services.wakeOnLAN(ex, w->macAddress);
            }
            return;
        }
        case Channel::bulk:
            // The first byte tells file transfer from clipboard data. An empty payload has no such
            // byte and goes to the monitor.
            if (!r.payload.empty() &&
                protocol::FileTransferMessage::isFileTransferBulk(r.payload[0]))
                receiver.handleBulkData(r.payload);
            else
                monitor.handleIncomingBulkData(r.payload);
            return;
        case Channel::video:
        case Channel::audio:
            return;
    }
}

// Takes its arguments by value, so the coroutine itself keeps the parts alive after start() has
// returned.
asio::awaitable<void> dispatchLoop(SessionInbox inbox, SessionSenders send,
                                   std::shared_ptr<SessionBox> box,
                                   std::shared_ptr<hostkit::InputInjector> injector,
                                   std::shared_ptr<hostkit::ClipboardMonitor> monitor,
                                   std::shared_ptr<FileTransferReceiver> receiver,
                                   SessionServices services) {
    const auto ex = co_await asio::this_coro::executor;
    // Items after a disconnect are still popped, so they do not pile up; the loop ends when the
    // inbox does.
    while (auto item = co_await inbox.next()) {
        // A goodbye ends the session: what the client sent after it is not acted on.
        if (box->isDisconnected()) continue;
        dispatchReceived(ex, *item, send, *box, *injector, *monitor, *receiver, services);
    }
}

}  // namespace

std::function<void(Channel, Bytes)> SessionDispatch::receiveCallback() const {
    // The copied inbox shares its state with inbox_, so the callback stays valid even if it
    // outlives this object.
    return [inbox = inbox_](Channel c, Bytes p) { inbox.push(c, std::move(p)); };
}

void SessionDispatch::start(asio::any_io_executor ex, SessionSenders send,
                            std::shared_ptr<SessionBox> box,
                            std::shared_ptr<hostkit::InputInjector> injector,
                            std::shared_ptr<hostkit::ClipboardMonitor> monitor,
                            std::shared_ptr<FileTransferReceiver> receiver,
                            const SessionServices& services) {
    // Must exist before the spawn, as the completion handler copies it. That handler resolves it
    // whether the task returned or threw.
    ended_.emplace();
    task_ =
        core::Task::spawn(ex,
                          dispatchLoop(inbox_, std::move(send), std::move(box), std::move(injector),
                                       std::move(monitor), std::move(receiver), services),
                          [ended = *ended_](std::exception_ptr) { ended.resolve(true); });
}

void SessionDispatch::stop() {
    // Does not wait for the task; ended() does. HostSession::end() marks the box disconnected
    // beforehand, so nothing still queued is acted on.
    inbox_.finish();
    task_.cancel();
}

asio::awaitable<void> SessionDispatch::ended() const {
    if (ended_) co_await ended_->wait(asio::use_awaitable);
}

}  // namespace nimbrel::hostapp
