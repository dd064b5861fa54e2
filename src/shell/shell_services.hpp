#pragma once
// The small interfaces through which the host model reaches the machine: the main thread, a poll
// timer, permission probes, screens, the launch identity, the key and paired-device stores, the
// server, the login agent, the headless banner and the relay setting. Linux implementations are in
// shell_runtime.hpp and the program's composition root; tests bring fakes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "hostapp/host_identity.hpp"
#include "hostkit/display_descriptor.hpp"
#include "platform/settings/user_defaults.hpp"
#include "protocol/noise_session.hpp"
#include "protocol/paired_device_store.hpp"
#include "transport/lan/pairing_approval.hpp"
#include "transport/wan/relay_status.hpp"

namespace nimbrel::shell {

using transport::wan::RelayRegistrationStatus;

// Runs functions one at a time in posting order. post() may be called from any thread.
class Executor {
  public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> fn) = 0;
};

// Calls `tick` on the main thread every `interval`, the first time one interval after start(),
// until stop(). A tick is never delivered after stop() returned.
class PollTimer {
  public:
    virtual ~PollTimer() = default;
    virtual void start(core::Duration interval, std::function<void()> tick) = 0;
    virtual void stop() = 0;
};

enum class Permission { screenRecording, accessibility };

// The two grants. Neither call prompts the user.
class PermissionProbe {
  public:
    virtual ~PermissionProbe() = default;
    virtual bool granted(Permission p) = 0;
    // Why the grant is missing and what the user can do about it, when there is something to say.
    virtual std::optional<std::string> help(Permission p) = 0;
};

// One screen as the platform reports it.
struct ScreenInfo {
    std::optional<std::uint32_t> id;  // absent: the screen cannot be addressed and is skipped
    std::string name;
    double width = 0;  // in the platform's points
    double height = 0;
    double scale = 1.0;  // device pixels per point
};

class ScreenSource {
  public:
    virtual ~ScreenSource() = default;
    // The screens in the platform's order; empty when there is no screen at all.
    virtual std::vector<ScreenInfo> screens() = 0;
    // The display number a headless host's fallback display is given.
    virtual std::uint32_t mainDisplayID() = 0;
};

class IdentityProbe {
  public:
    virtual ~IdentityProbe() = default;
    virtual hostapp::HostIdentity current() = 0;
    // The running application bundle (for a stable copy), or the signed copy found near the
    // running executable.
    virtual std::optional<std::filesystem::path> signedCopyURL(
        const hostapp::HostIdentity& identity) = 0;
    // Starts a stably signed copy with `arguments`; false when there is none.
    virtual bool relaunchFromSignedCopy(const std::vector<std::string>& arguments) = 0;
};

// The host's static key and the paired clients' public keys. Each call may throw.
class KeyStore {
  public:
    virtual ~KeyStore() = default;
    virtual protocol::PrivateKey loadOrGenerate() = 0;  // may block: called in the background
    virtual void savePeer(const protocol::PublicKey& key, const std::string& label) = 0;
    virtual void deletePeer(const std::string& label) = 0;
};

// The list of paired devices the user sees.
class PairedDeviceList {
  public:
    virtual ~PairedDeviceList() = default;
    virtual std::vector<protocol::PairedDevice> load() = 0;
    virtual void upsert(const protocol::PairedDevice& device) = 0;
    virtual void remove(const std::string& fingerprint) = 0;
};

// What the model needs of one host server. Calls come from the main thread; the two callbacks
// given to start() arrive on any thread.
class ShellServer {
  public:
    using OnSessionCount = std::function<void(int)>;
    using OnPairingComplete = std::function<void(protocol::PublicKey, std::string)>;

