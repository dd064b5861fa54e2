/*
 * Turns login start on and off by writing or deleting one desktop entry, plus a symlink when the
 * program's path is awkward to quote. install() checks the identity, then the path's encoding,
 * then settles the link, and writes the entry last, so a new entry never names a link that has yet
 * to be created. entryPath() and linkPath() derive the locations from options_ on each call, and
 * the files on disk are the only record of an installation.
 */
#include "shell/login_agent_installer.hpp"

#include <system_error>

#include "platform/settings/paths.hpp"

namespace nimbrel::shell {

namespace fs = std::filesystem;

namespace {

// Walks the string one sequence at a time: the lead byte gives n, the number of continuation
// bytes, and 0xC0 and 0xC1 are refused because they could only start overlong forms. An empty
// string passes.
bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        if (c < 0x80)
            n = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 1;
        else if ((c & 0xF0) == 0xE0)
            n = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3;
        else
            return false;
        // A sequence cut off by the end of the string fails here, before the loop below could read
        // past it: with one byte left and n = 1, 1 <= 1 returns false.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// Characters whose escaping inside a quoted Exec argument launchers do not agree on.
bool needsPlainName(std::string_view path) {
    // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass for
    // control characters. Spaces are not listed, since the double quotes already cover them.
    for (unsigned char c : path)
        if (c == '%' || c == '$' || c == '"' || c == '`' || c == '\\' || c < 0x20 || c == 0x7F)
            return true;
    return false;
}

}  // namespace

std::string desktopExecArgument(std::string_view argument) {
    // Quoting rules of the Exec key: inside double quotes, `"`, backquote, `$` and `\` take a
    // backslash; `%` is doubled because field codes start with it.
    std::string quoted = "\"";
    // The two layers add up: a$b becomes "a\$b" here and "a\\$b" after the second loop, while a
    // single backslash ends up as four.
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // Then the value is a string of the file format, whose own escapes apply first when read.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value.push_back(c);
        }
    }
    return value;
}

LaunchAgentInstaller::LaunchAgentInstaller(Options options) : options_(std::move(options)) {}

fs::path LaunchAgentInstaller::entryPath() const {
    const fs::path folder = options_.autostartFolder.empty() ? platform::configHome() / "autostart"
                                                             : options_.autostartFolder;
    return folder / (options_.bundleIdentifier + ".desktop");
}

fs::path LaunchAgentInstaller::linkPath() const {
    const fs::path folder =
        options_.linkFolder.empty() ? platform::dataHome() / "nimbrel" : options_.linkFolder;
    return folder / hostapp::kBundleExecutableName;
}

// Only the Exec line varies; the path goes through desktopExecArgument, so one with spaces stays a
// single argument.
std::string LaunchAgentInstaller::entryText(const fs::path& executable) const {
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.0\n";
    text += "Name=Quorrel Host\n";
    text += "Comment=Lets paired clients see and control this desktop\n";
    text += "Exec=" + desktopExecArgument(executable.string()) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

void LaunchAgentInstaller::install() {
    const hostapp::HostIdentity identity = options_.identity();
    // Refused before anything on disk is touched, so an earlier entry stays as it was.
    if (identity.kind != hostapp::HostIdentity::Kind::stableApp)
        throw LaunchAgentError(
            LaunchAgentError::Case::unstableIdentity,
            "Cannot install at login: " + identity.issue().value_or(identity.summary()));
    fs::path executable = identity.executablePath;
    if (executable.empty()) {
        std::error_code ec;
        executable = fs::read_symlink("/proc/self/exe", ec);
    }
    // The entry is UTF-8 text: a path that is not cannot be written into it faithfully.
    if (!validUtf8(executable.string()))
        throw LaunchAgentError(
            LaunchAgentError::Case::writeFailed,
            "The path of the program is not valid UTF-8: " + executable.string());
    fs::path program = executable;
    std::error_code ec;
    const fs::path link = linkPath();
    // The link helps only if its own path is plain. When both paths need escapes, the entry runs
    // the executable directly and relies on the quoting.
    if (needsPlainName(executable.string()) && !needsPlainName(link.string())) {
        fs::create_directories(link.parent_path(), ec);
        // Replaced in one step: a login never finds the link missing.
        const fs::path tmp = link.string() + ".new";
        // A temporary link left by an interrupted install would make create_symlink fail because
        // the name exists.
        fs::remove(tmp, ec);
        fs::create_symlink(executable, tmp, ec);
        if (!ec) fs::rename(tmp, link, ec);
        if (ec)
            throw LaunchAgentError(LaunchAgentError::Case::writeFailed,
                                   "Cannot create the link " + link.string() + ": " + ec.message());
        program = link;
    } else if (fs::is_symlink(link, ec)) {
        fs::remove(link, ec);  // an earlier install's link, no longer used
    }
    const fs::path entry = entryPath();
    // This call sets ec anew, so failing to drop an old link above does not stop the install.
    fs::create_directories(entry.parent_path(), ec);
    if (ec)
        throw LaunchAgentError(
            LaunchAgentError::Case::writeFailed,
            "Cannot create " + entry.parent_path().string() + ": " + ec.message());
    if (!platform::atomicWriteFile(entry, entryText(program), 0644))
        throw LaunchAgentError(LaunchAgentError::Case::writeFailed,
                               "Cannot write " + entry.string());
}

void LaunchAgentInstaller::uninstall() {
    const fs::path entry = entryPath();
    std::error_code ec;
    // Only a symlink is deleted, so a regular file under that name survives. A failure here is
    // ignored, and ec is cleared before the entry is examined.
    if (fs::is_symlink(linkPath(), ec)) fs::remove(linkPath(), ec);
    ec.clear();
    const auto st = fs::symlink_status(entry, ec);
    if (ec || !fs::exists(st)) return;
    if (!fs::remove(entry, ec) || ec)
        throw LaunchAgentError(LaunchAgentError::Case::removeFailed,
                               "Cannot remove " + entry.string() + ": " + ec.message());
}

// Tests only that the entry exists, not what it runs. symlink_status does not follow links, so an
// entry that is itself a dangling symlink still counts, as it does in uninstall().
bool LaunchAgentInstaller::isInstalled() {
    std::error_code ec;
    return fs::exists(fs::symlink_status(entryPath(), ec));
}

}  // namespace nimbrel::shell
