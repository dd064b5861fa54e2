/*
 * Keeps the host's main-thread state (identity, grants, screens, pairing, sessions) and runs the
 * server that depends on it. Start-up and a 3 s poll feed one path: the key loads on the
 * background queue, its result is posted to the main thread, the server is made and started there,
 * and pairing is armed if wanted. Callbacks from the server and the key job are posted to the main
 * thread and lock a weak pointer before they touch the state. Fields set through assign are stored
 * first and notify observers only on a difference. After shutdown no server starts.
 */
#include "shell/host_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/error_text.hpp"
#include "core/log.hpp"
#include "hostapp/entry_point.hpp"
#include "hostapp/lan_handshake.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/desktop/file_manager.hpp"
#include "protocol/fingerprint.hpp"
#include "protocol/pairing_phrase.hpp"
#include "shell/pairing_link.hpp"
#include "transport/lan/pairing_server.hpp"

namespace nimbrel::shell {

namespace {

// Chosen in initialise only when identity_.issue() reports nothing, since a defect in the identity
// itself outranks the way the copy was launched.
constexpr const char* kTerminalIssue =
    "This copy is signed correctly, but it was started from a Terminal or SSH session, and the X "
    "server does not let it read the screen: such a session often lacks the desktop's DISPLAY or "
    "XAUTHORITY. Quit and reopen NimbrelHost.app from the desktop, or run scripts/run-host.sh.";
// Has the lowest rank of the three identity issues: it is shown only when neither
// identity_.issue() nor the Terminal case applies.
constexpr const char* kRequirementIssue =
    "This copy is signed with a different identity than the last one that ran, and the X server "
    "does not let it read the screen. Check the X server's access control (xhost, XAUTHORITY), "
    "then quit and reopen Quorrel Host.";

// These two are the short reasons statusText puts after "Not running: "; the detailed error text
// goes to the log instead.
constexpr const char* kKeyFailureReason = "the host key cannot be loaded";
constexpr const char* kStartFailureReason = "the server could not start";

// Makes an upper-case UUID from 16 random bytes, of which six bits are then fixed. The buffer
// holds 32 hex digits, 4 hyphens and the terminating zero, 37 characters in all.
std::string randomUUID() {
    std::uint8_t b[16];
    platform::crypto::randomBytes(b);
    // The high nibble becomes 4 and the low one stays random: 0xAB turns into 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10 and the other six stay random: 0xFF turns into 0xBF.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

}  // namespace

using core::errorText;

// The texts must match those in connectionPathFromRaw, or a value written with one could not be
// read back with the other.
std::string_view rawValue(ActiveSession::ConnectionPath p) {
    switch (p) {
        case ActiveSession::ConnectionPath::lan:
            return "LAN";
        case ActiveSession::ConnectionPath::nat:
            return "NAT";
        case ActiveSession::ConnectionPath::relay:
            return "Relay";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can still warn when a new path is added without a case.
    return "LAN";
}

// The comparison is exact and case-sensitive: "Relay" gives relay, while "relay" or an empty text
// gives nothing.
std::optional<ActiveSession::ConnectionPath> connectionPathFromRaw(std::string_view raw) {
    if (raw == "LAN") return ActiveSession::ConnectionPath::lan;
    if (raw == "NAT") return ActiveSession::ConnectionPath::nat;
    if (raw == "Relay") return ActiveSession::ConnectionPath::relay;
    return std::nullopt;
}

// Builds one log entry of three lines, each with its own prefix so that it can still be found when
// the log is filtered line by line.
std::string launchProblemLine(const std::string& summary, const std::string& issue) {
    return "[QuorrelHost] \u26a0\ufe0f launch problem: " + summary + "\n[QuorrelHost]    " + issue +
           "\n[QuorrelHost]    Until this is fixed the host does not capture the screen for its "
           "clients: it streams only from the NimbrelHost.app bundle whose identity record matches "
           "its executable, and only when the X server lets it read the screen.";
}

std::string pairingQuestionText(const PairingQuestion& q) {
    return q.label + " wants to pair " + transport::lan::pairingPathText(q.path);
}

// Shows the first 16 characters of the fingerprint and an ellipsis; substr takes what there is
// when the text is shorter.
std::string pairingKeyText(const PairingQuestion& q) {
    return "Device key " + q.fingerprint.substr(0, 16) + "\u2026";
}

// Only a relay pairing is named; a direct one adds nothing, which is also the path
// pairingCompleted falls back on when it does not know better.
std::string pairingSuccessText(const PairingStatus::success& s) {
    return s.label + " paired successfully" +
           (s.path == core::PathType::relay ? " over the relay" : "");
}

std::string pairingDeclinedText(const PairingStatus::declined& d) {
    return (d.byUser ? "You denied " + d.label + "."
                     : d.label + " stopped waiting for an answer and was not paired.") +
           " Another device can pair with this code.";
}

// Works in two steps because weak_from_this yields nothing until a shared_ptr owns the object, and
// initialise hands such weak pointers to the poll timer and the key job. The constructor is
// private, which rules out make_shared. The clock is checked first because the key retry pauses
// and the pairing deadlines all read it.
std::shared_ptr<HostState> HostState::create(HostStateServices services) {
    if (!services.clock) throw std::invalid_argument("HostState needs a clock");
    std::shared_ptr<HostState> state(new HostState(std::move(services)));
    state->initialise();
    return state;
}

HostState::HostState(HostStateServices services) : services_(std::move(services)) {}

// Covers an owner that just drops the model; after an explicit shutdown the call returns at once.
HostState::~HostState() {
    shutdown();
}

// Tokens count up from 1 and are not reused, so a stale token passed to unobserve cannot remove a
// later observer.
int HostState::observe(Observer observer) {
    const int token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void HostState::unobserve(int token) {
    observers_.erase(token);
}

// Calls observers in the order they registered, since the map is sorted by token. The count check
// skips an observer that an earlier one removed during this round; one added during the round is
// first called at the next change.
void HostState::notify(HostProperty p) {
    // A copy: an observer may add or remove observers.
    auto observers = observers_;
    for (auto& [token, fn] : observers)
        if (observers_.count(token)) fn(p);
}

// The comparison is what lets the poll publish the same values every 3 s without waking the views.
// T is deduced from both the field and the value, so callers must pass the exact field type, which
// is why they spell out std::optional<std::string>. An observer may call back into the model, so
// code after an assign must not rely on state it read before.
template <class T>
void HostState::assign(T& field, T value, HostProperty p) {
    if (field == value) return;
    field = std::move(value);
    notify(p);
}

// Fills the fields directly instead of through assign where nobody can be observing yet: create
// has not returned the object. The timer and the key load come last, once identity, grants and
// screens are in place for them to build on.
void HostState::initialise() {
    auto& settings = *services_.settings;
    captureSystemAudio_ = settings.boolean(kCaptureSystemAudioKey).value_or(false);
    fileTransferDestination_ = services_.defaultFileTransferDestination;
    if (auto stored = settings.string(kFileTransferDestinationKey))
        if (auto p = platform::pathFromFileURL(*stored)) fileTransferDestination_ = *p;

    identity_ = services_.identity->current();
    using Kind = hostapp::HostIdentity::Kind;
    const bool stable = identity_.kind == Kind::stableApp;

    // Raised only while the screen grant is missing: a copy started from a Terminal that can read
    // the screen has no problem to report.
    std::optional<std::string> terminalIssue;
    if (stable && identity_.hasScreenCaptureUsage && identity_.hasAccessibilityUsage &&
        identity_.launchedFromTerminal &&
        !services_.permissions->granted(Permission::screenRecording))
        terminalIssue = kTerminalIssue;

    std::optional<std::string> requirementIssue;
    if (stable && identity_.designatedRequirement) {
        // The previous requirement is read before the current one is stored, otherwise the
        // comparison below would compare the value with itself. On a first run there is no
        // previous value and so no issue.
        const auto previous = settings.string(kLastDesignatedRequirementKey);
        settings.setString(kLastDesignatedRequirementKey, *identity_.designatedRequirement);
        if (!services_.permissions->granted(Permission::screenRecording) && previous &&
            *previous != *identity_.designatedRequirement)
            requirementIssue = kRequirementIssue;
    }

    // The first issue that applies wins, so the user sees one cause at a time: identity, then
    // launch from a Terminal, then a changed requirement.
    if (auto issue = identity_.issue())
        identityIssue_ = issue;
    else if (terminalIssue)
        identityIssue_ = terminalIssue;
    else
        identityIssue_ = requirementIssue;
    signedCopyURL_ = services_.identity->signedCopyURL(identity_);

    if (identityIssue_) {
        core::log::warn(launchProblemLine(identity_.summary(), *identityIssue_));
    } else {
        core::log::line("[QuorrelHost] launch identity OK \u2014 " + identity_.summary());
    }

    checkPermissions();
    loadDisplays();
    pairedDevices_ = services_.pairedDevices->load();
    launchAgentInstalled_ = services_.loginAgent->isInstalled();

    // The timer holds only a weak pointer; a shared one would keep the model alive through its own
    // timer, and the destructor that stops that timer would not run.
    std::weak_ptr<HostState> weak = weak_from_this();
    services_.pollTimer->start(kPollInterval, [weak] {
        if (auto self = weak.lock()) self->pollCycle();
    });
    loadKeyInBackground();
}

// Screens are refreshed before the server is tried, so a new server gets the current list. The
// first check covers a tick that arrives after shutdown.
void HostState::pollCycle() {
    if (shutDown_) return;
    checkPermissions();
    assign(launchAgentInstalled_, services_.loginAgent->isInstalled(),
           HostProperty::launchAgentInstalled);
    loadDisplays();
    startServerIfReady();
    checkPairingExpiry();
}

std::optional<std::string> HostState::serverFingerprint() const {
    if (!server_) return std::nullopt;
    return server_->fingerprint();
}

// The order of the tests is the priority of the messages. An identity issue is shown only while
// nobody is connected, so running sessions are not hidden behind it, but a missing screen grant or
// a stop still comes before the client count. One session reads "1 client connected", two read "2
// clients connected".
std::string HostState::statusText() const {
    // Nothing below holds without a server: no client can connect, whatever the grants say.
    if (!server_ && notRunningReason_) return "Not running: " + *notRunningReason_;
    if (identityIssue_ && sessions_.empty()) return "Permission setup can't persist";
    if (!screenRecordingGranted_) return "Setup required";
    if (!isAccepting_) return "Stopped";
    if (sessions_.empty()) return "Waiting for connections";
    const auto n = sessions_.size();
    return std::to_string(n) + " client" + (n == 1 ? "" : "s") + " connected";
}

// No server together with no failure reason means the first attempt is still under way, which
// counts as running so that the warning triangle does not flash at every start.
std::string HostState::menuBarSystemImage() const {
    const bool running = server_ || !notRunningReason_;
    return running && !identityIssue_ && screenRecordingGranted_ ? "display"
                                                                 : "exclamationmark.triangle";
}

std::string HostState::relayHost() const {
    return services_.relay ? services_.relay->relayHost() : std::string();
}

// Needs both parts because the phrase outlives its server: it is published before the server
// starts and is kept when that start fails.
std::optional<std::string> HostState::pairingLink() const {
    if (!pairingPhrase_ || !server_) return std::nullopt;
    return pairingURL(server_->fingerprint(), *pairingPhrase_, relayHost());
}

std::string HostState::diagnostics() const {
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    std::string s = "Quorrel Host launch identity\n";
    s += "  " + identity_.summary() + "\n";
    s += "  designated requirement: " + identity_.designatedRequirement.value_or("(none)") + "\n";
    s += "  NSScreenCaptureUsageDescription: " + b(identity_.hasScreenCaptureUsage) + "\n";
    s += "  NSAccessibilityUsageDescription: " + b(identity_.hasAccessibilityUsage) + "\n";
    s += "  screen readable (X server preflight): " + b(screenRecordingGranted_) + "\n";
    s += "  input injection (XTEST): " + b(accessibilityGranted_) + "\n";
    s += "\n";
    s += "Fix: run the copy at " +
         (signedCopyURL_ ? signedCopyURL_->string()
                         : std::string("NimbrelHost.app (build with scripts/build-app.sh)"));
    return s;
}

std::vector<hostkit::DisplayDescriptor> HostState::allHostDisplays() const {
    std::vector<hostkit::DisplayDescriptor> out;
    if (displays_.empty()) {
        hostkit::DisplayDescriptor d;
        d.id = services_.screens->mainDisplayID();
        d.pixelSize = {1920, 1080};
        d.logicalSize = {1920, 1080};
        d.scaleFactor = 1.0;
        d.isBuiltin = false;
        d.isHeadlessFallback = true;
        d.name = "Display";
        out.push_back(std::move(d));
        return out;
    }
    for (const auto& e : displays_) {
        hostkit::DisplayDescriptor d;
        d.id = e.id;
        d.pixelSize = {double(e.pixelWidth), double(e.pixelHeight)};
        // loadDisplays has already multiplied the size by the screen's scale, so pixels serve as
        // logical units here and the factor must stay 1.0; passing the real scale would count it
        // twice.
        d.logicalSize = d.pixelSize;
        d.scaleFactor = 1.0;
        d.name = e.name;
        out.push_back(std::move(d));
    }
    return out;
}

// The setting is written before observers hear of the change, so one that reads the settings store
// finds the new value there.
void HostState::setCaptureSystemAudio(bool on) {
    if (on == captureSystemAudio_) return;
    services_.settings->setBoolean(kCaptureSystemAudioKey, on);
    captureSystemAudio_ = on;
    notify(HostProperty::captureSystemAudio);
}

void HostState::setFileTransferDestination(const std::filesystem::path& folder) {
    services_.settings->setString(kFileTransferDestinationKey, folder.string());
    assign(fileTransferDestination_, folder, HostProperty::fileTransferDestination);
}

void HostState::checkPermissions() {
    assign(screenRecordingGranted_, services_.permissions->granted(Permission::screenRecording),
           HostProperty::screenRecordingGranted);
    assign(accessibilityGranted_, services_.permissions->granted(Permission::accessibility),
           HostProperty::accessibilityGranted);
}

// Probes first, because the user may have given the grant since the last poll; a grant that is now
// present clears the help text instead of showing it.
void HostState::requestAccess(Permission p) {
    checkPermissions();
    const bool granted =
        p == Permission::screenRecording ? screenRecordingGranted_ : accessibilityGranted_;
    // Set before the assign below, since an observer of permissionHelp reads both the text and the
    // grant it belongs to.
    permissionHelpFor_ = p;
    assign(permissionHelp_, granted ? std::nullopt : services_.permissions->help(p),
           HostProperty::permissionHelp);
}

bool HostState::relaunchSignedCopy() {
    // A pairing the user opened is still wanted in the copy that takes over.
    std::vector<std::string> arguments;
    // The pair flag is passed on only while the window's code is live; an expired pairing is not
    // revived by the relaunch.
    if (pairingWindowOpen_ && !pairingExpired_) arguments.emplace_back(hostapp::kPairFlag);
    return services_.identity->relaunchFromSignedCopy(arguments);
}

// Rebuilds the list from the system and carries over, by id, what the user chose for each display.
// Pixel sizes are taken fresh, so a resolution change is published, while an unchanged set
// compares equal and notifies nobody.
void HostState::loadDisplays() {
    const auto screens = services_.screens->screens();
    // Taken from the raw list, before any screen is skipped below: screens that exist but cannot
    // be used do not make this a host without a screen, though displays_ may end up empty.
    noScreen_ = screens.empty();
    // The pointers lead into displays_ and hold only until the assign at the end replaces it, so
    // displays_ must not change in between.
    std::unordered_map<std::uint32_t, const LocalDisplayInfo*> known;
    for (const auto& d : displays_) known.emplace(d.id, &d);
    std::vector<LocalDisplayInfo> next;
    for (const auto& s : screens) {
        if (!s.id) continue;
        // Sizes arrive in logical units: a width of 1366 at scale 1.25 is 1707.5 and rounds to
        // 1708 pixels. The range check has to come before the cast to int, because converting a
        // NaN or an out-of-range double is undefined behaviour; isfinite is needed since a NaN
        // passes every one of the comparisons.
        const double w = std::round(s.width * s.scale);
        const double h = std::round(s.height * s.scale);
        // A size that is no finite integer cannot be shown or captured.
        if (!std::isfinite(w) || !std::isfinite(h) || w < 0 || h < 0 || w > 1e6 || h > 1e6)
            continue;
        // A number reported twice: the first screen keeps it.
        bool duplicate = false;
        for (const auto& n : next) duplicate = duplicate || n.id == *s.id;
        if (duplicate) continue;
        LocalDisplayInfo info{*s.id, s.name, static_cast<int>(w), static_cast<int>(h), true, 60};
        if (auto it = known.find(*s.id); it != known.end()) {
            info.name = it->second->name;
            info.enabled = it->second->enabled;
            info.targetFPS = it->second->targetFPS;
        }
        next.push_back(std::move(info));
    }
    assign(displays_, std::move(next), HostProperty::displays);
}

// Changes only the in-memory list, which loadDisplays carries from poll to poll. A display that
// disappears loses its choice and comes back with the defaults, enabled at 60 fps.
void HostState::setDisplayEnabled(std::uint32_t displayID, bool enabled) {
    for (auto& d : displays_)
        if (d.id == displayID && d.enabled != enabled) {
            d.enabled = enabled;
            notify(HostProperty::displays);
        }
}

void HostState::setDisplayTargetFPS(std::uint32_t displayID, int fps) {
    for (auto& d : displays_)
        if (d.id == displayID && d.targetFPS != fps) {
            d.targetFPS = fps;
            notify(HostProperty::displays);
        }
}

// Safe to call on every poll: it returns when a server exists, when the model is shut down, or
// while a key retry pause is running. A server whose start failed sets no such pause, so it is
// tried again at the next poll, about 3 s later.
void HostState::startServerIfReady() {
    if (displays_.empty()) loadDisplays();
    if (server_ || shutDown_) return;
    // After a failed load the next one waits out its pause.
    if (nextKeyLoadAt_ && services_.clock->now() < *nextKeyLoadAt_) return;
    loadKeyInBackground();
}

namespace {

// What a key-store failure is at heart, the same from one try to the next: the system's error
// code where there is one (file names in the text may differ between tries), else the text.
std::string keyFailureCause(std::exception_ptr e) {
    // Rethrowing is how the type behind an exception_ptr is found. The system_error handler must
    // stand before the catch-all, and gives a key such as "generic:13" that holds no file name.
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& x) {
        return std::string(x.code().category().name()) + ":" + std::to_string(x.code().value());
    } catch (...) {
        return errorText(e);
    }
}

}  // namespace

// Does the slow key access off the main thread and everything else on it. The job captures the key
// store and the main-thread queue themselves rather than reaching them through the model, which
// may be gone by the time it runs.
void HostState::loadKeyInBackground() {
    // One load at a time: a key store that hangs must not collect a load per poll cycle.
    if (keyLoadInFlight_ || shutDown_) return;
    keyLoadInFlight_ = true;
    std::weak_ptr<HostState> weak = weak_from_this();
    auto keys = services_.keys;
    auto main = services_.mainThread;
    services_.background->post([weak, keys, main] {
        std::optional<protocol::PrivateKey> key;
        std::optional<std::string> failure;
        std::string cause;
        try {
            key = keys->loadOrGenerate();
        } catch (...) {
            failure = errorText(std::current_exception());
            cause = keyFailureCause(std::current_exception());
        }
        main->post([weak, key, failure, cause] {
            // Locked only here, on the main thread: a shared pointer held by the background job
            // could turn out to be the last one and run the destructor, and with it shutdown, on
            // the wrong thread.
            auto self = weak.lock();
            if (!self) return;
            // Cleared before success and failure part, because a flag left set would block every
            // later load.
            self->keyLoadInFlight_ = false;
            if (failure) {
                // A handful of causes at most; the bound keeps a store whose texts differ every
                // time from growing the set.
                constexpr std::size_t kCausesKept = 16;
                // insert reports true only for a cause not seen since the last successful load, so
                // a repeated one stays silent. The size is tested first, which means that once 16
                // causes are kept, a new one is neither stored nor logged.
                if (self->keyFailuresLogged_.size() < kCausesKept &&
                    self->keyFailuresLogged_.insert(cause).second)
                    core::log::error("[HostState] cannot load or create the host key: " + *failure +
                                     " (retrying with a growing pause)");
                // Doubles from one poll interval up to the limit: 3, 6, 12, 24, 48 and then 60 s,
                // as 96 is cut to the maximum. A zero pause marks the first failure after a
                // success.
                self->keyRetryPause_ = std::min<core::Duration>(
                    self->keyRetryPause_ == core::Duration{} ? kPollInterval
                                                             : 2 * self->keyRetryPause_,
                    kMaxKeyRetryPause);
                self->nextKeyLoadAt_ = self->services_.clock->now() + self->keyRetryPause_;
                // A few words for the menu; the log line above carries the path and the cause.
                self->assign(self->notRunningReason_, std::optional<std::string>(kKeyFailureReason),
                             HostProperty::notRunningReason);
            } else {
                self->keyFailuresLogged_.clear();
                self->keyRetryPause_ = {};
                self->nextKeyLoadAt_.reset();
            }
            // Called after a failure too, with an empty key; startServerWithKey then returns
            // before it makes a server.
            self->startServerWithKey(key);
        });
    });
}

// Makes a server, connects its callbacks, starts it and publishes it, in that order. The guards
// are repeated here because the key arrives later than it was asked for, and a shutdown may have
// come in between.
void HostState::startServerWithKey(std::optional<protocol::PrivateKey> key) {
    if (displays_.empty()) loadDisplays();
    if (server_ || !key || shutDown_) return;
    const protocol::PublicKey publicKey = platform::crypto::x25519::publicKey(*key);
    const std::string phrase = protocol::PairingPhrase::derive(publicKey);
    assign(pairingPhrase_, std::optional<std::string>(phrase), HostProperty::pairingPhrase);
    // Whoever may pair without a window needs the phrase: on a host without a screen, and
    // wherever pairing is armed with no window to show it (a virtual display, a service).
    const bool armedWithoutWindow =
        services_.pairRequested && (noScreen_ || !services_.hasPairingWindow);
    if ((noScreen_ || armedWithoutWindow) && services_.banner)
        services_.banner->emit(phrase, protocol::makeFingerprint(publicKey));

    auto server = services_.servers->make(*key);
    const auto displays = allHostDisplays();
    const std::string name =
        services_.machineName ? services_.machineName() : std::string("Quorrel Host");
    // Stored before the start so that relay reports can be matched with the current server; a
    // start that fails takes it back below. The relay status is reset with it, since the old one
    // described the server before.
    server_ = server;
    relayStatus_ = RelayRegistrationStatus{};
    notify(HostProperty::relayStatus);

    std::weak_ptr<HostState> weak = weak_from_this();
    auto main = services_.mainThread;
    // Reports of a server that has since been replaced are dropped.
    std::weak_ptr<ShellServer> weakServer = server;
    // Captures the server weakly: a shared pointer inside the server's own callback would keep it
    // alive for good.
    server->observeRelayStatus([weak, main, weakServer](RelayRegistrationStatus status) {
        main->post([weak, weakServer, status = std::move(status)] {
            auto self = weak.lock();
            if (!self || self->server_ != weakServer.lock()) return;
            self->assign(self->relayStatus_, status, HostProperty::relayStatus);
        });
    });
    // Every pairing is put to the user before it is confirmed; the answer comes from the
    // pairing window, or from whatever the headless host asks with.
    transport::lan::PairingApprover approver;
    // The approver is handed over before start, so the first device that asks already finds it.
    // The request comes by reference and the work continues later on the main thread, so the
    // needed parts are copied into the question first.
    approver.ask = [weak, main](const transport::lan::PairingRequest& request,
                                std::function<void(transport::lan::PairingAnswer)> answer) {
        PairingQuestion question{request.id, request.label,
                                 protocol::makeFingerprint(request.clientKey), request.path};
        main->post([weak, question = std::move(question), answer = std::move(answer)] {
            auto self = weak.lock();
            // The device still gets an answer when the model is gone; dropping the function
            // silently would leave it waiting.
            if (!self) return answer(transport::lan::PairingAnswer::closed);
            self->askPairing(question, answer);
        });
    };
    approver.withdraw = [weak, main](std::uint64_t id) {
        main->post([weak, id] {
            if (auto self = weak.lock()) self->withdrawPairingQuestion(id);
        });
    };
    server->setPairingApprover(std::move(approver));
    auto onCount = [weak, main](int delta) {
        main->post([weak, delta] {
            if (auto self = weak.lock()) self->sessionCountChanged(delta);
        });
    };
    auto onPairing = [weak, main](protocol::PublicKey clientKey, std::string label) {
        main->post([weak, clientKey, label = std::move(label)] {
            if (auto self = weak.lock()) self->pairingCompleted(clientKey, label);
        });
    };
    try {
        server->start(name, displays, onCount, onPairing);
    } catch (...) {
        // The server released what it had started; the next poll cycle tries again. The same
        // failure every 3 s is logged once.
        const std::string failure = errorText(std::current_exception());
        if (lastStartFailure_ != failure)
            core::log::error("[HostState] the server could not start: " + failure);
        lastStartFailure_ = failure;
        // The comparison matters because an observer notified above may have called shutdown,
        // which already emptied server_.
        if (server_ == server) server_.reset();
        assign(notRunningReason_, std::optional<std::string>(kStartFailureReason),
               HostProperty::notRunningReason);
        return;
    }
    // Observers learn of the server once it listens: its ports exist only from here on.
    notify(HostProperty::server);
    assign(notRunningReason_, std::optional<std::string>(), HostProperty::notRunningReason);
    if (lastStartFailure_) core::log::line("[HostState] the server started");
    lastStartFailure_.reset();
    // isAccepting_ belongs to the model and outlives any server, so a stop the user chose earlier
    // has to be passed on to the new one.
    if (!isAccepting_) server->setAccepting(false);
    armIfWanted(true);
}

// Called with true after a server start, and with false when the window opens or its code is
// renewed. An open window takes precedence; the window-less arming can happen only in the first
// case, and headlessArmed_, which is not cleared again, keeps a restarted server from opening
// pairing a second time.
void HostState::armIfWanted(bool serverJustStarted) {
    if (!server_) return;
    if (pairingWindowOpen_) {
        // The code's lifetime starts with this arming; the clock is read first so that the
        // model's deadline never falls after the server's.
        windowArmedAt_ = services_.clock->now();
        server_->armPairing();
        assign(pairingExpired_, false, HostProperty::pairingExpired);
    } else if (serverJustStarted && services_.pairRequested &&
               (noScreen_ || !services_.hasPairingWindow) && !headlessArmed_) {
        // A host where nobody can open the pairing window, started to pair: one pairing, once
        // per process.
        headlessArmed_ = true;
        headlessArmedAt_ = services_.clock->now();
        server_->armPairing();
    }
}

// Either answers at once or keeps the function until answerPairingQuestion or
// withdrawPairingQuestion disposes of it. A host with a pairing window takes questions only while
// that window is open; a host without one takes them whenever the server passes them on.
void HostState::askPairing(const PairingQuestion& question,
                           std::function<void(transport::lan::PairingAnswer)> answer) {
    // Turned away unasked: the server logs why, within its log budget.
    if (shutDown_ || (services_.hasPairingWindow && !pairingWindowOpen_))
        return answer(transport::lan::PairingAnswer::closed);
    if (pairingQuestion_) return answer(transport::lan::PairingAnswer::busy);
    // Both members are set before any observer runs, since an observer may answer straight away
    // from its notification.
    pairingAnswer_ = std::move(answer);
    pairingQuestion_ = question;
    // What became of an earlier device no longer matters once the next one asks.
    if (std::holds_alternative<PairingStatus::declined>(pairingStatus_.value))
        assign(pairingStatus_, PairingStatus{}, HostProperty::pairingStatus);
    notify(HostProperty::pairingQuestion);
}

void HostState::answerPairing(bool allow) {
    answerPairingQuestion(allow, /*byUser=*/true);
}

void HostState::answerPairingQuestion(bool allow, bool byUser) {
    if (!pairingQuestion_) return;
    // The open question is taken apart before observers and the answer run, so code that calls
    // back in finds no question and cannot answer it twice. A moved-from std::function has an
    // unspecified value, hence the explicit nullptr.
    auto answer = std::move(pairingAnswer_);
    pairingAnswer_ = nullptr;
    // Kept until pairingCompleted, whose callback carries the key and label but not the path. An
    // Allow leaves the status alone, because the pairing can still fail after it.
    if (allow) allowedPairing_ = pairingQuestion_;
    const std::string label = pairingQuestion_->label;
    pairingQuestion_.reset();
    // The window says what became of the device; a decline that nobody chose (the window
    // closed, the host quit) leaves no word behind.
    if (!allow && byUser)
        assign(pairingStatus_, PairingStatus{PairingStatus::declined{label, true}},
               HostProperty::pairingStatus);
    notify(HostProperty::pairingQuestion);
    // Only a person's no is a decline; the window closing or the host quitting closes pairing.
    if (answer)
        answer(allow    ? transport::lan::PairingAnswer::allowed
               : byUser ? transport::lan::PairingAnswer::declined
                        : transport::lan::PairingAnswer::closed);
}

void HostState::withdrawPairingQuestion(std::uint64_t id) {
    // The withdrawal is posted and can arrive late: if question 7 was answered and 8 is now open,
    // a withdrawal of 7 must not remove 8.
    if (!pairingQuestion_ || pairingQuestion_->id != id) return;
    // Dropped without a call, since the server is no longer waiting for this answer.
    pairingAnswer_ = nullptr;
    const std::string label = pairingQuestion_->label;
    pairingQuestion_.reset();
    assign(pairingStatus_, PairingStatus{PairingStatus::declined{label, false}},
           HostProperty::pairingStatus);
    notify(HostProperty::pairingQuestion);
}

// Without a server the wish is only remembered, and the next start arms for it through
// armIfWanted. On closing, an open question is ended before the server is disarmed, so its device
// gets an answer.
void HostState::setPairingWindowOpen(bool open) {
    if (open == pairingWindowOpen_) return;
    pairingWindowOpen_ = open;
    // Closing the window is no answer to give a device: the question ends as a decline.
    if (!open && services_.hasPairingWindow) answerPairingQuestion(false, /*byUser=*/false);
    if (!open) {
        // The next window starts with a fresh code.
        windowArmedAt_.reset();
        assign(pairingExpired_, false, HostProperty::pairingExpired);
    }
    if (!server_) return;
    if (open)
        armIfWanted(false);
    else
        server_->disarmPairing();
}

// Does nothing while a code is live and unused, so repeated presses cannot stretch its lifetime.
// It takes effect only after the code has expired or a device has paired.
void HostState::renewPairingCode() {
    const bool paired = std::holds_alternative<PairingStatus::success>(pairingStatus_.value);
    if (!pairingWindowOpen_ || (!pairingExpired_ && !paired)) return;
    // The window waits for the next device.
    if (paired) assign(pairingStatus_, PairingStatus{}, HostProperty::pairingStatus);
    if (!server_) {
        // The server that comes next arms itself for the open window.
        assign(pairingExpired_, false, HostProperty::pairingExpired);
        return;
    }
    armIfWanted(false);
}

// Handles two separate deadlines, one for the window-less arming and one for the open window. Each
// time point is cleared when its deadline passes, so the lapse is acted on once and not again at
// every poll.
void HostState::checkPairingExpiry() {
    // Without a window nothing shows that the one pairing a start allows has lapsed: the log does.
    if (headlessArmedAt_ && services_.clock->now() - *headlessArmedAt_ >= kPairingCodeLifetime) {
        headlessArmedAt_.reset();
        if (server_) server_->disarmPairing();
        core::log::line(
            "[HostState] pairing closed: no device paired within 10 minutes; start the "
            "host with " +
            std::string(hostapp::kPairFlag) + " again to pair a device");
    }
    if (!pairingWindowOpen_ || !server_ || !windowArmedAt_) return;
    if (services_.clock->now() - *windowArmedAt_ < kPairingCodeLifetime) return;
    windowArmedAt_.reset();
    server_->disarmPairing();
    assign(pairingExpired_, true, HostProperty::pairingExpired);
}

void HostState::resetPairingStatus() {
    assign(pairingStatus_, PairingStatus{}, HostProperty::pairingStatus);
}

// Stores the key first and lists the device only when that worked. The arming is spent either way,
// so the window-less deadline is cleared before anything can fail; otherwise the log would later
// claim that no device paired.
void HostState::pairingCompleted(const protocol::PublicKey& clientPublicKey,
                                 const std::string& label) {
    headlessArmedAt_.reset();
    const std::string fingerprint = protocol::makeFingerprint(clientPublicKey);
    try {
        services_.keys->savePeer(clientPublicKey, fingerprint);
    } catch (...) {
        // Without its key the client would be listed but refused at every connection.
        const std::string failure = errorText(std::current_exception());
        core::log::error("[HostState] could not store the key of a paired client: " + failure);
        assign(pairingStatus_,
               PairingStatus{
                   PairingStatus::failed{"The client's key could not be stored: " + failure}},
               HostProperty::pairingStatus);
        return;
    }
    // Uses the wall clock because this is a date to keep, while deadlines use services_.clock.
    // Pairing a known device again goes through upsert under the same fingerprint.
    services_.pairedDevices->upsert({fingerprint, label, services_.wallClock()});
    assign(pairedDevices_, services_.pairedDevices->load(), HostProperty::pairedDevices);
    // The remembered question counts only when its fingerprint matches this client, so one
    // device's path is not shown for another; without a match the path is taken as direct.
    const core::PathType path = allowedPairing_ && allowedPairing_->fingerprint == fingerprint
                                    ? allowedPairing_->path
                                    : core::PathType::direct;
    allowedPairing_.reset();
    assign(pairingStatus_, PairingStatus{PairingStatus::success{label, path}},
           HostProperty::pairingStatus);
}

// The callback gives a change in number but not which client it concerns, so a new row gets a
// placeholder name and a random id, and the row added last is the one removed. A decrease that
// arrives after terminateAllSessions has emptied the list finds nothing to remove.
void HostState::sessionCountChanged(int delta) {
    if (delta > 0) {
        sessions_.push_back(
            {randomUUID(), "Client", ActiveSession::ConnectionPath::lan, 0, services_.wallClock()});
        notify(HostProperty::sessions);
    } else if (!sessions_.empty()) {
        sessions_.pop_back();
        notify(HostProperty::sessions);
    }
}

// Clears the rows right away instead of waiting for the server's count reports. The refusal is
// stored even without a server and is applied when one starts.
void HostState::terminateAllSessions() {
    assign(sessions_, std::vector<ActiveSession>{}, HostProperty::sessions);
    assign(isAccepting_, false, HostProperty::isAccepting);
    if (server_) server_->setAccepting(false);
}

void HostState::resumeAcceptingConnections() {
    assign(isAccepting_, true, HostProperty::isAccepting);
    if (server_) server_->setAccepting(true);
}

// The key goes first: if the sessions were ended while it was still stored, the client could
// simply connect again. The list entry goes last, once the client has really lost its access.
void HostState::revoke(const std::string& fingerprint) {
    try {
        services_.keys->deletePeer(fingerprint);
    } catch (...) {
        // The key still admits the client: the entry stays so the user can see and retry it.
        assign(revokeError_,
               std::optional<std::string>("Access could not be revoked: " +
                                          errorText(std::current_exception())),
               HostProperty::revokeError);
        return;
    }
    if (server_) server_->endSessionsOf(fingerprint);
    services_.pairedDevices->remove(fingerprint);
    assign(pairedDevices_, services_.pairedDevices->load(), HostProperty::pairedDevices);
    assign(revokeError_, std::optional<std::string>(), HostProperty::revokeError);
}

void HostState::revokeAll() {
    // A copy, because every successful revoke replaces pairedDevices_ and would invalidate a loop
    // over it. One device whose key cannot be deleted does not stop the rest.
    const auto snapshot = pairedDevices_;
    for (const auto& d : snapshot) revoke(d.fingerprint);
}

// Publishes the result at once instead of at the next poll, which reads the real state again.
// After a failure the installed flag keeps its value and only the error changes.
void HostState::installLaunchAgent() {
    try {
        services_.loginAgent->install();
    } catch (...) {
        assign(launchAgentError_, std::optional<std::string>(errorText(std::current_exception())),
               HostProperty::launchAgentError);
        return;
    }
    assign(launchAgentInstalled_, true, HostProperty::launchAgentInstalled);
    assign(launchAgentError_, std::optional<std::string>(), HostProperty::launchAgentError);
}

void HostState::uninstallLaunchAgent() {
    try {
        services_.loginAgent->uninstall();
    } catch (...) {
        assign(launchAgentError_, std::optional<std::string>(errorText(std::current_exception())),
               HostProperty::launchAgentError);
        return;
    }
    assign(launchAgentInstalled_, false, HostProperty::launchAgentInstalled);
    assign(launchAgentError_, std::optional<std::string>(), HostProperty::launchAgentError);
}

// The open question is answered while the server still exists to pass the answer on, and shutDown_
// is set before the timer and the server stop, so nothing that runs meanwhile can start a new one.
void HostState::shutdown() {
    if (shutDown_) return;
    // Nobody answered the open question: it ends as pairing closing, not as the user's no.
    answerPairingQuestion(false, /*byUser=*/false);
    shutDown_ = true;
    if (services_.pollTimer) services_.pollTimer->stop();
    // Moved out before the stop, so server_ is already null for anyone who looks while stop is
    // running, and the local pointer keeps the server alive until it has finished.
    if (auto server = std::move(server_)) server->stop();
    if (services_.servers) services_.servers->shutdown();
}

}  // namespace nimbrel::shell