    virtual ~ShellServer() = default;
    virtual const std::string& fingerprint() const = 0;
    // Starts the listeners; throws when one cannot start, having released what had started.
    virtual void start(const std::string& machineName,
                       std::vector<hostkit::DisplayDescriptor> allDisplays,
                       OnSessionCount onSessionCount, OnPairingComplete onPairingComplete) = 0;
    // Who is asked before each pairing is confirmed; register before start.
    virtual void setPairingApprover(transport::lan::PairingApprover approver) { (void)approver; }
    // The user's go-ahead for one pairing; disarm withdraws it.
    virtual void armPairing() = 0;
    virtual void disarmPairing() = 0;
    // false: every running session is ended with a goodbye and new clients are refused; true:
    // clients are admitted again.
    virtual void setAccepting(bool accepting) = 0;
    // Ends the running sessions of the client with this fingerprint (goodbye, then close).
    virtual void endSessionsOf(const std::string& fingerprint) = 0;
    // Stops the listeners, ends every session and waits (bounded) for their teardown.
    virtual void stop() = 0;
    // The observer of the relay registration, called on any thread; register before start.
    virtual void observeRelayStatus(std::function<void(RelayRegistrationStatus)> handler) {
        (void)handler;
    }
    // Restarts the WAN listener so that it reads the relay setting afresh.
    virtual void refreshWANListener() {}
    // The listening ports, once started (diagnostics and tests).
    virtual std::optional<std::uint16_t> sessionPort() const { return std::nullopt; }
    virtual std::optional<std::uint16_t> pairingPort() const { return std::nullopt; }
};

class ServerFactory {
  public:
    virtual ~ServerFactory() = default;
    virtual std::shared_ptr<ShellServer> make(const protocol::PrivateKey& staticKey) = 0;
    // Joins the threads the servers ran on; called once, after the last server stopped.
    virtual void shutdown() = 0;
};

// The per-user login entry. install/uninstall throw an exception whose what() is shown to the user.
class LoginAgent {
  public:
    virtual ~LoginAgent() = default;
    virtual void install() = 0;
    virtual void uninstall() = 0;
    virtual bool isInstalled() = 0;
};

// Hands the pairing phrase out on a host without a screen.
class PairingBanner {
  public:
    virtual ~PairingBanner() = default;
    virtual void emit(const std::string& phrase, const std::string& fingerprint) = 0;
    // Keeps the phrase where it is looked up later (the pairing log) but prints nothing: for a
    // host that shows the banner within its own start-up summary. By default the same as emit.
    virtual void record(const std::string& phrase, const std::string& fingerprint) {
        emit(phrase, fingerprint);
    }
};

// The relay host name the pairing link names; empty for none.
class RelaySettingsSource {
  public:
    virtual ~RelaySettingsSource() = default;
    virtual std::string relayHost() = 0;
};

struct HostStateServices {
    std::shared_ptr<Executor> mainThread;
    std::shared_ptr<Executor> background;  // the key load
    std::shared_ptr<PollTimer> pollTimer;
    std::shared_ptr<platform::UserDefaults> settings;
    std::shared_ptr<PermissionProbe> permissions;
    std::shared_ptr<ScreenSource> screens;
    std::shared_ptr<IdentityProbe> identity;
    std::shared_ptr<KeyStore> keys;
    std::shared_ptr<PairedDeviceList> pairedDevices;
    std::shared_ptr<ServerFactory> servers;
    std::shared_ptr<LoginAgent> loginAgent;
    std::shared_ptr<PairingBanner> banner;
    std::shared_ptr<RelaySettingsSource> relay;
    std::function<std::string()> machineName;
    std::function<std::chrono::system_clock::time_point()> wallClock = [] {
        return std::chrono::system_clock::now();
    };
    // The clock the pairing code's lifetime is measured on (tests put the poll's virtual clock).
    // Required.
    std::shared_ptr<core::Clock> clock;
    // The folder received files go to when none was chosen.
    std::filesystem::path defaultFileTransferDestination;
    // Started with the pairing flag: on a host without a screen (or without a pairing window at
    // all), pairing is armed for one client once the server runs.
    bool pairRequested = false;
    // false: no pairing window can be opened (the host runs without a desktop shell).
    bool hasPairingWindow = true;
};

}  // namespace nimbrel::shell
