#pragma once
// File helpers of the key and paired-device stores: owner-only folders, small reads that refuse
// symbolic links, atomic replacement, and an advisory lock for read-modify-write.
#include <filesystem>
#include <optional>
#include <string>

#include "core/bytes.hpp"

namespace nimbrel::protocol::detail {

// Creates the missing folders of `path`, each 0700. Throws std::system_error.
void createFolders(const std::filesystem::path& path);

// Up to maxBytes + 1 bytes of a regular file (relative paths resolve against dirFd, which may be
// AT_FDCWD); empty when the file does not exist. A symbolic link, a non-regular file or a read
// error throws std::system_error.
std::optional<core::Bytes> readSmallFile(int dirFd, const std::filesystem::path& path,
                                         std::size_t maxBytes);

// Writes a new file next to the target, created with `mode` (owner-only by default; the umask
// applies), syncs it, renames it over `name` and syncs the folder. Throws std::system_error;
// the target is then unchanged.
void writeFileAtomically(const std::filesystem::path& folder, const std::string& name,
                         core::ByteSpan bytes, unsigned mode = 0600);

// Renames an unusable file to "<file>.<tag>-<UTC time>" beside it, never over another file; its
// new name, or nothing when it cannot be moved.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file,
                                               const std::string& tag);

// The hidden lock file that guards `file`: ".<name>.lock" in the same folder.
std::filesystem::path lockFileFor(const std::filesystem::path& file);

// An exclusive flock(2) on a lock file (created 0600), held for the object's lifetime. It
// serialises threads as well as processes, since each holder opens the file anew.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace nimbrel::protocol::detail
