/*
 * Resolves the user's base folders from the environment with fallbacks under the home folder, and
 * reads and replaces whole files. The folder functions compute their answer anew on each call and
 * create nothing on disk.
 */
#include "platform/settings/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace nimbrel::platform {

namespace fs = std::filesystem;

// An empty HOME counts as unset; the password database is asked next, and "/" is the last resort.
fs::path homeFolder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

static fs::path xdg(const char* var, const char* fallback) {
    // Relative values are invalid by the XDG rules and are ignored.
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    return homeFolder() / fallback;
}

fs::path dataHome() {
    return xdg("XDG_DATA_HOME", ".local/share");
}
fs::path configHome() {
    return xdg("XDG_CONFIG_HOME", ".config");
}
fs::path stateHome() {
    return xdg("XDG_STATE_HOME", ".local/state");
}

// The first usable line wins; malformed, relative or switched-off entries are skipped and the
// search goes on. A missing file simply yields no lines.
fs::path downloadFolder() {
    const fs::path home = homeFolder();
    std::ifstream in(configHome() / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        static constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        // The file's form is XDG_DOWNLOAD_DIR="$HOME/..." or an absolute path, in double quotes.
        if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
        v = v.substr(1, v.size() - 2);
        // A backslash is dropped and the character after it kept, so \" becomes a plain quote; a
        // lone backslash at the end stays.
        std::string unescaped;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            unescaped.push_back(v[i]);
        }
        fs::path p;
        // Five is the length of "$HOME": with home /home/u, "$HOME/Incoming" becomes
        // /home/u/Incoming. The strings are joined because the path operator / would let the
        // absolute "/Incoming" replace the home folder.
        if (unescaped.rfind("$HOME", 0) == 0)
            p = home.string() + unescaped.substr(5);
        else if (!unescaped.empty() && unescaped[0] == '/')
            p = unescaped;
        else
            continue;
        // A folder set to the home folder itself means the user switched it off.
        if (p.lexically_normal() == home.lexically_normal() ||
            p.lexically_normal() == (home / "").lexically_normal())
            continue;
        return p;
    }
    return home / "Downloads";
}

bool atomicWriteFile(const fs::path& target, std::span<const std::uint8_t> bytes, unsigned mode) {
    // The temporary file must share the target's folder, since rename cannot cross file systems.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkstemp writes the chosen name into `tmpl`, which the rename and unlink below use.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    // fchmod sets the exact mode, which the umask does not reduce.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that it runs even after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmpl.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(tmpl.c_str());
    return ok;
}

bool atomicWriteFile(const fs::path& target, std::string_view text, unsigned mode) {
    return atomicWriteFile(
        target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

std::optional<std::string> readWholeFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file yields an empty string, not nothing: copying zero characters sets a fail state
    // on `ss` only, which is not consulted.
    if (in.bad()) return std::nullopt;
    return ss.str();
}

}  // namespace nimbrel::platform
