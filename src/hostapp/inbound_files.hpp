#pragma once
// File-system side of receiving files: names taken from a peer are reduced to one safe component,
// and every file is opened relative to the destination folder without following links, so a
// peer's name can never reach outside that folder or into a file the receiver does not own.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::hostapp {

inline constexpr std::string_view kPartialSuffix = ".nimbrel-partial";
// A device's partial files carry "." + this many hex digits of its fingerprint before the
// suffix: a partial file belongs to the device that started it, and only that device resumes it.
inline constexpr std::size_t kPartialOwnerDigits = 16;
// A completed file is checked under "." + name + kCheckingInfix + 16 hex digits.
inline constexpr std::string_view kCheckingInfix = ".nimbrel-check-";
// Numbered forms go up to "name (9999).ext".
inline constexpr int kLastNumber = 9999;

// The most any name derived from a file name (partial, checking, numbered) adds to it; a file
// name is only taken when all of them still fit in one directory entry.
inline constexpr std::size_t kDerivedNameExtra = [] {
    const std::size_t partial = 1 + kPartialOwnerDigits + kPartialSuffix.size();
    const std::size_t checking = 1 + kCheckingInfix.size() + 16;
    const std::size_t numbered = 3 + std::char_traits<char>::length("9999");  // " (9999)"
    return std::max({partial, checking, numbered});
}();

// The last path component of an offered name, or nothing when it cannot be a file name here:
// empty, ".", "..", a NUL or control character, or too long for one of its derived names.
// Invisible format characters (those that reorder text, such as U+202E, zero-width ones, C1
// controls) are replaced by "_", so that a saved name reads in a file manager as it is.
std::optional<std::string> safeFileName(std::string_view offered);

// The base every partial-file name of `owner` (a fingerprint) is derived from: `name` plus
// "." and the owner's leading hex digits; `name` alone without an owner.
std::string ownedPartialBase(const std::string& name, const std::string& owner);

// The partial files of `owner` in `dir`, newest first, beyond the `keep` newest are removed.
// Returns how many were removed.
std::size_t trimOwnedPartials(int dir, const std::string& owner, std::size_t keep);

// "name.ext" -> "name (n).ext"; a leading dot alone does not start an extension.
std::string numberedName(const std::string& name, int n);

// A fresh private name to check a completed file under; unique per call.
std::string checkingName(const std::string& name);

class DestinationFolder {
  public:
    // Creates the folder when it is missing.
    static std::optional<DestinationFolder> open(const std::filesystem::path& folder);
    DestinationFolder(const DestinationFolder&) = delete;
    DestinationFolder& operator=(const DestinationFolder&) = delete;
    DestinationFolder(DestinationFolder&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
        o.fd_ = -1;
    }
    DestinationFolder& operator=(DestinationFolder&& o) noexcept;
    ~DestinationFolder();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    DestinationFolder duplicate() const;

    // Free bytes for an unprivileged writer, or nothing when the file system does not say.
    std::optional<std::uint64_t> freeBytes() const;

    // Size of "<name>.nimbrel-partial" when a transfer of `totalSize` bytes would resume from it:
    // a regular file of ours smaller than `totalSize` whose data is really there (a sparse file
    // claims data it never received); else 0.
    std::uint64_t resumableSize(const std::string& name, std::uint64_t totalSize) const;

    struct Partial {
        int fd = -1;
        std::uint64_t resumeOffset = 0;
    };
    // Opens "<name>.nimbrel-partial": kept for resuming when it is a regular file of ours smaller
    // than `totalSize`, else started empty. Nothing when it cannot be opened safely (a link, a
    // FIFO, a device: never waited on).
    std::optional<Partial> openPartial(const std::string& name, std::uint64_t totalSize) const;

    // Renames `from` to `to` only when `to` is free.
    bool renameNoReplace(const std::string& from, const std::string& to) const;
    // Moves `from` to `name`, or to the first free numbered form of it; the final name, or nothing.
    std::optional<std::string> moveToFreeName(const std::string& from,
                                              const std::string& name) const;
    bool remove(const std::string& name) const;
    // A read-only descriptor for a regular file of ours (no links followed, never blocks on a
    // FIFO or device planted under the name).
    int openForReading(const std::string& name) const;

  private:
    DestinationFolder(int fd, std::filesystem::path p) : fd_(fd), path_(std::move(p)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace nimbrel::hostapp
