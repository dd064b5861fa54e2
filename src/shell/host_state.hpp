#pragma once
// The one model of the host application: launch identity, the two grants, screens, paired devices,
// sessions, pairing, settings and the server it starts. Main thread only; the views observe it and
// call its operations. Observers are told of a change after the new value is stored.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "hostapp/host_identity.hpp"
#include "hostkit/display_descriptor.hpp"
#include "protocol/paired_device_store.hpp"
#include "shell/shell_services.hpp"

namespace nimbrel::shell {

struct ActiveSession {
    enum class ConnectionPath { lan, nat, relay };
    std::string id;  // random UUID text
    std::string clientName;
    ConnectionPath connectionPath = ConnectionPath::lan;
    int rttMs = 0;
    std::chrono::system_clock::time_point connectedAt;
    bool operator==(const ActiveSession&) const = default;
};
// "LAN", "NAT", "Relay"; and back (anything else: nothing).
std::string_view rawValue(ActiveSession::ConnectionPath p);
std::optional<ActiveSession::ConnectionPath> connectionPathFromRaw(std::string_view raw);

struct LocalDisplayInfo {
    std::uint32_t id = 0;
    std::string name;
    int pixelWidth = 0;
    int pixelHeight = 0;
    bool enabled = true;
    int targetFPS = 60;
    bool operator==(const LocalDisplayInfo&) const = default;
};

struct PairingStatus {
    struct success {
        std::string label;
        core::PathType path = core::PathType::direct;
        bool operator==(const success&) const = default;
    };
    struct failed {
        std::string message;
        bool operator==(const failed&) const = default;
    };
    struct waiting {
        bool operator==(const waiting&) const = default;
    };
    // A device asked and was not paired: the user denied it, or it stopped waiting for an
    // answer. The code still lets the next device pair.
    struct declined {
        std::string label;
        bool byUser = true;
        bool operator==(const declined&) const = default;
    };
    std::variant<success, failed, waiting, declined> value = waiting{};
    bool operator==(const PairingStatus&) const = default;
    bool isWaiting() const { return std::holds_alternative<waiting>(value); }
};

// A device that asks to pair, waiting for the user's Allow or Deny.
struct PairingQuestion {
    std::uint64_t id = 0;
    std::string label;        // as the device sent it: plain text only
    std::string fingerprint;  // of the device's key
    core::PathType path = core::PathType::direct;
    bool operator==(const PairingQuestion&) const = default;
};
// The start-up log entry of a copy with an identity issue: its summary, the issue, and what the
// host checks before it captures.
std::string launchProblemLine(const std::string& summary, const std::string& issue);
// "<label> wants to pair on the local network" / "... over the relay".
std::string pairingQuestionText(const PairingQuestion& q);
// "Device key " and the start of its fingerprint, to compare with what the device shows.
std::string pairingKeyText(const PairingQuestion& q);
// The success line: "<label> paired successfully", naming the relay when it came that way.
std::string pairingSuccessText(const PairingStatus::success& s);
// "You denied <label>." or "<label> stopped waiting for an answer.", then that the code still
// pairs one device.
std::string pairingDeclinedText(const PairingStatus::declined& d);

// The published properties, for observers.
enum class HostProperty {
    sessions,
    isAccepting,
    screenRecordingGranted,
    accessibilityGranted,
    identityIssue,
    signedCopyURL,
    captureSystemAudio,
    displays,
    launchAgentInstalled,
    launchAgentError,
    fileTransferDestination,
    pairingPhrase,
    pairingStatus,
    pairedDevices,
    relayStatus,
    server,          // a server was created or dropped (fingerprint, pairing link)
    permissionHelp,  // the text a "Grant Access" press produced
    revokeError,
    notRunningReason,  // why no server runs (key store, start failure); absent once one runs
    pairingExpired,    // the open pairing window's code lapsed, or was renewed
    pairingQuestion,   // a device asks to pair, or its question was answered or withdrawn
};

class HostState : public std::enable_shared_from_this<HostState> {
  public:
    static constexpr const char* kCaptureSystemAudioKey = "nimbrel.captureSystemAudio";
    static constexpr const char* kFileTransferDestinationKey = "nimbrel.fileTransferDestination";
    static constexpr const char* kLastDesignatedRequirementKey =
        "nimbrel.lastDesignatedRequirement";
    static constexpr core::Duration kPollInterval = std::chrono::seconds(3);
    // The server lets an arming lapse after ten minutes. The poll notices a lapse up to one
    // interval late, so the model ends the code one interval early and disarms the server itself:
    // the window never shows a code that the server would decline.
    static constexpr core::Duration kPairingCodeLifetime = std::chrono::minutes(10) - kPollInterval;
    // The longest pause between two tries to load or create the host key after failures.
    static constexpr core::Duration kMaxKeyRetryPause = std::chrono::minutes(1);

