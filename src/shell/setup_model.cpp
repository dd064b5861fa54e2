#include "shell/setup_model.hpp"

namespace nimbrel::shell {

SetupModel buildSetup(const HostState& s) {
    SetupModel m;
    m.identityIssue = s.identityIssue();
    if (s.signedCopyURL()) m.signedCopyPath = s.signedCopyURL()->string();
    m.screenRecording = {Permission::screenRecording,
                         "video",
                         "Screen Recording",
                         "Required to capture your display and stream it to remote clients.",
                         s.screenRecordingGranted(),
                         std::nullopt};
    m.accessibility = {Permission::accessibility,
                       "keyboard",
                       "Input Control",
                       "Required to inject keyboard and mouse events received from remote "
                       "clients, through the X server's XTEST extension.",
                       s.accessibilityGranted(),
                       std::nullopt};
    // The help text of the last "Grant Access", while that grant is still missing.
    if (s.permissionHelp()) {
        if (s.permissionHelpFor() == Permission::screenRecording && !s.screenRecordingGranted())
            m.screenRecording.help = s.permissionHelp();
        if (s.permissionHelpFor() == Permission::accessibility && !s.accessibilityGranted())
            m.accessibility.help = s.permissionHelp();
    }
    m.captureSystemAudio = s.captureSystemAudio();
    m.launchAgentInstalled = s.launchAgentInstalled();
    if (s.launchAgentError()) m.launchAgentErrorLine = "Error: " + *s.launchAgentError();
    m.launchAgentDescription =
        "Installs an autostart entry at ~/.config/autostart so Quorrel Host starts automatically "
        "after each login. It runs in your graphical session, not as a system service, so it can "
        "reach your display.";
    m.showFinishSetupHint = !s.screenRecordingGranted();
    return m;
}

}  // namespace nimbrel::shell
