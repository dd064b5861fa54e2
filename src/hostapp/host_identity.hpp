#pragma once
// Diagnoses how the running copy of the host is packaged and signed, and whether it can keep a
// screen-capture grant. Linux has no code signing; a bundle assembled by scripts/build-app.sh
// carries a signature record (identifier, team, SHA-256 of the executable) that stands in for it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace nimbrel::hostapp {

// The bundle identifier of the application (a build setting).
inline constexpr const char* kHostBundleIdentifier = "com.nimbrel.host";
// Set for a copy started by a relaunch: the process id of the copy that started it, which still
// holds the single-instance lock until it has ended.
inline constexpr const char* kRelaunchedFromVariable = "NIMBREL_RELAUNCHED_FROM";
inline constexpr const char* kBundleExecutableName = "NimbrelHost";
inline constexpr const char* kSignatureRecordName = "CodeSignature.json";  // under Contents/
inline constexpr const char* kInfoFileName = "Info.json";                  // under Contents/

struct HostIdentity {
    enum class Kind { stableApp, adHocApp, bareExecutable };

    Kind kind = Kind::bareExecutable;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> designatedRequirement;
    std::string executablePath;
    bool hasScreenCaptureUsage = false;
    bool hasAccessibilityUsage = false;
    bool launchedFromTerminal = false;

    bool operator==(const HostIdentity&) const = default;

    std::string summary() const;
    std::optional<std::string> issue() const;

    // The running process: executable from /proc/self/exe, its bundle when it lies in
    // <name>.app/Contents/MacOS/.
    static HostIdentity current();
    static HostIdentity inspect(const std::filesystem::path& bundleURL,
                                const std::filesystem::path& executableURL);
    static std::optional<std::filesystem::path> signedCopy(
        const std::filesystem::path& near, const std::optional<std::string>& bundleIdentifier);
    // Starts a stably signed copy in a new session with `arguments` (telling it this process's
    // id, see kRelaunchedFromVariable) and asks this process to end 0.5 s after the start
    // succeeded; false when there is no copy to start.
    static bool relaunchFromSignedCopy(const std::optional<std::string>& bundleIdentifier,
                                       const std::vector<std::string>& arguments);

  private:
    // `running`: the copy is the running process's, whose executable digest is taken once.
    static HostIdentity inspectCopy(const std::filesystem::path& bundleURL,
                                    const std::filesystem::path& executableURL, bool running);
};

// How many times the running executable has been hashed in this process (for tests).
std::uint64_t runningExecutableDigests();

std::string_view rawValue(HostIdentity::Kind k);
std::optional<HostIdentity::Kind> hostIdentityKindFromRaw(std::string_view raw);

// The running process's main bundle, as the identity checks see it.
struct MainBundle {
    std::filesystem::path bundleURL;      // the .app folder, or the executable's folder
    std::filesystem::path executableURL;  // the running executable
    std::optional<std::string> bundleIdentifier;
};
MainBundle mainBundle();

// Test seams: where the running executable is, the environment and the home folder, and how the
// process is asked to end after a relaunch (default: SIGTERM to itself).
struct HostIdentityEnvironment {
    std::function<std::filesystem::path()> executable;
    std::function<std::optional<std::string>(const char*)> getenv;
    std::function<std::filesystem::path()> home;
    std::function<void()> terminate;
};
HostIdentityEnvironment& hostIdentityEnvironment();

}  // namespace nimbrel::hostapp
