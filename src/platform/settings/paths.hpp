#pragma once
// Per-user folders (XDG base directories) and atomic file replacement.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel::platform {

std::filesystem::path homeFolder();
std::filesystem::path dataHome();    // $XDG_DATA_HOME, default ~/.local/share
std::filesystem::path configHome();  // $XDG_CONFIG_HOME, default ~/.config
std::filesystem::path stateHome();   // $XDG_STATE_HOME, default ~/.local/state
// The user's download folder: XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else
// ~/Downloads. Received files go there unless the user chose another folder.
std::filesystem::path downloadFolder();

// Writes to a temporary file in the same folder, flushes it and renames it over `target`, so
// readers see the old or the new contents and never a mix; a symlink at `target` is replaced,
// not followed. Returns false (and leaves `target` alone) on any failure.
bool atomicWriteFile(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                     unsigned mode = 0600);
bool atomicWriteFile(const std::filesystem::path& target, std::string_view text,
                     unsigned mode = 0600);

std::optional<std::string> readWholeFile(const std::filesystem::path& p);

}  // namespace nimbrel::platform
