/*
 * Receives offered files into one folder: turns a peer's file name into a usable one, keeps
 * unfinished data in a partial file that a later transfer can continue, and moves a file to a free
 * name without replacing another. DestinationFolder holds an open descriptor of the folder and its
 * file operations work relative to that, so they stay in the same directory even if its path is
 * renamed meanwhile. openPartial asks resumableSize whether the bytes already there can be kept,
 * and moveToFreeName tries numberedName candidates through renameNoReplace, which reports a taken
 * name through errno.
 */
#include "hostapp/inbound_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <vector>

#include "core/bytes.hpp"
#include "core/visible_text.hpp"
#include "platform/crypto/crypto.hpp"

namespace nimbrel::hostapp {

namespace fs = std::filesystem;

// Keeps only what follows the last slash, so "a/b/c.txt" gives "c.txt" and "a/b/" gives nothing.
// Control bytes and invalid UTF-8 refuse the whole name, while format controls are merely
// replaced.
std::optional<std::string> safeFileName(std::string_view offered) {
    const auto slash = offered.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? offered : offered.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    for (unsigned char c : last)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (!core::isValidUTF8(last)) return std::nullopt;
    std::string name;
    name.reserve(last.size());
    for (std::size_t i = 0; i < last.size();) {
        // A format control may span several bytes but becomes one underscore, so the name never
        // grows beyond the reserved size.
        if (const std::size_t len = core::formatControlLength(last, i)) {
            name.push_back('_');
            i += len;
        } else {
            name.push_back(last[i++]);
        }
    }
    // Checked here, before any accept: a derived name that does not fit would only fail once the
    // data has arrived.
    if (name.size() + kDerivedNameExtra > NAME_MAX) return std::nullopt;
    return name;
}

// With kPartialSuffix appended, this gives the ending by which trimOwnedPartials recognises an
// owner's partial files.
std::string ownedPartialBase(const std::string& name, const std::string& owner) {
    if (owner.empty()) return name;
    return name + "." + owner.substr(0, kPartialOwnerDigits);
}

std::size_t trimOwnedPartials(int dir, const std::string& owner, std::size_t keep) {
    if (owner.empty()) return 0;
    const std::string tail =
        "." + owner.substr(0, kPartialOwnerDigits) + std::string(kPartialSuffix);
    // closedir closes the descriptor given to fdopendir, so the listing runs on a duplicate and
    // the caller's stays open. The duplicate shares its read position with the original, hence the
    // rewind before reading.
    const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return 0;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return 0;
    }
    ::rewinddir(d);
    struct Found {
        std::string name;
        struct timespec mtime;
    };
    std::vector<Found> found;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        // The name must be longer than the tail: a bare tail with no file name before it is not
        // counted.
        if (n.size() <= tail.size() || n.substr(n.size() - tail.size()) != tail) continue;
        struct stat st {};
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        found.push_back({std::string(n), st.st_mtim});
    }
    ::closedir(d);
    if (found.size() <= keep) return 0;
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        return a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    std::size_t removed = 0;
    // The newest come first, so with five found and keep at 3, indexes 3 and 4, the two oldest,
    // are removed.
    for (std::size_t i = keep; i < found.size(); ++i)
        if (::unlinkat(dir, found[i].name.c_str(), 0) == 0) ++removed;
    return removed;
}

// The number goes before the last dot: "a.tar.gz" with 2 gives "a.tar (2).gz". A name without a
// dot, or with only a leading one, gets it at the end: ".profile (2)".
std::string numberedName(const std::string& name, int n) {
    const auto dot = name.find_last_of('.');
    const std::string suffix = " (" + std::to_string(n) + ")";
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

std::string checkingName(const std::string& name) {
    std::array<std::uint8_t, 8> rnd{};
    platform::crypto::randomBytes(rnd);
    return "." + name + std::string(kCheckingInfix) + core::toHex(rnd);
}

std::optional<DestinationFolder> DestinationFolder::open(const fs::path& folder) {
    // The error is not examined because the open below decides: it fails if there is no directory
    // to use.
    std::error_code ec;
    fs::create_directories(folder, ec);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return DestinationFolder(fd, folder);
}

DestinationFolder& DestinationFolder::operator=(DestinationFolder&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        // Ownership has moved; without this both objects would close the same descriptor.
        o.fd_ = -1;
    }
    return *this;
}

