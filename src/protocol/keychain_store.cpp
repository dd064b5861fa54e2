/*
 * Keeps private keys and peer public keys as small files, and also offers routines that hold a
 * private key in a secret store. The detail helpers supply bounded reads, replacement by rename,
 * and a lock file; the KeychainStore functions build on them. loadOrGenerate reads without a lock
 * first, then locks, reads again and only then creates a key, so that concurrent first runs end up
 * with one identity. Peer files are written whole and later listed by their extension. Secret
 * store failures in load, save and deleteItem surface as KeychainError.
 */
#include "protocol/keychain_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/settings/paths.hpp"
#include "protocol/keychain_store_files.hpp"

namespace nimbrel::protocol {

namespace crypto = platform::crypto;
namespace fs = std::filesystem;

const char* KeychainError::what() const noexcept {
    switch (kind) {
        case Case::unhandledOSStatus:
            return "KeychainError.unhandledOSStatus";
        case Case::unexpectedData:
            return "KeychainError.unexpectedData";
        case Case::itemNotFound:
            return "KeychainError.itemNotFound";
    }
    return "KeychainError";
}

// --- files -----------------------------------------------------------------------------------

namespace detail {

namespace {

[[noreturn]] void throwErrno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// Owns one descriptor and closes it on scope exit; a negative value means there is none. After
// release() the caller must close the descriptor itself.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

// Creates the missing folders from the root down: for /a/b it skips the root, then tries /a and
// /a/b. New folders get mode 0700 at most, while existing ones keep the mode they have.
void createFolders(const fs::path& path) {
    fs::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        if (part == prefix.root_path() || part.empty()) continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        // EEXIST is no failure, since the folder may be old or another process may just have made
        // it. It also occurs when a plain file has that name, which is why the finished path is
        // checked below.
        if (errno != EEXIST) throwErrno(errno, "cannot create folder " + prefix.string());
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throwErrno(errno, "cannot create folder " + path.string());
    if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR, "not a folder: " + path.string());
}

// Returns nullopt only for a missing file; other failures throw. At most maxBytes + 1 bytes come
// back, so a caller recognises an oversized file by the extra byte. A relative path is resolved
// against dirFd.
std::optional<core::Bytes> readSmallFile(int dirFd, const fs::path& path, std::size_t maxBytes) {
    // O_NOFOLLOW: a key file that is a symbolic link is refused, not followed. O_NONBLOCK: a
    // FIFO in its place must not hang the caller.
    Fd fd(::openat(dirFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throwErrno(errno, "cannot open " + path.string());
    }
    struct stat st {};
    // The check uses the open descriptor, so the file examined is the very one that gets read.
    if (::fstat(fd.get(), &st) != 0) throwErrno(errno, "cannot stat " + path.string());
    if (!S_ISREG(st.st_mode)) throwErrno(EINVAL, "not a regular file: " + path.string());
    // Sized by the file's length, never by the cap, and read until the cap is passed or EOF.
    const std::size_t limit = maxBytes + 1;
    const std::size_t hint = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    // With a cap of 32 the limit is 33, and so is the buffer. A 32-byte file leaves one byte spare
    // and the next read reports EOF; a 100-byte file fills all 33 and stops the loop.
    core::Bytes out(std::min(limit, std::max<std::size_t>(hint + 1, 64)));
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (out.size() == limit) break;
            out.resize(std::min(limit, out.size() * 2));
        }
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because the wipe may change it. The buffer can already hold
            // part of a key.
            const int err = errno;
            crypto::secureWipe(out.data(), out.size());
            throwErrno(err, "cannot read " + path.string());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// Writes a temporary file in the same folder, syncs it, renames it over the target and syncs the
// folder. Readers see either the old contents or the complete new ones. The umask can narrow mode
// further.
void writeFileAtomically(const fs::path& folder, const std::string& name, core::ByteSpan bytes,
                         unsigned mode) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throwErrno(errno, "cannot open folder " + folder.string());
    // A hidden name that never ends in the store's extensions, so no listing picks it up.
    std::array<std::uint8_t, 6> random{};
    crypto::randomBytes(random);
    std::string temp(".");
    temp.append(name).append(".").append(core::toHex(random)).append(".tmp");
    // O_EXCL makes a name collision an error instead of writing into a file that already exists.
    Fd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   static_cast<mode_t>(mode)));
    // Failures name the file being replaced, not the temporary one: its random name would make
    // every retry's text differ, and the reader wants to know which file could not be written.
    const std::string target = (folder / name).string();
    if (fd.get() < 0) throwErrno(errno, "cannot create a new " + target);
    // err arrives by value, so the unlink cannot disturb the code that is reported.
    auto failWith = [&](int err, const std::string& what) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        throwErrno(err, what);
    };
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop continues from where the last call
    // stopped.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failWith(errno, "cannot write a new " + target);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0) failWith(errno, "cannot sync a new " + target);
    // Closing by hand makes a close error visible, and release() keeps the destructor from closing
    // the same number again.
    if (::close(fd.release()) != 0) failWith(errno, "cannot close a new " + target);
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0)
        failWith(errno, "cannot replace " + target);
    // The temporary name is gone by now, so nothing is left to unlink. If this throws, the new
    // contents are already in place under the final name.
    if (::fsync(dir.get()) != 0) throwErrno(errno, "cannot sync folder " + folder.string());
}

