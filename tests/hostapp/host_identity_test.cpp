/*
 * Builds small app bundles in a temporary folder and checks how HostIdentity classes them,
 * explains their faults, finds a signed copy and relaunches from it. The fixture swaps the
 * process-wide hooks of hostIdentityEnvironment() for lambdas over its own members, so a test sets
 * runningExecutable or vars first and then calls current(), signedCopy() or
 * relaunchFromSignedCopy(). inspect() takes its paths directly and is given the bundles as they
 * lie on disk. The last tests run the real build script and count how often the running executable
 * is hashed.
 */
#include "hostapp/host_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "platform/crypto/crypto.hpp"
#include "support/temp_dir.hpp"

using namespace nimbrel::hostapp;
namespace fs = std::filesystem;
using Kind = HostIdentity::Kind;

namespace {

// The defaults describe a bundle that inspects as stableApp with no issue. A test changes only the
// field it is about, so a different result can be put down to that field.
struct BundleSpec {
    std::string identifier = kHostBundleIdentifier;
    std::optional<std::string> team = "TEAM123";
    bool screenUsage = true;
    bool accessibilityUsage = true;
    bool signatureRecord = true;
    // Rewrites the executable once its hash is recorded, so record and file disagree and the kind
    // drops to adHocApp.
    bool tamperAfterSigning = false;
    std::string executableBody = "#!/bin/sh\nexit 0\n";
};

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step reads or runs it. An existing file is truncated in place and keeps its permissions.
void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Assembles a bundle the way scripts/build-app.sh does.
fs::path makeBundle(const fs::path& at, const BundleSpec& shape = {}) {
    const fs::path exe = at / "Contents" / "MacOS" / kBundleExecutableName;
    writeFile(exe, shape.executableBody);
    // A new file has no execute bit, and the relaunch test really runs this script.
    fs::permissions(exe, fs::perms::owner_all);
    // Sets the mode outright, whatever the umask: a umask that leaves group write on would make
    // signedCopy() pass over the bundle, as SignedCopySearch shows.
    fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    // Both the info file and the signature record are written as JSON text.
    nlohmann::json info = {{"CFBundleIdentifier", shape.identifier},
                           {"CFBundleExecutable", kBundleExecutableName}};
    if (shape.screenUsage) info["NSScreenCaptureUsageDescription"] = "Share the screen";
    if (shape.accessibilityUsage) info["NSAccessibilityUsageDescription"] = "Drive input";
    writeFile(at / "Contents" / kInfoFileName, info.dump());
    if (shape.signatureRecord) {
        // Hashes the text from the spec, which is byte for byte what was written above because
        // writeFile opens in binary mode.
        auto digest = nimbrel::platform::crypto::sha256(
            nimbrel::platform::crypto::asBytes(shape.executableBody));
        nlohmann::json rec = {{"identifier", shape.identifier},
                              {"executableSHA256", nimbrel::core::toHex(digest)}};
        // With no team the key is left out altogether rather than written empty; such a bundle
        // counts as ad hoc.
        if (shape.team) rec["team"] = *shape.team;
        writeFile(at / "Contents" / kSignatureRecordName, rec.dump());
    }
    // Must stay after the record is written, or the hash would match the changed file.
    if (shape.tamperAfterSigning) writeFile(exe, shape.executableBody + "# changed\n");
    return at;
}

// The hooks capture this, so they must not outlive the fixture: SetUp saves the earlier
// environment before replacing anything, and TearDown puts it back while the members still exist.
class HostIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root / "home");
        saved = hostIdentityEnvironment();
        auto& env = hostIdentityEnvironment();
        // Looks only in vars, so the variables of the shell or service that runs the tests cannot
        // sway a result; a name not listed there reads as unset.
        env.getenv = [this](const char* n) -> std::optional<std::string> {
            auto it = vars.find(n);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        env.home = [this] { return root / "home"; };
        // Read at each call, so a test can point runningExecutable at another bundle after SetUp.
        env.executable = [this] { return runningExecutable; };
        // Only notes the request; really ending the process would take the test run with it.
        env.terminate = [this] { terminated = true; };
        runningExecutable = root / "bin" / "nimbrel-host";
        writeFile(runningExecutable, "#!/bin/sh\n");
    }
    void TearDown() override { hostIdentityEnvironment() = saved; }
    nimbrel::testsupport::TempDir tmp{"nimbrel-identity"};
    // Initialised from tmp, so it must be declared after it.
    fs::path root = tmp.path;
    fs::path runningExecutable;
    std::map<std::string, std::string> vars;
    std::atomic<bool> terminated{false};
    HostIdentityEnvironment saved;
};