DestinationFolder::~DestinationFolder() {
    if (fd_ >= 0) ::close(fd_);
}

DestinationFolder DestinationFolder::duplicate() const {
    return DestinationFolder(::fcntl(fd_, F_DUPFD_CLOEXEC, 0), path_);
}

static bool isPlainFile(int fd) {
    struct stat st {};
    // A link count other than 1 means the data is also reachable under another name, or that this
    // name is already gone.
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

std::optional<std::uint64_t> DestinationFolder::freeBytes() const {
    struct statvfs st {};
    if (::fstatvfs(fd_, &st) != 0) return std::nullopt;
    const std::uint64_t blocks = st.f_bavail, size = st.f_frsize;
    // Saturates instead of wrapping, since a wrapped product would make a huge volume look nearly
    // full.
    if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
    return blocks * size;
}

// Returns 0 for "start over": no partial, not a plain file, or already as long as the whole
// transfer.
std::uint64_t DestinationFolder::resumableSize(const std::string& name,
                                               std::uint64_t totalSize) const {
    const std::string partial = name + std::string(kPartialSuffix);
    struct stat st {};
    if (::fstatat(fd_, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) >= totalSize)
        return 0;
    // Holes are data the file claims but never received: resuming after them would digest
    // gigabytes nobody sent. Some slack for file systems that pack small tails.
    constexpr std::uint64_t kSlack = 1 << 20;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
    // st_blocks counts 512-byte units. A 10 MiB file with 2 MiB allocated fails, as 2 + 1 < 10;
    // with 9.5 MiB allocated it passes.
    if (allocated + kSlack < size) return 0;
    return size;
}

// Opens without waiting: O_NONBLOCK keeps a FIFO or device planted under the name from holding
// the thread in open(2); the caller then refuses anything but a regular file of ours.
static int openNonBlocking(int dir, const std::string& name, int flags) {
    int fd = ::openat(dir, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Checked on the open descriptor rather than by name, so swapping the name afterwards cannot
    // change what was checked.
    if (!isPlainFile(fd)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::optional<DestinationFolder::Partial> DestinationFolder::openPartial(
    const std::string& name, std::uint64_t totalSize) const {
    const std::string partial = name + std::string(kPartialSuffix);
    Partial p;
    const bool resume = resumableSize(name, totalSize) > 0;
    // Truncate only after the file is known to be ours: O_TRUNC would already have emptied a
    // hard link to someone else's file.
    int fd = openNonBlocking(fd_, partial, O_WRONLY | O_CREAT);
    if (fd < 0) return std::nullopt;
    if (!resume && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (resume) {
        struct stat now {};
        ::fstat(fd, &now);
        // The descriptor itself still stands at offset 0, so the writer has to position itself at
        // resumeOffset.
        p.resumeOffset = static_cast<std::uint64_t>(now.st_size);
    }
    p.fd = fd;
    return p;
}

bool DestinationFolder::renameNoReplace(const std::string& from, const std::string& to) const {
    if (::syscall(SYS_renameat2, fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these two errors lead to the fallback. Others, EEXIST above all, return with errno
    // intact, because moveToFreeName reads it.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without renameat2: a hard link cannot replace an existing name either.
    if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) != 0) return false;
    ::unlinkat(fd_, from.c_str(), 0);
    return true;
}

std::optional<std::string> DestinationFolder::moveToFreeName(const std::string& from,
                                                             const std::string& name) const {
    if (renameNoReplace(from, name)) return name;
    // Goes on only while the name is taken, so "a.txt" is followed by "a (2).txt", then "a
    // (3).txt"; another error ends the search at once. Trying the rename itself leaves no gap
    // between finding a free name and taking it.
    for (int n = 2; n <= kLastNumber && errno == EEXIST; ++n) {
        std::string candidate = numberedName(name, n);
        if (renameNoReplace(from, candidate)) return candidate;
    }
    return std::nullopt;
}

bool DestinationFolder::remove(const std::string& name) const {
    return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

// Returns -1 for a symbolic link, a file with a second hard link or anything not a regular file,
// as well as for a missing one.
int DestinationFolder::openForReading(const std::string& name) const {
    return openNonBlocking(fd_, name, O_RDONLY);
}

}  // namespace nimbrel::hostapp
