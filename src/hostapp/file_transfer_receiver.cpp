#include "hostapp/file_transfer_receiver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "core/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/desktop/file_manager.hpp"
#include "platform/settings/paths.hpp"
#include "platform/settings/user_defaults.hpp"
#include "protocol/file_transfer_message.hpp"

namespace nimbrel::hostapp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::FileTransferMessage;

namespace {

constexpr std::uint64_t kProgressStep = 524288;  // 512 KiB

asio::any_io_executor verificationPool() {
    // Digests of large files must not hold up any session: one background thread for all.
    static asio::thread_pool pool(1);
    return pool.get_executor();
}

std::vector<std::uint8_t> encodeOrEmpty(const FileTransferMessage& m) {
    try {
        return m.encode();
    } catch (const std::exception&) {
        return {};
    }
}

// Peer text printed to a terminal: control characters are shown escaped, not interpreted.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

enum class Digest { match, mismatch, unreadable };

Digest checkDigest(const DestinationFolder& dest, const std::string& name,
                   const std::vector<std::uint8_t>& expected) {
    int fd = dest.openForReading(name);
    if (fd < 0) return Digest::unreadable;
    platform::crypto::Sha256 h;
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return Digest::unreadable;
        }
        if (n == 0) break;
        h.update({buf.data(), static_cast<std::size_t>(n)});
    }
    ::close(fd);
    const auto d = h.finalize();
    return platform::crypto::constantTimeEqual(d, expected) ? Digest::match : Digest::mismatch;
}

}  // namespace

std::shared_ptr<FileTransferReceiver> FileTransferReceiver::create(asio::any_io_executor ex,
                                                                   Options options) {
    return std::shared_ptr<FileTransferReceiver>(
        new FileTransferReceiver(std::move(ex), std::move(options)));
}

FileTransferReceiver::FileTransferReceiver(asio::any_io_executor ex, Options options)
    : strand_(asio::make_strand(ex)), options_(std::move(options)) {
    if (!options_.destinationFolder) options_.destinationFolder = &destinationFolder;
    if (!options_.reveal)
        options_.reveal = [](const fs::path& p) { platform::revealInFileManager(p); };
    if (!options_.verificationExecutor) options_.verificationExecutor = verificationPool();
}

FileTransferReceiver::~FileTransferReceiver() {
    // The partial file stays for a later resume.
    if (inboundHandle_ >= 0) ::close(inboundHandle_);
}

fs::path FileTransferReceiver::destinationFolder() {
    if (auto text = platform::UserDefaults::standard().string("nimbrel.fileTransferDestination")) {
        if (auto p = platform::pathFromFileURL(*text)) return *p;
    }
    return platform::homeFolder() / "Downloads";
}

void FileTransferReceiver::setSendBulk(SendBulk send) {
    asio::post(strand_, [self = shared_from_this(), send = std::move(send)]() mutable {
        self->onSendBulk_ = std::move(send);
    });
}

void FileTransferReceiver::handleBulkData(std::vector<std::uint8_t> payload) {
    asio::post(strand_, [self = shared_from_this(), payload = std::move(payload)] {
        self->dispatch(payload);
    });
}

void FileTransferReceiver::send(const fs::path&) {}

void FileTransferReceiver::reply(const std::vector<std::uint8_t>& payload) {
    if (!payload.empty() && onSendBulk_) onSendBulk_(payload);
}

void FileTransferReceiver::dispatch(const std::vector<std::uint8_t>& payload) {
    if (payload.empty() || (payload[0] & 0xF0) != 0x10) return;
    std::optional<FileTransferMessage> msg;
    try {
        msg = FileTransferMessage::decode(payload);
    } catch (const std::exception&) {
        return;
    }
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, FileTransferMessage::offer>) {
                handleOffer(m.transferID, m.name, m.totalSize, m.sha256);
            } else if constexpr (std::is_same_v<M, FileTransferMessage::accept>) {
                handleAccept(m.transferID, m.resumeOffset);
            } else if constexpr (std::is_same_v<M, FileTransferMessage::chunk>) {
                handleChunk(m.transferID, m.offset, m.data);
            } else if constexpr (std::is_same_v<M, FileTransferMessage::complete>) {
                handleComplete(m.transferID);
            } else if constexpr (std::is_same_v<M, FileTransferMessage::reject>) {
                if (outboundID_ == m.transferID) cancelOutboundState(m.transferID);
            } else if constexpr (std::is_same_v<M, FileTransferMessage::abort>) {
                if (inboundID_ == m.transferID) clearInbound();
                if (outboundID_ == m.transferID) cancelOutboundState(m.transferID);
            }
            // progress: nothing to do on the receiving side.
        },
        msg->value);
}

void FileTransferReceiver::clearInbound() {
    inboundID_.reset();
    inboundName_.reset();
    inboundFileName_.reset();
    inboundTotal_.reset();
    inboundSHA256_.reset();
    inboundDest_.reset();
    inboundWritten_ = 0;
    if (inboundHandle_ >= 0) ::close(inboundHandle_);
    inboundHandle_ = -1;
}