    // Builds the model on the main thread: identity, permissions, screens, paired devices, login
    // agent, the poll, and the key load whose result starts the server.
    static std::shared_ptr<HostState> create(HostStateServices services);
    ~HostState();
    HostState(const HostState&) = delete;
    HostState& operator=(const HostState&) = delete;

    // Observers run on the main thread after the value is stored.
    using Observer = std::function<void(HostProperty)>;
    int observe(Observer observer);
    void unobserve(int token);

    // Published values.
    const std::vector<ActiveSession>& sessions() const { return sessions_; }
    bool isAccepting() const { return isAccepting_; }
    bool screenRecordingGranted() const { return screenRecordingGranted_; }
    bool accessibilityGranted() const { return accessibilityGranted_; }
    const hostapp::HostIdentity& identity() const { return identity_; }
    const std::optional<std::string>& identityIssue() const { return identityIssue_; }
    const std::optional<std::filesystem::path>& signedCopyURL() const { return signedCopyURL_; }
    bool captureSystemAudio() const { return captureSystemAudio_; }
    const std::vector<LocalDisplayInfo>& displays() const { return displays_; }
    bool launchAgentInstalled() const { return launchAgentInstalled_; }
    const std::optional<std::string>& launchAgentError() const { return launchAgentError_; }
    const std::filesystem::path& fileTransferDestination() const {
        return fileTransferDestination_;
    }
    const std::optional<std::string>& pairingPhrase() const { return pairingPhrase_; }
    const PairingStatus& pairingStatus() const { return pairingStatus_; }
    const std::vector<protocol::PairedDevice>& pairedDevices() const { return pairedDevices_; }
    const RelayRegistrationStatus& relayStatus() const { return relayStatus_; }
    const std::optional<std::string>& permissionHelp() const { return permissionHelp_; }
    // The grant the help text is about.
    Permission permissionHelpFor() const { return permissionHelpFor_; }
    const std::optional<std::string>& revokeError() const { return revokeError_; }
    bool pairingWindowOpen() const { return pairingWindowOpen_; }
    // The open pairing window's arming has lapsed: its code pairs nothing until renewed.
    bool pairingExpired() const { return pairingExpired_; }
    // Why the host is not running, in a few words (the log has the cause); absent while a server
    // runs and before the first attempt has failed.
    const std::optional<std::string>& notRunningReason() const { return notRunningReason_; }

    // The running server's fingerprint; absent while there is no server.
    std::optional<std::string> serverFingerprint() const;
    bool hasServer() const { return server_ != nullptr; }
    // The running server (its ports, for diagnostics); null while there is none.
    std::shared_ptr<ShellServer> server() const { return server_; }

    // Derived.
    std::string statusText() const;
    std::string menuBarSystemImage() const;  // "display" or "exclamationmark.triangle"
    // The pairing link, when there is a phrase and a server.
    std::optional<std::string> pairingLink() const;
    std::string relayHost() const;
    // The setup window's "Copy Diagnostics" text.
    std::string diagnostics() const;
    // The host-kit display list a new server is given.
    std::vector<hostkit::DisplayDescriptor> allHostDisplays() const;

    // Operations (main thread).
    void setCaptureSystemAudio(bool on);
    void setFileTransferDestination(const std::filesystem::path& folder);
    void checkPermissions();
    void loadDisplays();
    void startServerIfReady();
    void installLaunchAgent();
    void uninstallLaunchAgent();
    // "Grant Access": probes again and publishes the help text for a grant still missing.
    void requestAccess(Permission p);
    // "Relaunch Signed Copy": false when there is no copy to start.
    bool relaunchSignedCopy();

    // Menu: ends every running session and refuses new clients; resume admits them again.
    void terminateAllSessions();
    void resumeAcceptingConnections();
    // Per-display choices, by display id; an id no longer listed is ignored.
    void setDisplayEnabled(std::uint32_t displayID, bool enabled);
    void setDisplayTargetFPS(std::uint32_t displayID, int fps);
    // Deletes the client's key, ends its sessions and removes it from the list. When the key
    // cannot be deleted the entry stays and revokeError says why.
    void revoke(const std::string& fingerprint);
    void revokeAll();

