/*
 * Lets a test run the host model with no real desktop, network or keychain behind it.
 * HostStateFakes owns one instance of each fake and hands shared pointers to them out through
 * services(), so a test steers the model by setting public fields and checks it by reading what
 * the same objects recorded. Work the model posts sits in two ManualExecutor queues and runs on
 * the thread that calls drain(). A server comes from FakeServers, which keeps each one it makes,
 * and the callbacks the model passes to start() stay in that server for the test to invoke.
 */
#pragma once
// Small fakes of the host model's services: a main thread that runs when the test says so, a poll
// that never ticks by itself, recording stand-ins for the machine, and the whole set of them.
#include <boost/asio/io_context.hpp>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "core/clock.hpp"
#include "hostapp/lan_handshake.hpp"
#include "platform/crypto/crypto.hpp"
#include "protocol/fingerprint.hpp"
#include "shell/host_state.hpp"
#include "shell/shell_runtime.hpp"
#include "support/temp_dir.hpp"

namespace nimbrel::shelltest {

using namespace nimbrel::shell;

// A first-in, first-out task queue. The mutex guards the queue alone, so post() may be called from
// another thread while tasks run in the thread that drains.
class ManualExecutor : public Executor {
  public:
    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    // Runs what is queued, including what that queues, until nothing is left.
    std::size_t drain() {
        // Counts tasks run, not tasks found at the start: one queued task that posts two more
        // gives 3. A task that keeps posting itself would keep this loop from ending.
        std::size_t n = 0;
        for (;;) {
            std::function<void()> fn;
            {
                // The lock is held only to take one task. It is released before the call because a
                // task may post() to this executor, and std::mutex cannot be locked twice by one
                // thread.
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return n;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            // The task has already left the queue, so if it throws, the exception reaches the
            // test, the task is not run again and the later ones stay queued for the next drain().
            fn();
            ++n;
        }
    }
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

class FakePermissions : public PermissionProbe {
  public:
    bool screen = true;
    bool access = true;
    std::string helpText = "no XTEST";
    bool granted(Permission p) override {
        // Any permission other than screenRecording is answered from `access`.
        return p == Permission::screenRecording ? screen : access;
    }
    std::optional<std::string> help(Permission) override { return helpText; }
};

class FakeScreens : public ScreenSource {
  public:
    std::vector<ScreenInfo> list{{7u, "Main", 1280, 720, 1.0}};
    std::vector<ScreenInfo> screens() override { return list; }
    // Fixed, whatever `list` holds: replacing the screens does not change this id.
    std::uint32_t mainDisplayID() override { return 42; }
};

// Starts as a stable app with its identifiers and both usage flags filled in. A test edits
// `identity` to present another kind of host; current() returns a copy, so the model sees the edit
// at its next call.
class FakeIdentity : public IdentityProbe {
  public:
    hostapp::HostIdentity identity;
    FakeIdentity() {
        identity.kind = hostapp::HostIdentity::Kind::stableApp;
        identity.bundleIdentifier = "com.nimbrel.host";
        identity.teamIdentifier = "TEAM";
        identity.designatedRequirement = "identifier com.nimbrel.host and team TEAM";
        identity.executablePath = "/opt/NimbrelHost.app/Contents/MacOS/NimbrelHost";
        identity.hasScreenCaptureUsage = true;
        identity.hasAccessibilityUsage = true;
    }
    hostapp::HostIdentity current() override { return identity; }
    std::optional<std::filesystem::path> signedCopyURL(const hostapp::HostIdentity&) override {
        return std::filesystem::path("/opt/NimbrelHost.app");
    }
    // Whether a copy exists to start; the arguments of every start asked for.
    bool hasCopyToStart = false;
    std::vector<std::vector<std::string>> relaunches;
    bool relaunchFromSignedCopy(const std::vector<std::string>& arguments) override {
        // Recorded before the result is known, so attempts that return false are in the list too.
        relaunches.push_back(arguments);
        return hasCopyToStart;
    }
};

// Keys held in memory, with a switch for each way the store can fail. Only `loads` and `failLoad`
// are atomic; the other fields have no lock, so set them while no other thread is using the store.
class FakeKeys : public KeyStore {
  public:
    // Generated once per object, so repeated loads return the same key and a server made from it
    // again has the same fingerprint.
    protocol::PrivateKey key = platform::crypto::x25519::generatePrivateKey();
    std::atomic<int> loads{0};
    std::atomic<bool> failLoad{false};
    bool failSave = false;
    bool failDelete = false;
    std::map<std::string, protocol::PublicKey> peers;
    // When set (and failLoad is not), every load throws what it throws.
    std::function<void()> loadFailure;
    protocol::PrivateKey loadOrGenerate() override {
        // Counted before the failure checks, so failed loads are included.
        ++loads;
        if (failLoad) throw std::runtime_error("key folder unreadable");
        // A function that returns normally lets the load succeed, so it can also serve as a hook
        // that runs during a load.
        if (loadFailure) loadFailure();
        return key;
    }
    void savePeer(const protocol::PublicKey& k, const std::string& label) override {
        if (failSave) throw std::runtime_error("disk full");
        // A second save under the same label replaces the first key. With `failSave` set the map
        // is left as it was.
        peers[label] = k;
    }
    void deletePeer(const std::string& label) override {
        if (failDelete) throw std::runtime_error("permission denied");
        peers.erase(label);
    }
};

class MemoryPairedDevices : public PairedDeviceList {
  public:
    std::vector<protocol::PairedDevice> devices;
    std::vector<protocol::PairedDevice> load() override { return devices; }
    void upsert(const protocol::PairedDevice& d) override {
        // Removing first keeps one entry per fingerprint and moves an updated device to the end:
        // A, B with A upserted becomes B, A. `d` must not refer to an element of `devices`, since
        // the removal would invalidate it before the push.
        remove(d.fingerprint);
        devices.push_back(d);
    }
    void remove(const std::string& fp) override {
        std::erase_if(devices, [&](const auto& d) { return d.fingerprint == fp; });
    }
};

// Opens no socket: it records what the model asks for and keeps its callbacks, which a test calls
// to play the part of connecting devices.
class FakeServer : public ShellServer {
  public:
    std::string fp;
    bool failStart = false;
    bool started = false;
    bool stopped = false;
    int arms = 0;
    int disarms = 0;
    std::vector<bool> accepting;
    std::vector<std::string> endedFor;
    std::string machineName;
    std::vector<hostkit::DisplayDescriptor> displays;
    OnSessionCount onCount;
    OnPairingComplete onPairing;
    std::function<void(RelayRegistrationStatus)> onRelayStatus;
    transport::lan::PairingApprover approver;
    // What the approver answered, per request id, in the order the answers came.
    std::vector<std::pair<std::uint64_t, bool>> answers;
    // The same answers with their kind: a person's, or turned away unasked.
    std::vector<std::pair<std::uint64_t, transport::lan::PairingAnswer>> answerKinds;
    // Asks the model as the real server does once a device's response checked out.
    void askToPair(std::uint64_t id, const protocol::PublicKey& key, const std::string& label,
                   core::PathType path = core::PathType::direct) {
        // Needs setPairingApprover() first. The answer may come later, for instance from a drained
        // task, and the callback holds a plain `this`, so the server must still exist then.
        approver.ask({id, key, label, path}, [this, id](transport::lan::PairingAnswer a) {
            // True for `allowed` alone; every other kind counts as false here and can be told
            // apart in `answerKinds`.
            answers.emplace_back(id, a == transport::lan::PairingAnswer::allowed);
            answerKinds.emplace_back(id, a);
        });
    }

    const std::string& fingerprint() const override { return fp; }
    void observeRelayStatus(std::function<void(RelayRegistrationStatus)> h) override {
        onRelayStatus = std::move(h);
    }
    void start(const std::string& name, std::vector<hostkit::DisplayDescriptor> d, OnSessionCount c,
               OnPairingComplete p) override {
        // Thrown before anything is stored, so after a failed start `started` is still false and
        // no callbacks are held.
        if (failStart) throw std::runtime_error("address in use");
        started = true;
        machineName = name;
        displays = std::move(d);
        onCount = std::move(c);
        onPairing = std::move(p);
    }
    void setPairingApprover(transport::lan::PairingApprover a) override { approver = std::move(a); }
    void armPairing() override { ++arms; }
    void disarmPairing() override { ++disarms; }
    // Keeps the whole sequence, so a test can check the order of changes as well as the last
    // value.
    void setAccepting(bool a) override { accepting.push_back(a); }
    void endSessionsOf(const std::string& f) override { endedFor.push_back(f); }
    // Leaves `started` and the stored callbacks alone; a stopped server has both flags set.
    void stop() override { stopped = true; }
};

class FakeServers : public ServerFactory {
  public:
    // How many of the next servers will fail to start. With 2, the first two made throw from
    // start() and the third starts; make() itself succeeds each time.
    int failuresLeft = 0;
    std::vector<std::shared_ptr<FakeServer>> made;
    bool shutDown = false;
    std::shared_ptr<ShellServer> make(const protocol::PrivateKey& key) override {
        auto s = std::make_shared<FakeServer>();
        // Derived from the public half of the given key, so the fingerprint changes exactly when
        // the model passes a different key.
        s->fp = nimbrel::protocol::makeFingerprint(platform::crypto::x25519::publicKey(key));
        if (failuresLeft > 0) {
            --failuresLeft;
            s->failStart = true;
        }
        // Servers set to fail are kept as well, so `made` counts attempts and last() may return
        // one that never started.
        made.push_back(s);
        return s;
    }
    void shutdown() override { shutDown = true; }
    std::shared_ptr<FakeServer> last() const { return made.empty() ? nullptr : made.back(); }
};

class FakeLoginAgent : public LoginAgent {
  public:
    bool installed = false;
    // While set, both install() and uninstall() throw this text and leave `installed` unchanged.
    std::optional<std::string> failWith;
    void install() override {
        if (failWith) throw std::runtime_error(*failWith);
        installed = true;
    }
    void uninstall() override {
        if (failWith) throw std::runtime_error(*failWith);
        installed = false;
    }
    bool isInstalled() override { return installed; }
};

class FakeBanner : public PairingBanner {
  public:
    std::vector<std::pair<std::string, std::string>> emitted;
    void emit(const std::string& phrase, const std::string& fp) override {
        emitted.emplace_back(phrase, fp);
    }
};

class FakeRelay : public RelaySettingsSource {
  public:
    std::string host;
    std::string relayHost() override { return host; }
};

// A poll that never ticks: tests call the model's poll steps themselves.
class IdlePollTimer : public PollTimer {
  public:
    // The handler is dropped, not stored, so nothing can fire it later.
    void start(core::Duration, std::function<void()>) override {}
    void stop() override {}
};

// The machine under the host model, every part a fake the test can reach: settings in a private
// folder, threads drained by hand, no poll. Fixtures derive from it and adjust what `services()`
// gives (a poll on a virtual clock, a real server factory, ...).
class HostStateFakes {
  public:
    // Members are initialised in the order declared: `folder` reads `dir`, and `settings` reads
    // `folder`, so these must keep their order.
    testsupport::TempDir dir{"nimbrel-hoststate"};
    std::filesystem::path folder = dir.path;
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    // Separate from `main`, so a test chooses how the two interleave. A background task that posts
    // its result to the main thread needs background->drain() and then main->drain().
    std::shared_ptr<ManualExecutor> background = std::make_shared<ManualExecutor>();
    std::shared_ptr<platform::UserDefaults> settings =
        std::make_shared<platform::UserDefaults>(folder / "defaults.json");
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>();
    std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>();
    std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
    std::shared_ptr<MemoryPairedDevices> devices = std::make_shared<MemoryPairedDevices>();
    std::shared_ptr<FakeServers> servers = std::make_shared<FakeServers>();
    std::shared_ptr<FakeLoginAgent> loginAgent = std::make_shared<FakeLoginAgent>();
    std::shared_ptr<FakeBanner> banner = std::make_shared<FakeBanner>();
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();

    // The model's services over the fakes above, on a machine named "studio".
    HostStateServices services() const {
        // Each call builds a new struct over the same fakes, so two models made from one fixture
        // share settings, keys and devices. The poll timer alone is new each time.
        HostStateServices s;
        s.mainThread = main;
        s.background = background;
        s.pollTimer = std::make_shared<IdlePollTimer>();
        s.settings = settings;
        s.permissions = permissions;
        s.screens = screens;
        s.identity = identity;
        s.keys = keys;
        s.pairedDevices = devices;
        s.servers = servers;
        s.loginAgent = loginAgent;
        s.banner = banner;
        s.relay = relay;
        s.machineName = [] { return std::string("studio"); };
        s.defaultFileTransferDestination = "/home/u/Downloads";
        return s;
    }
};

}  // namespace nimbrel::shelltest
