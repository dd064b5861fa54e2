#pragma once
// Receives files a client sends on the session's bulk channel: one per session, all state on its
// session's strand (or a strand of its own when given a plain executor). Data goes to
// "<name>.<device>.nimbrel-partial" in the destination folder (resumable by the same device, also
// across sessions; a few per device at most); a completed file is checked against the offered
// SHA-256 on the receiver's own verification thread (so one session's large file never holds up
// another's) and only then given its final, never-replacing name and shown in the file manager.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "hostapp/inbound_files.hpp"

namespace nimbrel::hostapp {

class FileTransferReceiver : public std::enable_shared_from_this<FileTransferReceiver> {
  public:
    using SendBulk = std::function<void(std::vector<std::uint8_t>)>;

    struct Options {
        // Read afresh at every offer; default: the user default, else ~/Downloads.
        std::function<std::filesystem::path()> destinationFolder;
        // Shows a verified file; default: the desktop file manager. Never opens the file.
        std::function<void(const std::filesystem::path&)> reveal;
        // Free bytes in the destination; an offer needing more is refused. Default: the file
        // system's count for an unprivileged writer. Nothing means unknown (not refused).
        std::function<std::optional<std::uint64_t>(const DestinationFolder&)> freeSpace;
    };

    static std::shared_ptr<FileTransferReceiver> create(boost::asio::any_io_executor ex,
                                                        Options options = {});
    ~FileTransferReceiver();

    static std::filesystem::path destinationFolder();

    void setSendBulk(SendBulk send);
    // The sending device's fingerprint: its partial files are its own, named after it, and no
    // other device resumes them. Set before the first payload.
    void setOwner(std::string fingerprint);

    // Partial files of one device left for a later resume; older ones are removed.
    static constexpr std::size_t kKeptPartials = 3;
    // The one entry for received bulk payloads, in delivery order.
    void handleBulkData(std::vector<std::uint8_t> payload);
    // Outbound transfers are not started by this host; kept for interface completeness.
    void send(const std::filesystem::path& at);

  private:
    class Verifier;

    FileTransferReceiver(boost::asio::any_io_executor ex, Options options);
    void dispatch(const std::vector<std::uint8_t>& payload);
    void handleOffer(std::uint32_t id, const std::string& name, std::uint64_t size,
                     const std::vector<std::uint8_t>& sha256);
    void handleChunk(std::uint32_t id, std::uint64_t offset, core::ByteSpan data);
    void handleComplete(std::uint32_t id);
    void handleAccept(std::uint32_t id, std::uint64_t resumeOffset);
    void cancelOutboundState(std::uint32_t id);
    void clearInbound();
    // The running transfer stops here; its partial file stays for a resume, within the bound.
    void leaveInbound();
    std::string partialName(const std::string& fileName) const;
    void reply(const std::vector<std::uint8_t>& payload);

    boost::asio::any_io_executor strand_;  // serial
    Options options_;
    SendBulk onSendBulk_;

    std::optional<std::uint32_t> inboundID_;
    std::optional<std::string> inboundName_;      // as offered
    std::optional<std::string> inboundFileName_;  // the safe last component
    std::optional<std::uint64_t> inboundTotal_;
    std::optional<std::vector<std::uint8_t>> inboundSHA256_;
    int inboundHandle_ = -1;
    std::optional<DestinationFolder> inboundDest_;
    std::uint64_t inboundWritten_ = 0;
    // Bytes of the file that arrived: the resumed part plus every chunk written. A completed
    // file that falls short was never sent in full and is not digested.
    std::uint64_t inboundCovered_ = 0;

    std::string owner_;
    // Partial files this receiver left behind (name within the destination), oldest first.
    std::deque<std::pair<std::filesystem::path, std::string>> leftPartials_;
    std::optional<std::filesystem::path> lastDestination_;

    std::optional<std::uint32_t> outboundID_;

    // Started with the first completed file; stopped and joined when the receiver goes.
    std::unique_ptr<Verifier> verifier_;
};

}  // namespace nimbrel::hostapp