// keys/host.key gets keys/.host.key.lock. The lock needs its own file because the rename replaces
// the key file, and a lock on the old one would not hold back whoever opens the new one.
fs::path lockFileFor(const fs::path& file) {
    std::string name(".");
    name.append(file.filename().string()).append(".lock");
    return file.parent_path() / name;
}

// Blocks until the exclusive lock is granted and holds it for the object's lifetime. The folder
// must exist already.
FileLock::FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throwErrno(errno, "cannot open lock " + path.string());
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // A constructor that throws never gets its destructor run, so the descriptor has to be
        // closed here.
        const int err = errno;
        ::close(fd_);
        throwErrno(err, "cannot lock " + path.string());
    }
}

// The lock file itself stays. Removing it could let one process lock the old file while another
// locks a new one of the same name.
FileLock::~FileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

// Renames the file to its name plus tag and UTC time, and returns the new path. A failed rename
// gives nullopt instead of an exception, so the caller can carry on.
std::optional<fs::path> moveAside(const fs::path& file, const std::string& tag) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string base = file.string() + "." + tag + "-" + stamp;
    // The stamp counts whole seconds, so names can clash. The first try uses the bare name, later
    // ones add -1 to -99; RENAME_NOREPLACE keeps earlier files from being overwritten.
    for (int i = 0; i < 100; ++i) {
        const std::string target = i == 0 ? base : base + "-" + std::to_string(i);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return fs::path(target);
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace detail

namespace KeychainStore {

namespace {

constexpr std::size_t kKeySize = 32;

void checkLabel(std::string_view label) {
    // A NUL would cut the file name short and name another file.
    if (label.find('\0') != std::string_view::npos)
        throw std::invalid_argument("key label contains a NUL character");
}

// What a key file held: a key, nothing (no file), or contents that are no key (their length,
// capped at one byte past a key).
struct KeyFileContents {
    std::optional<PrivateKey> key;
    std::optional<std::size_t> damagedLength;
};

// Sorts a file by length: 32 bytes give a key, an empty file is damaged with length 0, and a
// 40-byte file is damaged with length 33. The raw buffers are wiped before returning.
KeyFileContents readKeyFile(const fs::path& path) {
    auto bytes = detail::readSmallFile(AT_FDCWD, path, kKeySize);
    KeyFileContents out;
    if (!bytes) return out;
    if (bytes->size() == kKeySize) {
        crypto::Key32 raw{};
        std::copy(bytes->begin(), bytes->end(), raw.begin());
        out.key.emplace(raw);
        crypto::secureWipe(raw);
    } else {
        out.damagedLength = bytes->size();
    }
    crypto::secureWipe(bytes->data(), bytes->size());
    return out;
}

}  // namespace

fs::path productFolder() {
    return platform::dataHome() / kProductFolderName;
}

// Without slashes and dots a label can neither leave its folder nor bring its own extension. The
// change is one-way: laptop.home becomes laptop_home, and the peer listing returns that second
// form.
std::string safeName(std::string_view label) {
    std::string out(label);
    for (char& c : out)
        if (c == '/' || c == '.') c = '_';
    return out;
}

fs::path fileKeyURL(std::string_view label, FileKind kind, const fs::path& folder) {
    checkLabel(label);
    return kind == FileKind::key ? folder / "keys" / (safeName(label) + ".key")
                                 : folder / "peers" / (safeName(label) + ".pub");
}

PrivateKey loadOrGenerate(std::string_view label, const fs::path& folder) {
    const fs::path path = fileKeyURL(label, FileKind::key, folder);
    // The usual case ends here without a lock. A file that exists but cannot be read makes this
    // throw, so it is not replaced by a new key.
    if (auto read = readKeyFile(path); read.key) return *read.key;

    const fs::path keys = path.parent_path();
    try {
        detail::createFolders(keys);
    } catch (const std::system_error&) {
        // the write below reports the problem
    }
    // Serialise first runs: whoever holds the lock writes; the others then read that key.
    std::optional<detail::FileLock> lock;
    try {
        lock.emplace(detail::lockFileFor(path));
    } catch (const std::system_error&) {
        // no lock possible means no write possible either; let the write say why
    }
    // Another process may have written the key while this one waited for the lock, so the first
    // read no longer counts.
    const KeyFileContents read = readKeyFile(path);
    if (read.key) return *read.key;
    // A damaged key is the end of this host's identity: keep the file for whoever wants to look
    // at it, and say so, since every paired client now has to pair again.
    std::optional<fs::path> keptAs;
    // This must come before the write, whose rename would otherwise replace the damaged file.
    if (read.damagedLength) keptAs = detail::moveAside(path, "damaged");
    PrivateKey key = crypto::x25519::generatePrivateKey();
    // The key is returned only after it has been stored; a failed write throws, so no caller works
    // with an identity that would be lost on restart.
    detail::writeFileAtomically(keys, path.filename().string(), key.raw());
    if (read.damagedLength) {
        // The read stops at 33 bytes, so for longer files the exact length is unknown.
        const std::string length = *read.damagedLength > kKeySize
                                       ? "more than " + std::to_string(kKeySize) + " bytes"
                                       : std::to_string(*read.damagedLength) + " bytes";
        core::log::warn(
            "[KeychainStore] made a new identity for " + std::string(label) + ": its key file " +
            path.string() + " held " + length +
            " instead of a 32-byte key; paired clients must pair again; the damaged "
            "file is " +
            (keptAs ? "kept as " + keptAs->string() : "overwritten (it could not be moved)"));
    }
    return key;
}

// Saving under an existing label replaces that peer's key.
void savePeer(const PublicKey& publicKey, std::string_view label, const fs::path& folder) {
    const fs::path path = fileKeyURL(label, FileKind::peer, folder);
    detail::createFolders(path.parent_path());
    detail::writeFileAtomically(path.parent_path(), path.filename().string(), publicKey);
}

// A file that is already absent counts as deleted. Any other unlink failure throws before the
// secret store is touched; a null secrets skips that step.
void deletePeer(std::string_view label, const fs::path& folder, platform::SecretStore* secrets) {
    const fs::path path = fileKeyURL(label, FileKind::peer, folder);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "cannot remove " + path.string());
    if (!secrets) return;
    try {
        secrets->clear(kPeerKeyService, label);
    } catch (...) {
        // the keychain item is a leftover of other builds; its removal is best effort
    }
}

// Lists peers in directory order, unsorted. A folder that cannot be opened yields an empty list,
// the normal state before the first pairing.
std::vector<LabeledPeer> loadAllPeersWithLabels(const fs::path& folder) {
    std::vector<LabeledPeer> peers;
    const fs::path dirPath = folder / "peers";
    DIR* dir = ::opendir(dirPath.c_str());
    if (!dir) return peers;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        const auto dot = name.rfind('.');
        // laptop.pub passes with the label laptop. A bare .pub has no label, and a leftover
        // temporary file ends in tmp, so both are skipped.
        if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "pub") continue;
        std::optional<core::Bytes> bytes;
        try {
            bytes = detail::readSmallFile(::dirfd(dir), std::string(name), kKeySize);
        } catch (const std::system_error&) {
            // One unreadable entry, such as a symbolic link, must not hide the other peers.
            continue;
        }
        // An oversized file comes back as 33 bytes and is dropped along with the short ones, so
        // the copy below is always 32 bytes.
        if (!bytes || bytes->size() != kKeySize) continue;
        LabeledPeer peer;
        peer.label = std::string(name.substr(0, dot));
        std::copy(bytes->begin(), bytes->end(), peer.publicKey.begin());
        peers.push_back(std::move(peer));
    }
    ::closedir(dir);
    return peers;
}

