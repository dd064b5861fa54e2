/*
 * Maps the host's state to a tree of menu items and carries out the action of a chosen item.
 * buildMenu() only reads the state and returns a snapshot in which each clickable item holds a
 * MenuAction with the ids it needs. perform() later applies that action to the live state, which
 * may have changed since the menu was built. Actions that need a window or the application itself
 * are handed back to the caller instead.
 */
#include "shell/menu_model.hpp"

#include <algorithm>
#include <ctime>

#include "core/visible_text.hpp"

namespace nimbrel::shell {

namespace {

MenuItem divider() {
    return MenuItem{MenuItem::Kind::divider, {}, {}, MenuItem::Style::normal, false, {}, {}};
}

// Sets only the kind of the action. Callers fill in checked, children and the action's displayID,
// fps or fingerprint afterwards where the item needs them.
MenuItem item(MenuItem::Kind kind, std::string text,
              MenuAction::Kind action = MenuAction::Kind::none, std::string symbol = {},
              MenuItem::Style style = MenuItem::Style::normal) {
    MenuItem m;
    m.kind = kind;
    m.text = std::move(text);
    m.symbol = std::move(symbol);
    m.style = style;
    m.action.kind = action;
    return m;
}

}  // namespace

// Uses local time and leaves out the year. The day comes from tm_mday rather than strftime so that
// it has no padding: 5 March at 09:07 gives "Mar 5, 09:07", with the month name following the C
// locale.
std::string formatPairedAt(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char month[32];
    std::strftime(month, sizeof month, "%b", &tm);
    char rest[32];
    std::strftime(rest, sizeof rest, "%H:%M", &tm);
    return std::string(month) + " " + std::to_string(tm.tm_mday) + ", " + rest;
}

std::vector<MenuItem> buildMenu(const HostState& s) {
    using K = MenuItem::Kind;
    using A = MenuAction::Kind;
    using S = MenuItem::Style;
    std::vector<MenuItem> menu;
    // At most one warning heads the menu. An identity issue hides the missing screen recording
    // grant, and both buttons lead to the same setup action.
    if (s.identityIssue()) {
        menu.push_back(item(K::button, "Permission prompts will repeat\u2026", A::openSetup,
                            "exclamationmark.triangle.fill", S::warning));
        menu.push_back(divider());
    } else if (!s.screenRecordingGranted()) {
        menu.push_back(item(K::button, "Setup Required\u2026", A::openSetup,
                            "exclamationmark.triangle.fill", S::warning));
        menu.push_back(divider());
    }
    // A missing server counts as a warning only when there is a reason for it; without one the
    // line keeps the secondary style.
    menu.push_back(item(
        K::text, s.statusText(), A::none, {},
        s.identityIssue() || (!s.hasServer() && s.notRunningReason()) ? S::warning : S::secondary));
    auto audio = item(K::toggle, "Share System Audio", A::toggleSystemAudio);
    audio.checked = s.captureSystemAudio();
    menu.push_back(audio);
    menu.push_back(divider());
    if (s.sessions().empty()) {
        menu.push_back(item(K::text, "No clients connected", A::none, {}, S::tertiary));
    } else {
        // A session reads as client name, two spaces, connection path, a middle dot and the round
        // trip, for example "12 ms".
        for (const auto& x : s.sessions())
            menu.push_back(item(K::text,
                                x.clientName + "  " + std::string(rawValue(x.connectionPath)) +
                                    " \u00b7 " + std::to_string(x.rttMs) + " ms",
                                A::none, "circle.fill"));
    }
    menu.push_back(divider());
    // Without displays the submenu is left out together with its divider.
    if (!s.displays().empty()) {
        auto displays = item(K::submenu, "Displays");
        for (const auto& d : s.displays()) {
            auto sub = item(K::submenu,
                            d.name + "  " + std::to_string(d.pixelWidth) + "\u00d7" +
                                std::to_string(d.pixelHeight),
                            A::none, d.enabled ? "circle.fill" : "circle");
            auto capture = item(K::toggle, "Capture this Display", A::toggleDisplay);
            capture.checked = d.enabled;
            // The id, not the position in the list, ties the item to its display, so the action
            // still finds the right one if the list changes while the menu is open.
            capture.action.displayID = d.id;
            sub.children.push_back(capture);
            sub.children.push_back(divider());
            sub.children.push_back(item(K::text, "Target Framerate", A::none, {}, S::secondary));
            // Both rates act as a radio pair through checked. A display whose target is neither 30
            // nor 60 shows no tick at all.
            for (int fps : {30, 60}) {
                auto option = item(K::toggle, std::to_string(fps) + " fps", A::setDisplayFPS);
                option.checked = d.targetFPS == fps;
                option.action.displayID = d.id;
                option.action.fps = fps;
                sub.children.push_back(option);
            }
            // push_back copies the item, so the children must be complete before this point; later
            // changes to sub would not reach the menu.
            displays.children.push_back(sub);
        }
        menu.push_back(displays);
        menu.push_back(divider());
    }
    // The two buttons exclude each other: while any session is open only termination is offered,
    // even if the host is not accepting. With no sessions and an accepting host, neither appears.
    if (!s.sessions().empty())
        menu.push_back(item(K::button, "Terminate All Sessions", A::terminateAllSessions));
    else if (!s.isAccepting())
        menu.push_back(item(K::button, "Resume Accepting Connections", A::resumeAccepting));
    menu.push_back(divider());
    const auto& devices = s.pairedDevices();
    if (!devices.empty()) {
        auto paired = item(K::submenu, "Paired Clients (" + std::to_string(devices.size()) + ")");
        // A copy, because the state's own list is const here and keeps its order. Newest pairings
        // come first, and the stable sort leaves devices with equal times in their stored order.
        auto sorted = devices;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.pairedAt > b.pairedAt; });
        for (const auto& d : sorted) {
            // A label stored before labels were cleaned on arrival may still hold format
            // characters that would reorder the menu entry.
            auto sub = item(K::submenu,
                            core::visibleText(d.label) + " \u2014 " + formatPairedAt(d.pairedAt));
            // Shortened for display only. The revoke action below carries the full fingerprint,
            // which is what state.revoke() receives.
            const std::string fp =
                d.fingerprint.size() > 16 ? d.fingerprint.substr(0, 16) : d.fingerprint;
            sub.children.push_back(item(K::text, fp + "\u2026", A::none, {}, S::monospacedCaption));
            sub.children.push_back(divider());
            auto revoke = item(K::button, "Revoke Access", A::revoke, {}, S::destructive);
            revoke.action.fingerprint = d.fingerprint;
            sub.children.push_back(revoke);
            paired.children.push_back(sub);
        }
        // With a single device its own Revoke Access button already does the same job.
        if (devices.size() >= 2) {
            paired.children.push_back(divider());
            paired.children.push_back(item(K::button,
                                           "Revoke All (" + std::to_string(devices.size()) + ")",
                                           A::revokeAll, {}, S::destructive));
        }
        menu.push_back(paired);
        menu.push_back(divider());
    }
    // Placed outside the paired clients submenu, so the error shows even when the device list is
    // empty.
    if (s.revokeError())
        menu.push_back(item(K::text, *s.revokeError(), A::none, "exclamationmark.triangle.fill",
                            S::destructive));
    menu.push_back(divider());
    auto files = item(K::submenu, "File Transfer");
    // Only the last path component is shown: /data/Incoming gives "Saves to: Incoming".
    files.children.push_back(item(K::text,
                                  "Saves to: " + s.fileTransferDestination().filename().string(),
                                  A::none, {}, S::secondary));
    files.children.push_back(divider());
    files.children.push_back(item(K::button, "Change Folder\u2026", A::changeFolder));
    menu.push_back(files);
    menu.push_back(item(K::button, "Pair New Client\u2026", A::openPairing));
    menu.push_back(item(K::button, "Open Setup\u2026", A::openSetup));
    // Needs both an identity issue and a known signed copy to switch to.
    if (s.identityIssue() && s.signedCopyURL())
        menu.push_back(item(K::button, "Relaunch Signed Copy", A::relaunchSignedCopy));
    menu.push_back(item(K::button, "Quit Quorrel Host", A::quit));
    return menu;
}

