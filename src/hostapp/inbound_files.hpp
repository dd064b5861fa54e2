#pragma once
// File-system side of receiving files: names taken from a peer are reduced to one safe component,
// and every file is opened relative to the destination folder without following links, so a
// peer's name can never reach outside that folder or into a file the receiver does not own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::hostapp {

inline constexpr std::string_view kPartialSuffix = ".nimbrel-partial";

// The last path component of an offered name, or nothing when it cannot be a file name here:
// empty, ".", "..", a NUL or control character, or too long once the partial suffix is added.
std::optional<std::string> safeFileName(std::string_view offered);

// "name.ext" -> "name (n).ext"; a leading dot alone does not start an extension.
std::string numberedName(const std::string& name, int n);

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

    struct Partial {
        int fd = -1;
        std::uint64_t resumeOffset = 0;
    };
    // Opens "<name>.nimbrel-partial": kept for resuming when it is a regular file of ours smaller
    // than `totalSize`, else started empty. Nothing when it cannot be opened safely.
    std::optional<Partial> openPartial(const std::string& name, std::uint64_t totalSize) const;

    // Renames `from` to `to` only when `to` is free.
    bool renameNoReplace(const std::string& from, const std::string& to) const;
    // Moves `from` to `name`, or to the first free numbered form of it; the final name, or nothing.
    std::optional<std::string> moveToFreeName(const std::string& from, const std::string& name) const;
    bool remove(const std::string& name) const;
    // A read-only descriptor for a regular file of ours (no links followed).
    int openForReading(const std::string& name) const;

private:
    DestinationFolder(int fd, std::filesystem::path p) : fd_(fd), path_(std::move(p)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace nimbrel::hostapp