    // Pairing window: open arms pairing for one client, close withdraws it. "Done" and "Cancel"
    // reset the status.
    void setPairingWindowOpen(bool open);
    void resetPairingStatus();
    // "New Code" and "Pair Another Device": arms pairing afresh for the open window whose code
    // expired or has paired a device, and waits for the next one.
    void renewPairingCode();
    // Ends the open window's arming once its lifetime is over; the poll calls it.
    void checkPairingExpiry();

    // The device waiting for the user's answer, if any; one at a time.
    const std::optional<PairingQuestion>& pairingQuestion() const { return pairingQuestion_; }
    // A device asks to pair (the server's approver, on the main thread). While another question
    // is open it is answered `busy`, without an open pairing `closed`, both at once.
    void askPairing(const PairingQuestion& question,
                    std::function<void(transport::lan::PairingAnswer)> answer);
    // Allow or Deny of the open question; nothing when there is none.
    void answerPairing(bool allow);
    // The server stopped waiting for that question (time-out): it is no longer shown.
    void withdrawPairingQuestion(std::uint64_t id);

    // Called by the server's pairing callback (on the main thread).
    void pairingCompleted(const protocol::PublicKey& clientPublicKey, const std::string& label);
    // Called by the server's session-count callback (on the main thread).
    void sessionCountChanged(int delta);

    // Quit: stops the poll and the server, waits for its sessions and joins its threads. The
    // destructor does this too when it was not done.
    void shutdown();

  private:
    explicit HostState(HostStateServices services);
    void initialise();
    void pollCycle();
    void loadKeyInBackground();
    void startServerWithKey(std::optional<protocol::PrivateKey> key);
    void notify(HostProperty p);
    template <class T>
    void assign(T& field, T value, HostProperty p);
    void armIfWanted(bool serverJustStarted);
    // byUser: a person chose the answer (Allow or Deny), not a closing window or a quit.
    void answerPairingQuestion(bool allow, bool byUser);

    HostStateServices services_;

    std::vector<ActiveSession> sessions_;
    bool isAccepting_ = true;
    bool screenRecordingGranted_ = false;
    bool accessibilityGranted_ = false;
    hostapp::HostIdentity identity_;
    std::optional<std::string> identityIssue_;
    std::optional<std::filesystem::path> signedCopyURL_;
    bool captureSystemAudio_ = false;
    std::vector<LocalDisplayInfo> displays_;
    bool launchAgentInstalled_ = false;
    std::optional<std::string> launchAgentError_;
    std::filesystem::path fileTransferDestination_;
    std::optional<std::string> pairingPhrase_;
    PairingStatus pairingStatus_;
    std::vector<protocol::PairedDevice> pairedDevices_;
    RelayRegistrationStatus relayStatus_;
    std::optional<std::string> permissionHelp_;
    Permission permissionHelpFor_ = Permission::screenRecording;
    std::optional<std::string> revokeError_;
    std::optional<std::string> notRunningReason_;
    std::optional<PairingQuestion> pairingQuestion_;
    std::function<void(transport::lan::PairingAnswer)> pairingAnswer_;
    // The device the user allowed last, to name its path when its pairing completes.
    std::optional<PairingQuestion> allowedPairing_;

    std::shared_ptr<ShellServer> server_;
    bool keyLoadInFlight_ = false;
    bool pairingWindowOpen_ = false;
    bool headlessArmed_ = false;
    // When the window-less arming began; cleared once it is used or has lapsed.
    std::optional<core::TimePoint> headlessArmedAt_;
    std::optional<core::TimePoint> windowArmedAt_;
    bool pairingExpired_ = false;
    std::optional<std::string> lastStartFailure_;
    // Key-store failures: each cause is logged once until a load succeeds, and the pause before
    // the next try grows from one poll cycle to kMaxKeyRetryPause (a full disk stays full a while).
    std::set<std::string> keyFailuresLogged_;
    core::Duration keyRetryPause_{};
    std::optional<core::TimePoint> nextKeyLoadAt_;
    bool noScreen_ = false;
    bool shutDown_ = false;
    std::map<int, Observer> observers_;
    int nextObserver_ = 1;
};

}  // namespace nimbrel::shell
