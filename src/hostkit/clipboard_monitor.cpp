/*
 * Watches a pasteboard and trades offers, requests and payloads with the client through the two
 * callbacks given to start(). The calls that touch state are posted to one strand, which also runs
 * the poll loop, so the generation, the change count and the callbacks need no lock. A local
 * change raises the generation and goes out as an offer, and a client request is served only if it
 * names the current generation.
 */
#include "hostkit/clipboard_monitor.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "core/serial_executor.hpp"

namespace nimbrel::hostkit {

std::shared_ptr<ClipboardMonitor> ClipboardMonitor::make(boost::asio::any_io_executor ex,
                                                         std::shared_ptr<Pasteboard> pasteboard,
                                                         std::shared_ptr<core::Clock> clock) {
    if (!pasteboard) throw std::invalid_argument("a clipboard monitor needs a pasteboard");
    return std::shared_ptr<ClipboardMonitor>(
        new ClipboardMonitor(std::move(ex), std::move(pasteboard), std::move(clock)));
}

ClipboardMonitor::ClipboardMonitor(boost::asio::any_io_executor ex,
                                   std::shared_ptr<Pasteboard> pasteboard,
                                   std::shared_ptr<core::Clock> clock)
    : strand_(core::serialExecutor(ex)),
      pasteboard_(std::move(pasteboard)),
      clock_(std::move(clock)) {}

bool ClipboardMonitor::isSupported(const std::string& type) {
    return std::find(supportedUTIs.begin(), supportedUTIs.end(), type) != supportedUTIs.end();
}

void ClipboardMonitor::start(std::function<void(protocol::ControlMessage)> onControlMessage,
                             std::function<void(core::Bytes)> onBulkPayload) {
    boost::asio::post(strand_, [self = shared_from_this(), onControl = std::move(onControlMessage),
                                onBulk = std::move(onBulkPayload)]() mutable {
        // Set before the loop is spawned: the first poll comes before any sleep and may already
        // have an offer to send.
        self->onControlMessage_ = std::move(onControl);
        self->onBulkPayload_ = std::move(onBulk);
        // Monitor and clock are passed as parameters because the coroutine frame keeps its own
        // copies of those; captures would stay in the closure, which is gone once this handler
        // returns.
        auto loop = [](std::weak_ptr<ClipboardMonitor> weak,
                       std::shared_ptr<core::Clock> clock) -> boost::asio::awaitable<void> {
            for (;;) {
                // The strong reference ends with this if statement, before the sleep, so a
                // sleeping loop does not keep the monitor alive.
                if (auto self = weak.lock())
                    self->poll();
                else
                    co_return;
                co_await core::sleepFor(*clock, kPollInterval);
            }
        };
        self->pollTask_ =
            core::Task::spawn(self->strand_, loop(self->weak_from_this(), self->clock_));
    });
}

void ClipboardMonitor::stop() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->pollTask_ = {}; });
}

void ClipboardMonitor::poll() {
    const std::int64_t count = pasteboard_->changeCount();
    if (count == knownChangeCount_) return;
    // Recorded before the types are read, so a change that slips in between shows a new count at
    // the next poll. The initial -1 makes the first poll treat existing content as new, given any
    // other count.
    knownChangeCount_ = count;
    // Raised even when no supported type is present, so that requests for the previous item go
    // stale.
    ++localGeneration_;
    const auto present = pasteboard_->types();
    std::vector<std::string> offered;
    for (const char* uti : supportedUTIs)
        if (std::find(present.begin(), present.end(), uti) != present.end())
            offered.emplace_back(uti);
    if (!offered.empty() && onControlMessage_)
        onControlMessage_(
            protocol::ControlMessage::clipboardOffer{std::move(offered), localGeneration_});
}

void ClipboardMonitor::handleClientOffer(std::vector<std::string> types, std::uint32_t generation) {
    boost::asio::post(strand_, [self = shared_from_this(), types = std::move(types), generation] {
        // Asks for one type only, the first match in our own order: an offer of public.png and
        // public.rtf leads to a request for public.rtf.
        for (const char* uti : supportedUTIs) {
            if (std::find(types.begin(), types.end(), uti) == types.end()) continue;
            if (self->onControlMessage_)
                self->onControlMessage_(
                    protocol::ControlMessage::clipboardRequest{uti, generation});
            return;
        }
    });
}

void ClipboardMonitor::handleClientRequest(std::string type, std::uint32_t generation) {
    boost::asio::post(strand_, [self = shared_from_this(), type = std::move(type), generation] {
        // After generation 4 has replaced 3, a request for 3 is dropped without a reply.
        if (generation != self->localGeneration_) return;
        // Only the supported types map onto clipboard targets; the peer names no others.
        if (!isSupported(type)) return;
        // With a backlog of 0 the same request is read and sent again.
        if (self->bulkBacklog_ && self->lastAnswered_ && self->lastAnswered_->first == type &&
            self->lastAnswered_->second == generation && self->bulkBacklog_() > 0)
            return;
        const auto data = self->pasteboard_->data(type);
        // An absent, empty or oversized item gets no reply, and the size is checked before
        // anything is cut or queued.
        if (!data || data->empty() || data->size() > protocol::kClipboardMaxItemSize) return;
        if (!self->onBulkPayload_) return;
        // Each datagram is queued (and charged to the host's send budget) as it is cut, so the
        // item is never held a second time in full before the queue counts it.
        try {
            protocol::forEachClipboardDatagram(
                generation, type, *data,
                [&onBulk = self->onBulkPayload_](core::Bytes d) { onBulk(std::move(d)); });
        } catch (const protocol::ClipboardPayloadError&) {
            return;
        }
        // Set only after the whole item was handed over, so a failed attempt does not suppress a
        // repeated request.
        self->lastAnswered_.emplace(type, generation);
    });
}

void ClipboardMonitor::setBulkBacklog(std::function<std::size_t()> waitingBytes) {
    boost::asio::post(strand_, [self = shared_from_this(), w = std::move(waitingBytes)]() mutable {
        self->bulkBacklog_ = std::move(w);
    });
}

void ClipboardMonitor::handleIncomingBulkData(core::Bytes bytes) {
    boost::asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes)] {
        auto item = self->reassembler_.receive(bytes);
        // The type comes from the peer, so it is checked before it reaches the pasteboard.
        if (!item || !isSupported(item->type)) return;
        self->pasteboard_->write(item->type, std::move(item->data));
        // Our own write is not a change to offer back.
        self->knownChangeCount_ = self->pasteboard_->changeCount();
    });
}

}  // namespace nimbrel::hostkit
