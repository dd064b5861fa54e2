#pragma once
// Starts the host at every login through an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<bundle identifier>.desktop, whose Exec line runs the executable.
// Launchers differ in how they unescape an Exec value (some keep backslashes and "%%" inside
// quotes), so an executable whose path needs such escapes is run through a plain-named link.
// Only a copy that can keep its grants (a stable identity) is installed. Installing starts
// nothing, and nothing restarts the host when it quits.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hostapp/host_identity.hpp"
#include "shell/shell_services.hpp"

namespace nimbrel::shell {

class LaunchAgentError : public std::runtime_error {
  public:
    enum class Case { unstableIdentity, writeFailed, removeFailed };
    LaunchAgentError(Case c, std::string description)
        : std::runtime_error(std::move(description)), kind(c) {}
    Case kind;
};

class LaunchAgentInstaller : public LoginAgent {
  public:
    struct Options {
        std::filesystem::path autostartFolder;  // empty: $XDG_CONFIG_HOME/autostart
        // Where the link to an executable with an awkward path goes; empty: $XDG_DATA_HOME/nimbrel.
        std::filesystem::path linkFolder;
        std::string bundleIdentifier = hostapp::kHostBundleIdentifier;
        // The identity of the running copy, asked at each install.
        std::function<hostapp::HostIdentity()> identity = [] {
            return hostapp::HostIdentity::current();
        };
    };
    LaunchAgentInstaller() : LaunchAgentInstaller(Options{}) {}
    explicit LaunchAgentInstaller(Options options);

    // Throws LaunchAgentError: "Cannot install at login: <issue>" for an unstable identity,
    // or the write failure.
    void install() override;
    // Removes the entry; nothing to do when there is none. Throws when it cannot be removed.
    void uninstall() override;
    bool isInstalled() override;

    std::filesystem::path entryPath() const;
    // The link the entry runs when the executable's own path holds characters that launchers
    // unescape differently ("%", "$", quotes, backquote, backslash, control characters).
    std::filesystem::path linkPath() const;
    // The entry's text for an executable.
    std::string entryText(const std::filesystem::path& executable) const;

  private:
    Options options_;
};

// One argument quoted for a desktop entry's Exec key: in double quotes, with `"`, backquote, `$`
// and `\` escaped by a backslash, `%` doubled, and the result escaped once more as a string value.
std::string desktopExecArgument(std::string_view argument);

}  // namespace nimbrel::shell
