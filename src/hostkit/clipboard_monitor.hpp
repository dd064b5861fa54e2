#pragma once
// Keeps the desktop clipboard and the client's in step for one session: polls the clipboard's
// change count, offers new local items, serves the client's requests as bulk datagrams, asks for
// the client's offered items and writes received ones without offering them back.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/task.hpp"
#include "protocol/clipboard_payload.hpp"
#include "protocol/control_message.hpp"

namespace nimbrel::hostkit {

// The desktop clipboard as the monitor sees it, in the wire's type identifiers.
class Pasteboard {
  public:
    virtual ~Pasteboard() = default;
    // Changes whenever another program takes or changes the clipboard.
    virtual std::int64_t changeCount() = 0;
    // Supported wire types the current item can be had in (any order).
    virtual std::vector<std::string> types() = 0;
    // The item in one supported wire type; null when absent, unsupported or not answered. Shared
    // and never changed: sessions that ask for one item at once may be handed one copy.
    virtual std::shared_ptr<const core::Bytes> data(const std::string& type) = 0;
    // Replaces the clipboard with one item of a supported wire type.
    virtual void write(const std::string& type, core::Bytes data) = 0;
};

class ClipboardMonitor : public std::enable_shared_from_this<ClipboardMonitor> {
  public:
    // Serial: the owner's strand when given one (a session's parts share it), else its own.
    using Strand = boost::asio::any_io_executor;
    static constexpr std::array<const char*, 3> supportedUTIs{"public.utf8-plain-text",
                                                              "public.rtf", "public.png"};
    static constexpr core::Duration kPollInterval = std::chrono::milliseconds(500);

    // Throws std::invalid_argument without a pasteboard.
    static std::shared_ptr<ClipboardMonitor> make(boost::asio::any_io_executor ex,
                                                  std::shared_ptr<Pasteboard> pasteboard,
                                                  std::shared_ptr<core::Clock> clock);

    // Each runs on the monitor's strand in call order; safe from any thread.
    void start(std::function<void(protocol::ControlMessage)> onControlMessage,
               std::function<void(core::Bytes)> onBulkPayload);
    void stop();
    void handleClientOffer(std::vector<std::string> types, std::uint32_t generation);
    void handleClientRequest(std::string type, std::uint32_t generation);
    // How many bytes the bulk payloads handed over still wait to be sent (the session's queue).
    // While the reply to a request still waits there, the same request again (same type and
    // generation) is not answered a second time: the client gets the reply already on its way,
    // and a peer that does not acknowledge cannot make the host read and queue the item anew for
    // every request. Without it every request is answered.
    void setBulkBacklog(std::function<std::size_t()> waitingBytes);
    void handleIncomingBulkData(core::Bytes bytes);

    // State, for tests (read when the strand is idle).
    std::uint32_t localGeneration() const { return localGeneration_; }
    std::int64_t knownChangeCount() const { return knownChangeCount_; }
    const Strand& strand() const { return strand_; }

    static bool isSupported(const std::string& type);

  private:
    ClipboardMonitor(boost::asio::any_io_executor ex, std::shared_ptr<Pasteboard> pasteboard,
                     std::shared_ptr<core::Clock> clock);
    void poll();

    Strand strand_;
    std::shared_ptr<Pasteboard> pasteboard_;
    std::shared_ptr<core::Clock> clock_;
    std::uint32_t localGeneration_ = 0;
    std::int64_t knownChangeCount_ = -1;
    protocol::ClipboardReassembler reassembler_;
    core::Task pollTask_;
    std::function<void(protocol::ControlMessage)> onControlMessage_;
    std::function<void(core::Bytes)> onBulkPayload_;
    std::function<std::size_t()> bulkBacklog_;
    std::optional<std::pair<std::string, std::uint32_t>> lastAnswered_;
};

}  // namespace nimbrel::hostkit
