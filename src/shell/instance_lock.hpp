#pragma once
// One host per user, whatever the display: the tray on a desktop and a host started without one
// (over SSH, say) would serve the same key on other ports. A host holds an exclusive flock(2) on
// "nimbrel-host.lock" beside its key (in the product folder) and in the user's runtime folder for
// the life of the process, and writes into them which host it is and how to reach it. A later
// start finds a lock taken and reads who holds it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::shell {

inline constexpr const char* kInstanceLockName = "nimbrel-host.lock";

// The lock files of the user's host, in the order they are taken: the product folder's (shared
// by every start on the same home, whatever its runtime folder), then the runtime folder's (a
// home that cannot be written to still has that one). An empty folder is left out.
std::vector<std::filesystem::path> userInstanceLockFiles(
    const std::filesystem::path& productFolder, const std::filesystem::path& runtimeFolder);

// The host that holds the lock, as it described itself.
struct RunningHost {
    enum class Kind { tray, headless };
    long pid = 0;
    Kind kind = Kind::headless;
    std::string display;            // the tray's X display
    std::filesystem::path socket;   // where the tray takes requests of later starts
    std::uint16_t sessionPort = 0;  // where clients reach the host, once its server runs

    // "key=value" lines; decode accepts nothing else and no pid below 1.
    std::string encode() const;
    static std::optional<RunningHost> decode(std::string_view text);
    // For the user: "the tray on display :0 (process 1234)", "a headless host (process 1234,
    // session port 50000/udp)".
    std::string whatRuns() const;
};

class InstanceLock {
  public:
    // Takes every lock of `files` it can, in order: each opened for writing (created 0600, its
    // folder made 0700 when missing) or, where that fails (a read-only home), an existing one
    // opened for reading; flock needs no more. While another process holds one, tries again for
    // up to `waitMilliseconds` (a relaunched copy whose predecessor is about to end), then holds
    // nothing. A file that can be neither created nor opened is passed over; when none can, the
    // host runs unguarded and the log says so.
    explicit InstanceLock(const std::vector<std::filesystem::path>& files,
                          int waitMilliseconds = 0);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Another process holds one of the locks.
    bool heldElsewhere() const { return heldElsewhere_.has_value(); }
    // The lock file found taken.
    const std::filesystem::path& takenFile() const { return *heldElsewhere_; }
    // How many of the files this one holds.
    std::size_t held() const { return locks_.size(); }

    // Writes `host` into every lock held for writing, for later starts to read.
    void describe(const RunningHost& host);

    // What the holder of `files` wrote; waits up to `waitMilliseconds` for a holder that has
    // taken its lock but not yet written.
    static std::optional<RunningHost> holder(const std::vector<std::filesystem::path>& files,
                                             int waitMilliseconds);

  private:
    struct Held {
        int fd;
        bool writable;
    };
    std::vector<Held> locks_;
    std::optional<std::filesystem::path> heldElsewhere_;
};

// The requests a later start sends to the running tray over its socket, one line each, answered
// with kRequestAnswer.
inline constexpr std::string_view kShowSetupRequest = "show-setup\n";
inline constexpr std::string_view kShowPairingRequest = "show-pairing\n";
inline constexpr std::string_view kRequestAnswer = "ok\n";

// Sends `request` to the tray listening on `socket`; whether it answered within the wait (the
// tray may still be starting: the connection is tried again until then).
bool askRunningTray(const std::filesystem::path& socket, std::string_view request,
                    int waitMilliseconds);

// What a start that found the lock taken does, and its exit status: with `pairRequested` it asks
// a running tray to open its pairing window, started on a desktop it asks for the setup window;
// either way it says which host runs and how to reach it.
int answerSecondStart(const InstanceLock& lock, const std::vector<std::filesystem::path>& files,
                      bool pairRequested, bool onADesktop);

}  // namespace nimbrel::shell