void FileTransferReceiver::handleOffer(std::uint32_t id, const std::string& name,
                                       std::uint64_t size,
                                       const std::vector<std::uint8_t>& sha256) {
    clearInbound();
    const auto rejectIt = [&] { reply(encodeOrEmpty(FileTransferMessage{FileTransferMessage::reject{id}})); };
    auto fileName = safeFileName(name);
    if (!fileName) return rejectIt();
    auto dest = DestinationFolder::open(options_.destinationFolder());
    if (!dest) return rejectIt();
    auto partial = dest->openPartial(*fileName, size);
    // Accepting a transfer that cannot be written would only end in a failed check.
    if (!partial) return rejectIt();

    inboundID_ = id;
    inboundName_ = name;
    inboundFileName_ = *fileName;
    inboundTotal_ = size;
    inboundSHA256_ = sha256;
    inboundWritten_ = partial->resumeOffset;
    inboundHandle_ = partial->fd;
    inboundDest_ = std::move(dest);
    reply(encodeOrEmpty(
        FileTransferMessage{FileTransferMessage::accept{id, partial->resumeOffset}}));
}

void FileTransferReceiver::handleChunk(std::uint32_t id, std::uint64_t offset, core::ByteSpan data) {
    if (inboundID_ != id || inboundHandle_ < 0) return;
    const std::uint64_t len = data.size();
    if (offset > UINT64_MAX - len) return;
    const std::uint64_t end = offset + len;
    // Data the offer did not announce is not written: the file cannot grow past its size.
    if (end > *inboundTotal_) return;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(inboundHandle_, data.data() + done, data.size() - done,
                             static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Out of space or a failing disk: tell the sender, keep what arrived for a resume.
            reply(encodeOrEmpty(FileTransferMessage{FileTransferMessage::abort{id}}));
            clearInbound();
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    inboundWritten_ = end;
    if (len > 0 && end % kProgressStep < len)
        reply(encodeOrEmpty(FileTransferMessage{FileTransferMessage::progress{id, end}}));
}

void FileTransferReceiver::handleComplete(std::uint32_t id) {
    if (inboundID_ != id || inboundHandle_ < 0 || !inboundDest_ || !inboundFileName_ ||
        !inboundSHA256_)
        return;
    ::close(inboundHandle_);
    inboundHandle_ = -1;
    const std::string fileName = *inboundFileName_;
    const std::string offeredName = *inboundName_;
    const std::vector<std::uint8_t> expected = *inboundSHA256_;
    DestinationFolder dest = std::move(*inboundDest_);
    clearInbound();

    // Checked under a private name, so that a new offer of the same name starts a fresh partial
    // file instead of resuming onto, or truncating, the file being checked.
    std::array<std::uint8_t, 8> rnd{};
    platform::crypto::randomBytes(rnd);
    const std::string partial = fileName + std::string(kPartialSuffix);
    const std::string checking = "." + fileName + ".nimbrel-check-" + core::toHex(rnd);
    if (!dest.renameNoReplace(partial, checking)) return;

    auto self = shared_from_this();
    SendBulk send = onSendBulk_;
    auto reveal = options_.reveal;
    asio::post(*options_.verificationExecutor, [self, send, reveal, id, fileName, offeredName,
                                                expected, checking, partial,
                                                dest = std::make_shared<DestinationFolder>(
                                                    std::move(dest))] {
        auto answer = [&](std::vector<std::uint8_t> bytes) {
            // Replies leave in order with everything else the receiver sends.
            asio::post(self->strand_, [send, bytes = std::move(bytes)] {
                if (send && !bytes.empty()) send(bytes);
            });
        };
        switch (checkDigest(*dest, checking, expected)) {
            case Digest::unreadable:
                dest->renameNoReplace(checking, partial);
                return;
            case Digest::mismatch:
                dest->remove(checking);
                answer(encodeOrEmpty(FileTransferMessage{FileTransferMessage::abort{id}}));
                std::printf("[FileTransferReceiver] Integrity check failed for \"%s\" \u2014 file removed\n",
                            printable(offeredName).c_str());
                std::fflush(stdout);
                return;
            case Digest::match:
                if (auto final = dest->moveToFreeName(checking, fileName)) {
                    reveal(dest->path() / *final);
                } else {
                    // Verified but no free name: the data stays, the sender learns it failed.
                    answer(encodeOrEmpty(FileTransferMessage{FileTransferMessage::abort{id}}));
                }
                return;
        }
    });
}

void FileTransferReceiver::handleAccept(std::uint32_t id, std::uint64_t) {
    // This host never offers files, so there is no outbound transfer an accept could start.
    if (outboundID_ != id) return;
}

void FileTransferReceiver::cancelOutboundState(std::uint32_t id) {
    outboundID_.reset();
    reply(encodeOrEmpty(FileTransferMessage{FileTransferMessage::abort{id}}));
}

}  // namespace nimbrel::hostapp
