#pragma once
// The tray menu as data: entries, texts, symbols, check marks and the action each runs, computed
// from the model whenever it is rebuilt. The views draw it and hand the chosen action back to
// perform(); actions that need a window or a dialog are returned to the views to carry out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/host_state.hpp"

namespace nimbrel::shell {

struct MenuAction {
    enum class Kind {
        none,
        openSetup,    // view: open the "onboarding" window
        openPairing,  // view: open the "pairing" window
        toggleSystemAudio,
        terminateAllSessions,
        resumeAccepting,
        toggleDisplay,  // displayID
        setDisplayFPS,  // displayID, fps
        revoke,         // fingerprint
        revokeAll,
        changeFolder,        // view: run the folder chooser, then setFileTransferDestination
        relaunchSignedCopy,  // falls back to openSetup when there is no copy
        quit,                // view: HostState::shutdown(), then leave the event loop
    };
    Kind kind = Kind::none;
    std::uint32_t displayID = 0;
    int fps = 0;
    std::string fingerprint;
    bool operator==(const MenuAction&) const = default;
};

struct MenuItem {
    enum class Kind { button, toggle, text, submenu, divider };
    enum class Style {
        normal,
        secondary,
        tertiary,
        warning /* orange */,
        destructive /* red */,
        monospacedCaption
    };
    Kind kind = Kind::text;
    std::string text;
    std::string symbol;  // system symbol name, empty for none
    Style style = Style::normal;
    bool checked = false;  // toggles and picker options
    MenuAction action;
    std::vector<MenuItem> children;  // submenus
    bool operator==(const MenuItem&) const = default;
};

// "MMM d, HH:mm" in the local time zone.
std::string formatPairedAt(std::chrono::system_clock::time_point t);

std::vector<MenuItem> buildMenu(const HostState& state);

// Carries out an action that the model can do itself and returns what is left for the views
// (a window to open, the folder chooser, quitting); none when nothing is left.
MenuAction perform(HostState& state, const MenuAction& action);

}  // namespace nimbrel::shell