std::vector<PublicKey> loadAllPeers(const fs::path& folder) {
    std::vector<PublicKey> keys;
    for (auto& p : loadAllPeersWithLabels(folder)) keys.push_back(p.publicKey);
    return keys;
}

// --- keychain routines -----------------------------------------------------------------------

PrivateKey load(std::string_view label, platform::SecretStore& secrets) {
    std::optional<std::vector<std::uint8_t>> data;
    try {
        data = secrets.lookup(kStaticKeyService, label);
    } catch (const platform::SecretStoreError& e) {
        throw KeychainError(KeychainError::Case::unhandledOSStatus, e.code);
    }
    // An absent item gets its own case, so callers can tell it from a failing store.
    if (!data) throw KeychainError(KeychainError::Case::itemNotFound);
    // The verdict is taken before the wipe and acted on after it, so the buffer is cleared on the
    // failing path as well.
    const bool isKey = data->size() == kKeySize;
    crypto::Key32 raw{};
    if (isKey) std::copy(data->begin(), data->end(), raw.begin());
    crypto::secureWipe(data->data(), data->size());
    if (!isKey)
        throw crypto::CryptoError(crypto::CryptoError::Code::invalidKey,
                                  "stored data is not a Curve25519 private key");
    PrivateKey key(raw);
    crypto::secureWipe(raw);
    return key;
}

void save(const PrivateKey& privateKey, std::string_view label, platform::SecretStore& secrets) {
    try {
        secrets.clear(kStaticKeyService, label);
    } catch (const platform::SecretStoreError&) {
        // as with a failed delete before an add: the store call decides
    }
    try {
        secrets.store(kStaticKeyService, label, "Nimbrel static key " + std::string(label),
                      privateKey.raw());
    } catch (const platform::SecretStoreError& e) {
        throw KeychainError(KeychainError::Case::unhandledOSStatus, e.code);
    }
}

// Unlike the clear inside save, a failure here is reported, since removal is the whole purpose.
void deleteItem(std::string_view label, platform::SecretStore& secrets) {
    try {
        secrets.clear(kStaticKeyService, label);
    } catch (const platform::SecretStoreError& e) {
        throw KeychainError(KeychainError::Case::unhandledOSStatus, e.code);
    }
}

}  // namespace KeychainStore

}  // namespace nimbrel::protocol