// An empty result means nothing is left for the caller to do; any other result is an action the
// caller must carry out.
MenuAction perform(HostState& state, const MenuAction& action) {
    using A = MenuAction::Kind;
    switch (action.kind) {
        case A::toggleSystemAudio:
            // Flips the current value, not the tick the menu showed when it was built.
            state.setCaptureSystemAudio(!state.captureSystemAudio());
            return {};
        case A::terminateAllSessions:
            state.terminateAllSessions();
            return {};
        case A::resumeAccepting:
            state.resumeAcceptingConnections();
            return {};
        case A::toggleDisplay:
            // The display is looked up again to flip its present setting, and an id that has since
            // gone does nothing. The loop ends right after the call, so it does not go on over a
            // list the call may have altered.
            for (const auto& d : state.displays())
                if (d.id == action.displayID) {
                    state.setDisplayEnabled(d.id, !d.enabled);
                    break;
                }
            return {};
        case A::setDisplayFPS:
            state.setDisplayTargetFPS(action.displayID, action.fps);
            return {};
        case A::revoke:
            state.revoke(action.fingerprint);
            return {};
        case A::revokeAll:
            state.revokeAll();
            return {};
        case A::relaunchSignedCopy:
            // When the relaunch does not succeed, the caller is told to open the setup window
            // instead.
            if (state.relaunchSignedCopy()) return {};
            return MenuAction{A::openSetup, 0, 0, {}};
        case A::none:
            return {};
        case A::openSetup:
        case A::openPairing:
        case A::changeFolder:
        case A::quit:
            return action;
    }
    return {};
}

}  // namespace nimbrel::shell