fs::path exeOf(const fs::path& bundle) {
    return bundle / "Contents" / "MacOS" / kBundleExecutableName;
}

}  // namespace

TEST_F(HostIdentityTest, KindsAndExplanations) {
    struct Case {
        const char* name;
        const char* folder;
        BundleSpec shape;
        Kind kind;
        const char* issueStart;  // nullptr: no issue
    };
    // Kind and issue are separate answers: G.app stays stableApp and still has an issue, while
    // C.bundle is a bare executable for its extension alone, although its record is complete.
    const Case cases[] = {
        {"stable", "A.app", {}, Kind::stableApp, nullptr},
        {"capital extension", "B.APP", {}, Kind::stableApp, nullptr},
        {"other extension never an app",
         "C.bundle",
         {},
         Kind::bareExecutable,
         "This copy is running as a bare executable"},
        {"no team", "D.app", {.team = std::nullopt}, Kind::adHocApp, "This copy is ad-hoc signed."},
        {"executable changed after signing",
         "E.app",
         {.tamperAfterSigning = true},
         Kind::adHocApp,
         "This copy is ad-hoc signed."},
        {"no signature record",
         "F.app",
         {.signatureRecord = false},
         Kind::adHocApp,
         "This copy is ad-hoc signed."},
        {"missing accessibility usage",
         "G.app",
         {.accessibilityUsage = false},
         Kind::stableApp,
         "This app bundle is missing its screen capture or input usage description"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path b = makeBundle(root / c.folder, c.shape);
        HostIdentity id = HostIdentity::inspect(b, exeOf(b));
        EXPECT_EQ(id.kind, c.kind);
        // Holds for C.bundle too: the identifier is reported even when the kind is bareExecutable.
        EXPECT_EQ(id.bundleIdentifier, kHostBundleIdentifier);
        EXPECT_EQ(id.executablePath, exeOf(b).string());
        if (c.issueStart) {
            ASSERT_TRUE(id.issue().has_value());
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(id.issue()->rfind(c.issueStart, 0), 0u) << *id.issue();
            for (const char* foreign : {"macOS", "TCC", "System Settings", "signed .app"})
                EXPECT_EQ(id.issue()->find(foreign), std::string::npos) << *id.issue();
        } else {
            EXPECT_FALSE(id.issue().has_value()) << *id.issue();
        }
    }
    // The bundles made in the loop are still on disk. A bundle with a team is identified by
    // identifier and team, an ad-hoc one by a hash.
    fs::path stable = root / "A.app";
    HostIdentity id = HostIdentity::inspect(stable, exeOf(stable));
    EXPECT_EQ(id.teamIdentifier, "TEAM123");
    EXPECT_EQ(id.designatedRequirement,
              "identifier \"" + std::string(kHostBundleIdentifier) + "\" and team \"TEAM123\"");
    HostIdentity adhoc = HostIdentity::inspect(root / "D.app", exeOf(root / "D.app"));
    ASSERT_TRUE(adhoc.designatedRequirement.has_value());
    EXPECT_EQ(adhoc.designatedRequirement->rfind("cdhash H\"", 0), 0u);
}

TEST_F(HostIdentityTest, BareExecutableSummary) {
    HostIdentity id = HostIdentity::current();
    EXPECT_EQ(id.kind, Kind::bareExecutable);
    EXPECT_EQ(id.summary(), "bareExecutable, id=(no bundle id), team=no team, path=" +
                                runningExecutable.string());
    EXPECT_FALSE(id.hasScreenCaptureUsage);
    EXPECT_FALSE(id.hasAccessibilityUsage);
    // The raw names are case-sensitive: one capital letter too many gives no kind.
    EXPECT_EQ(hostIdentityKindFromRaw("adHocApp"), Kind::adHocApp);
    EXPECT_FALSE(hostIdentityKindFromRaw("AdHocApp").has_value());
}

TEST_F(HostIdentityTest, TerminalLaunchSigns) {
    fs::path b = makeBundle(root / "Run.app");
    runningExecutable = exeOf(b);
    struct Case {
        std::map<std::string, std::string> env;
        bool expected;
    };
    // A service name of "0" means a terminal even when the bundle identifier is the host's own.
    // Without a service name, a foreign bundle identifier means a terminal, while the host's own,
    // or no variable at all, does not.
    const Case cases[] = {
        {{}, false},
        {{{"XPC_SERVICE_NAME", "0"}, {"__CFBundleIdentifier", kHostBundleIdentifier}}, true},
        {{{"XPC_SERVICE_NAME", "application.x"}}, false},
        {{{"__CFBundleIdentifier", "com.other.terminal"}}, true},
        {{{"__CFBundleIdentifier", kHostBundleIdentifier}}, false},
    };
    for (const auto& c : cases) {
        vars = c.env;
        HostIdentity id = HostIdentity::current();
        EXPECT_EQ(id.kind, Kind::stableApp);
        EXPECT_EQ(id.launchedFromTerminal, c.expected);
        EXPECT_FALSE(id.issue().has_value()) << "a terminal launch never enters the explanation";
    }
}

TEST_F(HostIdentityTest, SignedCopySearch) {
    // The running copy is an ad-hoc bundle next to other candidates.
    fs::path apps = root / "work";
    fs::path running = makeBundle(apps / "NimbrelHost.app", {.team = std::nullopt});
    runningExecutable = exeOf(running);
    EXPECT_FALSE(HostIdentity::signedCopy(runningExecutable, kHostBundleIdentifier).has_value())
        << "the running bundle is never its own signed copy";

    // Beside the running bundle, a stable copy under the second name.
    fs::path stable = makeBundle(apps / "Quorrel Host.app");
    auto found = HostIdentity::signedCopy(runningExecutable, kHostBundleIdentifier);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, stable);

    // A different identifier is skipped when one is asked for.
    EXPECT_FALSE(HostIdentity::signedCopy(runningExecutable, "com.someone.else").has_value());
    // Without an identifier to ask for, the same copy is accepted.
    EXPECT_TRUE(HostIdentity::signedCopy(runningExecutable, std::nullopt).has_value());

    // A copy that others may have written is not trusted.
    fs::permissions(stable, fs::perms::group_write, fs::perm_options::add);
    EXPECT_FALSE(HostIdentity::signedCopy(runningExecutable, kHostBundleIdentifier).has_value());
    // Makes the copy beside the running bundle eligible again, so that the next check chooses
    // between two valid copies and really tests the order.
    fs::permissions(stable, fs::perms::group_write, fs::perm_options::remove);

    // ~/Applications comes before the folders around the executable.
    fs::path inHome = makeBundle(root / "home" / "Applications" / "Quorrel.app");
    EXPECT_EQ(HostIdentity::signedCopy(runningExecutable, kHostBundleIdentifier), inHome);
}

