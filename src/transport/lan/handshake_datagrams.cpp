#include "transport/lan/handshake_datagrams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/log.hpp"
#include "platform/settings/regular_file.hpp"
#include "protocol/noise_handshake.hpp"

namespace nimbrel::transport::lan {

namespace {

bool startsWith(core::ByteSpan d, const std::array<std::uint8_t, 4>& magic) {
    return d.size() >= magic.size() && std::equal(magic.begin(), magic.end(), d.begin());
}

constexpr std::size_t kEphemeralSize = 32;

core::Bytes framed(const std::array<std::uint8_t, 4>& magic, core::ByteSpan body) {
    core::Bytes out(magic.size() + body.size());
    std::copy(magic.begin(), magic.end(), out.begin());
    std::copy(body.begin(), body.end(), out.begin() + magic.size());
    return out;
}

}  // namespace

std::optional<protocol::PublicKey> readKnock(core::ByteSpan datagram) {
    if (datagram.size() != kKnockSize || !startsWith(datagram, kMagicKnock)) return std::nullopt;
    protocol::PublicKey key{};
    std::copy(datagram.begin() + 4, datagram.end(), key.begin());
    return key;
}

std::optional<core::ByteSpan> readNoise1(core::ByteSpan datagram) {
    if (!startsWith(datagram, kMagicNoise1)) return std::nullopt;
    return datagram.subspan(4);
}

core::Bytes helloDatagram(const protocol::PublicKey& hostKey) {
    return framed(kMagicHello, hostKey);
}

namespace {

// Writes all of `data`; false on any error.
bool replayGuardWriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Noise1ReplayGuard::Noise1ReplayGuard(std::size_t capacity, std::filesystem::path file)
    : capacity_(std::max<std::size_t>(capacity, 1)), file_(std::move(file)) {
    if (file_.empty()) return;
    const auto opened = platform::openRegularFile(file_, O_RDWR);
    if (opened.fd < 0) {
        // None yet (first start) is an empty memory; anything but a regular file is never used.
        if (opened.notRegular) fileFailedLocked(opened.error, true);
        return;
    }
    const int fd = opened.fd;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        // Only the newest `capacity` records count; a torn last record (a crash mid-write) is
        // ignored.
        const std::size_t records = static_cast<std::size_t>(st.st_size) / kEphemeralSize;
        const std::size_t skip = records > capacity_ ? records - capacity_ : 0;
        if (::lseek(fd, static_cast<off_t>(skip * kEphemeralSize), SEEK_SET) >= 0) {
            Key k{};
            std::size_t got = 0;
            for (;;) {
                const ssize_t n = ::read(fd, k.data() + got, kEphemeralSize - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
                if (got == kEphemeralSize) {
                    insertLocked(k);
                    got = 0;
                }
            }
        }
        fileRecords_ = records;
        // Appends must start on a record boundary again.
        if (static_cast<std::size_t>(st.st_size) % kEphemeralSize != 0)
            if (::ftruncate(fd, static_cast<off_t>(records * kEphemeralSize)) != 0)
                fileRecords_ = 2 * capacity_;
    }
    ::close(fd);
}

bool Noise1ReplayGuard::seen(core::ByteSpan message1) const {
    if (message1.size() < kEphemeralSize) return false;
    Key k{};
    std::copy_n(message1.begin(), kEphemeralSize, k.begin());
    std::lock_guard lock(mutex_);
    return keys_.count(k) != 0;
}

void Noise1ReplayGuard::insertLocked(const Key& k) {
    if (!keys_.insert(k).second) return;
    order_.push_back(k);
    while (order_.size() > capacity_) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
}

void Noise1ReplayGuard::fileFailedLocked(int error, bool giveUp) {
    if (giveUp) persist_ = false;
    // One line per cause: a full disk or a read-only folder fails every handshake the same way.
    if (!fileErrorsLogged_.insert(giveUp ? -1 : error).second) return;
    if (giveUp)
        core::log::warn("[HostServer] the handshake replay memory " + file_.string() +
                        " is not a regular file; it is kept in memory only until the host ends");
    else
        core::log::warn("[HostServer] cannot write the handshake replay memory " + file_.string() +
                        ": " + std::strerror(error) + "; it is kept in memory meanwhile");
}

void Noise1ReplayGuard::persistLocked(const Key& k) {
    if (file_.empty() || !persist_) return;
    if (fileRecords_ + 1 <= 2 * capacity_) {
        // Under the guard's mutex: an open that could block would stop every handshake.
        const auto opened = platform::openRegularFile(file_, O_WRONLY | O_APPEND | O_CREAT);
        if (opened.fd < 0) return fileFailedLocked(opened.error, opened.notRegular);
        // A short write leaves a torn record, which loading skips; the rest stay valid.
        if (replayGuardWriteAll(opened.fd, k.data(), k.size()))
            ++fileRecords_;
        else
            fileFailedLocked(errno, false);
        ::close(opened.fd);
        return;
    }
    // Compacted to the memory's content, replaced in one rename so a crash leaves either file.
    auto temp = file_;
    temp += ".tmp";
    const auto opened = platform::openRegularFile(temp, O_WRONLY | O_CREAT | O_TRUNC);
    if (opened.fd < 0) return fileFailedLocked(opened.error, opened.notRegular);
    const int fd = opened.fd;
    bool ok = true;
    for (const Key& key : order_) ok = ok && replayGuardWriteAll(fd, key.data(), key.size());
    if (!ok) fileFailedLocked(errno, false);
    ok = ::close(fd) == 0 && ok;
    std::error_code ec;
    if (ok) std::filesystem::rename(temp, file_, ec);
    if (ok && !ec)
        fileRecords_ = order_.size();
    else
        std::filesystem::remove(temp, ec);
}

bool Noise1ReplayGuard::remember(core::ByteSpan message1) {
    if (message1.size() < kEphemeralSize) return false;
    Key k{};
    std::copy_n(message1.begin(), kEphemeralSize, k.begin());
    std::lock_guard lock(mutex_);
    if (keys_.count(k)) return false;
    insertLocked(k);
    persistLocked(k);
    return true;
}

std::size_t Noise1ReplayGuard::size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

std::optional<Noise1Reply> answerNoise1(const protocol::PrivateKey& hostKey,
                                        const protocol::PublicKey& clientKey,
                                        core::ByteSpan datagram, Noise1ReplayGuard& guard) {
    const auto message1 = readNoise1(datagram);
    if (!message1 || guard.seen(*message1)) return std::nullopt;
    try {
        // Only the key that knocked may authenticate: knowing some paired public key is not enough.
        const std::array<protocol::PublicKey, 1> authorized{clientKey};
        protocol::NoiseResponder responder(hostKey, authorized);
        (void)responder.readMessage1(*message1);
        if (responder.remoteStaticKey() != clientKey) return std::nullopt;
        // Checked again now that it authenticated: two copies racing in on two flows get one reply.
        if (!guard.remember(*message1)) return std::nullopt;
        auto reply = responder.writeMessage2();
        return Noise1Reply{framed(kMagicNoise2, reply.message), std::move(reply.session)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace nimbrel::transport::lan
