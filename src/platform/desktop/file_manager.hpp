#pragma once
// Shows a file in the user's file manager (org.freedesktop.FileManager1.ShowItems on the session
// bus). Never opens or runs the file. False when no file manager answered.
#include <filesystem>
#include <optional>
#include <string>

namespace nimbrel::platform {

bool revealInFileManager(const std::filesystem::path& file);

// "file:///a%20b" -> "/a b"; a plain absolute path is returned unchanged; nothing for other URLs.
std::optional<std::filesystem::path> pathFromFileURL(const std::string& text);
std::string fileURLFromPath(const std::filesystem::path& p);

}  // namespace nimbrel::platform