TEST_F(HostIdentityTest, RelaunchStartsTheSignedCopyThenEnds) {
    // The script writes a .tmp file and renames it to this name, so the loop that polls for the
    // marker cannot find it half written.
    fs::path marker = root / "started";
    BundleSpec shape;
    // The copy records whom it was told to wait for before taking the instance lock.
    shape.executableBody = "#!/bin/sh\nprintf '%s %s' \"$NIMBREL_RELAUNCHED_FROM\" \"$*\" > '" +
                           marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" +
                           marker.string() + "'\n";
    fs::path stable = makeBundle(root / "NimbrelHost.app", shape);
    runningExecutable = exeOf(stable);
    ASSERT_EQ(HostIdentity::current().kind, Kind::stableApp);
    ASSERT_TRUE(HostIdentity::relaunchFromSignedCopy(kHostBundleIdentifier, {"--pair"}));
    // Waits at most 200 times 20 ms, about 4 s, for both the marker and the request to end, which
    // may come in either order.
    for (int i = 0; i < 200 && !(terminated && fs::exists(marker)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(marker)) << "the copy ran";
    {
        std::ifstream in(marker);
        std::string from;
        std::getline(in, from);
        // The script prints the process id, a space and the joined arguments, so process 4242
        // would give "4242 --pair".
        EXPECT_EQ(from, std::to_string(::getpid()) + " --pair")
            << "the copy is told which process to outlast, and gets the arguments";
    }
    EXPECT_TRUE(terminated) << "this process was asked to end";

    // A bare executable with no signed copy anywhere: nothing to start.
    terminated = false;
    runningExecutable = root / "bin" / "nimbrel-host";
    fs::remove_all(stable);
    EXPECT_FALSE(HostIdentity::relaunchFromSignedCopy(kHostBundleIdentifier, {}));
}

TEST_F(HostIdentityTest, BuildAppScriptMakesAStableBundle) {
    const fs::path out = root / "out";
    fs::create_directories(out);
    const std::string cmd = std::string("NIMBREL_TEAM_ID=T1 '") + NIMBREL_SOURCE_DIR +
                            "/scripts/build-app.sh' '" + runningExecutable.string() + "' '" +
                            out.string() + "' >/dev/null";
    // SetUp wrote this file without an execute bit.
    fs::permissions(runningExecutable, fs::perms::owner_all);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const fs::path app = out / "NimbrelHost.app";
    HostIdentity id = HostIdentity::inspect(app, exeOf(app));
    EXPECT_EQ(id.kind, Kind::stableApp);
    EXPECT_EQ(id.bundleIdentifier, kHostBundleIdentifier);
    EXPECT_EQ(id.teamIdentifier, "T1");
    EXPECT_FALSE(id.issue().has_value());

    // Without a team the same bundle is only ad hoc.
    const std::string adhoc = std::string("NIMBREL_TEAM_ID= '") + NIMBREL_SOURCE_DIR +
                              "/scripts/build-app.sh' '" + runningExecutable.string() + "' '" +
                              out.string() + "' >/dev/null";
    // Runs into the same output folder, so the second bundle takes the place of the first; an
    // empty team id counts as none.
    ASSERT_EQ(std::system(adhoc.c_str()), 0);
    EXPECT_EQ(HostIdentity::inspect(app, exeOf(app)).kind, Kind::adHocApp);
}

TEST_F(HostIdentityTest, RunningExecutableIsHashedOncePerProcess) {
    fs::path b = makeBundle(root / "Once.app");
    runningExecutable = exeOf(b);
    // The counter covers the whole process and other tests may have moved it, so only differences
    // from here are compared.
    const auto before = runningExecutableDigests();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(HostIdentity::current().kind, Kind::stableApp);
    EXPECT_EQ(runningExecutableDigests() - before, 1u) << "session starts must not rehash";

    // Another file at that path (a bundle assembled afresh) is not taken for the old one.
    writeFile(exeOf(b), "#!/bin/sh\nexit 1 # a different build\n");
    // The file was overwritten in place, so its path is unchanged and a cache keyed on the path
    // alone would still say stableApp. The second digest no longer matches the signature record,
    // hence adHocApp.
    EXPECT_EQ(HostIdentity::current().kind, Kind::adHocApp);
    EXPECT_EQ(runningExecutableDigests() - before, 2u);
}
