#include "hostapp/file_transfer_receiver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>

#include "core/bytes.hpp"
#include "core/console.hpp"
#include "core/serial_executor.hpp"
#include "core/visible_text.hpp"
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

std::vector<std::uint8_t> encodeOrEmpty(const FileTransferMessage& m) {
    try {
        return m.encode();
    } catch (const std::exception&) {
        return {};
    }
}

// Peer text printed to a terminal: control characters and the characters that reorder the
// text around them are shown escaped, not interpreted.
std::string printable(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        char buf[16];
        char32_t cp = 0;
        const std::size_t len = core::utf8SequenceAt(s, i, &cp);
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            ++i;
        } else if (len > 1 && core::isFormatControl(cp)) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
            i += len;
        } else {
            out.push_back(static_cast<char>(c));
            ++i;
        }
    }
    return out;
}

enum class Digest { match, mismatch, unreadable, stopped };

Digest checkDigest(const DestinationFolder& dest, const std::string& name,
                   const std::vector<std::uint8_t>& expected, std::stop_token stop) {
    int fd = dest.openForReading(name);
    if (fd < 0) return Digest::unreadable;
    platform::crypto::Sha256 h;
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
        // A large (or sparse) file must not keep a finished session waiting.
        if (stop.stop_requested()) {
            ::close(fd);
            return Digest::stopped;
        }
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

// One thread per receiver runs its digests in order, so a session's large file delays only that
// session's later files. Jobs hold no reference to the receiver: the receiver's destructor stops
// and joins the thread, and every job still queued then only puts its file back.
class FileTransferReceiver::Verifier {
  public:
    using Job = std::function<void(std::stop_token)>;

    void submit(Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
        wake_.notify_one();
    }

  private:
    void run(std::stop_token stop) {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, stop, [&] { return !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job(stop);
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Job> jobs_;
    std::jthread thread_;  // last: stopped and joined before the queue goes
};

std::shared_ptr<FileTransferReceiver> FileTransferReceiver::create(asio::any_io_executor ex,
                                                                   Options options) {
    return std::shared_ptr<FileTransferReceiver>(
        new FileTransferReceiver(std::move(ex), std::move(options)));
}

FileTransferReceiver::FileTransferReceiver(asio::any_io_executor ex, Options options)
    : strand_(core::serialExecutor(std::move(ex))), options_(std::move(options)) {
    if (!options_.destinationFolder) options_.destinationFolder = &destinationFolder;
    if (!options_.reveal)
        options_.reveal = [](const fs::path& p) { platform::revealInFileManager(p); };
    if (!options_.freeSpace)
        options_.freeSpace = [](const DestinationFolder& d) { return d.freeBytes(); };
}

FileTransferReceiver::~FileTransferReceiver() {
    // The partial file stays for a later resume; so does a file whose check is cut short.
    if (inboundHandle_ >= 0) ::close(inboundHandle_);
    verifier_.reset();
    // Across sessions, a device keeps only its newest few partial files.
    if (!owner_.empty() && lastDestination_) {
        const int dir = ::open(lastDestination_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            trimOwnedPartials(dir, owner_, kKeptPartials);
            ::close(dir);
        }
    }
}

fs::path FileTransferReceiver::destinationFolder() {
    if (auto text = platform::UserDefaults::standard().string("nimbrel.fileTransferDestination")) {
        if (auto p = platform::pathFromFileURL(*text)) return *p;
    }
    return platform::downloadFolder();
}

void FileTransferReceiver::setSendBulk(SendBulk send) {
    asio::post(strand_, [self = shared_from_this(), send = std::move(send)]() mutable {
        self->onSendBulk_ = std::move(send);
    });
}

void FileTransferReceiver::setOwner(std::string fingerprint) {
    // Only hex digits name a file: the fingerprint comes from our own key handling, but a name
    // part is never taken on trust.
    std::string tag;
    for (char c : fingerprint)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) tag.push_back(c);
    asio::post(strand_, [self = shared_from_this(), tag = std::move(tag)]() mutable {
        self->owner_ = std::move(tag);
    });
}

std::string FileTransferReceiver::partialName(const std::string& fileName) const {
    return ownedPartialBase(fileName, owner_);
}

void FileTransferReceiver::leaveInbound() {
    if (inboundDest_ && inboundFileName_) {
        std::pair<fs::path, std::string> left{
            inboundDest_->path(), partialName(*inboundFileName_) + std::string(kPartialSuffix)};
        std::erase(leftPartials_, left);
        leftPartials_.push_back(std::move(left));
        while (leftPartials_.size() > kKeptPartials) {
            const auto& [folder, name] = leftPartials_.front();
            if (auto d = DestinationFolder::open(folder)) d->remove(name);
            leftPartials_.pop_front();
        }
    }
    clearInbound();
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
                if (inboundID_ == m.transferID) leaveInbound();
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
    inboundCovered_ = 0;
    if (inboundHandle_ >= 0) ::close(inboundHandle_);
    inboundHandle_ = -1;
}

void FileTransferReceiver::handleOffer(std::uint32_t id, const std::string& name,
                                       std::uint64_t size,
                                       const std::vector<std::uint8_t>& sha256) {
    auto fileName = safeFileName(name);
    // A transfer in progress is superseded: the client gave it up for another file, so its
    // partial file goes. A new offer of the same file resumes it instead.
    if (inboundDest_ && inboundFileName_ && inboundFileName_ != fileName) {
        if (inboundHandle_ >= 0) ::close(inboundHandle_);
        inboundHandle_ = -1;
        inboundDest_->remove(partialName(*inboundFileName_) + std::string(kPartialSuffix));
    }
    clearInbound();
    const auto rejectIt = [&] {
        reply(encodeOrEmpty(FileTransferMessage{FileTransferMessage::reject{id}}));
    };
    if (!fileName) return rejectIt();
    auto dest = DestinationFolder::open(options_.destinationFolder());
    if (!dest) return rejectIt();
    // A file that cannot fit is refused before any data arrives, and a sparse giant is never
    // accepted for the digest to read.
    const std::string base = partialName(*fileName);
    const std::uint64_t needed = size - dest->resumableSize(base, size);
    if (auto free = options_.freeSpace(*dest); free && needed > *free) return rejectIt();
    auto partial = dest->openPartial(base, size);
    // Accepting a transfer that cannot be written would only end in a failed check.
    if (!partial) return rejectIt();

    inboundID_ = id;
    inboundName_ = name;
    inboundFileName_ = *fileName;
    inboundTotal_ = size;
    inboundSHA256_ = sha256;
    inboundWritten_ = partial->resumeOffset;
    inboundCovered_ = partial->resumeOffset;
    inboundHandle_ = partial->fd;
    lastDestination_ = dest->path();
    // Active again: no longer one of those left behind.
    std::erase(leftPartials_,
               std::pair<fs::path, std::string>{dest->path(), base + std::string(kPartialSuffix)});
    inboundDest_ = std::move(dest);
    reply(
        encodeOrEmpty(FileTransferMessage{FileTransferMessage::accept{id, partial->resumeOffset}}));
}

void FileTransferReceiver::handleChunk(std::uint32_t id, std::uint64_t offset,
                                       core::ByteSpan data) {
    if (inboundID_ != id || inboundHandle_ < 0) return;
    const std::uint64_t len = data.size();
    if (offset > UINT64_MAX - len) return;
    const std::uint64_t end = offset + len;
    // Data the offer did not announce is not written: the file cannot grow past its size.
    if (end > *inboundTotal_) return;
    // A position no file can have is a failed seek: the chunk is dropped, the transfer goes on.
    if (end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(inboundHandle_, data.data() + done, data.size() - done,
                             static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Out of space or a failing disk: tell the sender, keep what arrived for a resume,
            // and leave the user a line that says how much room there was for how much data.
            const int err = n < 0 ? errno : ENOSPC;
            const auto free = options_.freeSpace(*inboundDest_);
            core::console::print("[FileTransferReceiver] Transfer of \"" +
                                 printable(*inboundName_) + "\" aborted: cannot write at offset " +
                                 std::to_string(offset + done) + " (" + std::strerror(err) + "); " +
                                 (free ? std::to_string(*free) + " bytes" : "unknown space") +
                                 " free in the destination folder, the offer is " +
                                 std::to_string(*inboundTotal_) + " bytes");
            reply(encodeOrEmpty(FileTransferMessage{FileTransferMessage::abort{id}}));
            leaveInbound();
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    inboundWritten_ = end;
    inboundCovered_ += len;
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
    const bool arrivedWhole = inboundCovered_ >= *inboundTotal_;
    DestinationFolder dest = std::move(*inboundDest_);
    clearInbound();

    const auto abortIt = [id](const SendBulk& send) {
        auto bytes = encodeOrEmpty(FileTransferMessage{FileTransferMessage::abort{id}});
        if (send && !bytes.empty()) send(bytes);
    };

    const std::string partial = partialName(fileName) + std::string(kPartialSuffix);
    if (!arrivedWhole) {
        // Less data arrived than the file's size: the rest are holes nobody sent. Reading them
        // for the digest would cost the CPU time of the whole size, and it could not match.
        dest.remove(partial);
        core::console::print("[FileTransferReceiver] Incomplete data for \"" +
                             printable(offeredName) + "\" \u2014 file removed");
        return abortIt(onSendBulk_);
    }

    // Checked under a private name, so that a new offer of the same name starts a fresh partial
    // file instead of resuming onto, or truncating, the file being checked.
    const std::string checking = checkingName(fileName);
    // Every failure from here on is answered: the client is waiting for the outcome.
    if (!dest.renameNoReplace(partial, checking)) return abortIt(onSendBulk_);

    if (!verifier_) verifier_ = std::make_unique<Verifier>();
    verifier_->submit([strand = strand_, send = onSendBulk_, reveal = options_.reveal, abortIt,
                       fileName, offeredName, expected, checking, partial,
                       dest = std::make_shared<DestinationFolder>(std::move(dest))](
                          std::stop_token stop) {
        // Replies leave in order with everything else the receiver sends.
        const auto answerAbort = [&] { asio::post(strand, [abortIt, send] { abortIt(send); }); };
        const auto putBack = [&] { dest->renameNoReplace(checking, partial); };
        switch (checkDigest(*dest, checking, expected, stop)) {
            case Digest::stopped:
                // The session ended: like an unfinished transfer, the data stays as the partial.
                putBack();
                return;
            case Digest::unreadable:
                putBack();
                answerAbort();
                return;
            case Digest::mismatch:
                dest->remove(checking);
                core::console::print("[FileTransferReceiver] Integrity check failed for \"" +
                                     printable(offeredName) + "\" \u2014 file removed");
                answerAbort();
                return;
            case Digest::match:
                if (auto final = dest->moveToFreeName(checking, fileName)) {
                    reveal(dest->path() / *final);
                } else {
                    // Verified but no free name: the data stays, the sender learns it failed.
                    putBack();
                    answerAbort();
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
