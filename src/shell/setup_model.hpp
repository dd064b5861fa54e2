#pragma once
// The setup window's rows as data, computed from the model.
#include <optional>
#include <string>

#include "shell/host_state.hpp"

namespace nimbrel::shell {

struct PermissionRowModel {
    Permission permission;
    std::string icon;
    std::string title;
    std::string description;
    bool granted = false;
    std::optional<std::string> help;  // shown after "Grant Access" found the grant still missing
};

struct SetupModel {
    // Identity banner, only with an identity issue.
    std::optional<std::string> identityIssue;
    std::optional<std::string> signedCopyPath;  // for "Relaunch Signed Copy"
    PermissionRowModel screenRecording;
    PermissionRowModel accessibility;
    bool captureSystemAudio = false;
    bool launchAgentInstalled = false;
    std::optional<std::string> launchAgentErrorLine;  // "Error: " + the error
    std::string launchAgentDescription;
    bool showFinishSetupHint = false;  // "Finish setup to accept connections."
};

SetupModel buildSetup(const HostState& state);

}  // namespace nimbrel::shell
