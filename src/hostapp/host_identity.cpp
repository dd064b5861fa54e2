/*
 * Works out what kind of copy the host is running from and, if asked, starts a stably signed one
 * in its place. An inspection reads Info.json and the signature record under Contents/, hashes the
 * executable and compares the digest with the recorded one; the outcome is the kind that issue(),
 * signedCopy() and the relaunch decide by. Paths, variables and the way to end the process come
 * from one replaceable environment object, so the same code runs against made-up bundles. The
 * digest cache for the running executable is the other shared state, and it has its own lock.
 */
#include "hostapp/host_identity.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "platform/crypto/crypto.hpp"

// The relaunch copies this process's variables from here to build the environment of the new copy.
extern char** environ;

namespace nimbrel::hostapp {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A file that is missing, malformed or holds something other than an object gives nothing. With
// exceptions off, a parse error yields a discarded value, which is_object() rejects as well.
std::optional<json> readJsonObject(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    json j = json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

// A value of another type counts as absent: a record with "team": 5 has no team.
std::optional<std::string> stringMember(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// What a bundle folder offers: it "opens" when the folder exists.
struct BundleObject {
    fs::path url;
    // Empty when Info.json is missing or unreadable as an object; the bundle still opens, but has
    // no identifier or executable name.
    std::optional<json> info;
    std::optional<std::string> identifier() const {
        return info ? stringMember(*info, "CFBundleIdentifier") : std::nullopt;
    }
    // Builds the path from the name in Info.json without checking that the file exists. An empty
    // name is refused because it would give the MacOS folder itself.
    std::optional<fs::path> executable() const {
        if (!info) return std::nullopt;
        auto name = stringMember(*info, "CFBundleExecutable");
        if (!name || name->empty()) return std::nullopt;
        return url / "Contents" / "MacOS" / *name;
    }
};

// Only the folder decides whether a bundle opens, so callers must still check info before using
// it.
std::optional<BundleObject> openBundle(const fs::path& url) {
    std::error_code ec;
    if (!fs::is_directory(url, ec)) return std::nullopt;
    return BundleObject{url, readJsonObject(url / "Contents" / kInfoFileName)};
}

std::optional<std::string> fileSha256(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    platform::crypto::Sha256 h;
    std::vector<std::uint8_t> buf(1 << 16);
    // A short last read sets the stream's end and fail flags but still delivers its bytes, so they
    // are hashed before the loop tests the stream again. A file of 150000 bytes comes in as 65536,
    // 65536 and 18928.
    while (in) {
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n) h.update({buf.data(), n});
    }
    // A read error also ends the loop; without this check the digest of a partly read file would
    // pass for the real one.
    if (in.bad()) return std::nullopt;
    auto d = h.finalize();
    return core::toHex(d);
}

// Atomic because runningExecutableDigests() reads it without taking the cache's mutex.
std::atomic<std::uint64_t> hostIdentityRunningDigests{0};

// The running executable's digest, taken once per process: every session start asks for the
// launch identity, and hashing a large executable each time costs more than the session's own
// set-up. A running process's executable does not change (a replaced file starts a new process);
// the file's identity is part of the key all the same, so that a different file at the same path
// (test bundles made and remade) is hashed afresh.
std::optional<std::string> hostIdentityRunningSha256(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    using Key = std::tuple<std::string, dev_t, ino_t, off_t, std::int64_t, long>;
    // Size and modification time, down to the nanosecond, catch a file rewritten in place, which
    // keeps its device and inode.
    const Key key{
        p.string(),        st.st_dev, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec),
        st.st_mtim.tv_nsec};
    static std::mutex mutex;
    static std::map<Key, std::optional<std::string>> digests;
    // Held while hashing too, so sessions starting together wait for one digest instead of each
    // computing it.
    std::lock_guard lock(mutex);
    // A failed hash is stored as an empty value and returned from here as well; it is not tried
    // again while the key stays the same and cached.
    if (auto it = digests.find(key); it != digests.end()) return it->second;
    ++hostIdentityRunningDigests;
    auto digest = fileSha256(p);
    if (digests.size() >= 16) digests.clear();  // bounded: only test seams ever add a second
    digests.emplace(key, digest);
    return digest;
}

// The case of the extension does not matter, so "X.APP" counts. A path ending in a slash has no
// filename and therefore no extension, so callers pass the folder without one.
bool lowerExtensionIsApp(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".app";
}

// Works on the text of the path and does not resolve symlinks: "/a/b/../c/" becomes "/a/c". If the
// absolute path cannot be formed, the path is normalized as given.
fs::path standardized(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path n = abs.lexically_normal();
    // "/a/b/" and "/a/b" name the same folder.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

// Only a copy that someone else cannot have planted or modified is worth launching.
bool trustworthyOwnership(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    // Both owners are accepted because system-wide installs belong to root and private ones to the
    // user. The mode test then refuses anything writable by group or others: 0755 passes, 0775
    // does not.
    if (st.st_uid != ::getuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The service name "0" settles it at once. Otherwise the launcher's bundle identifier is compared
// with this bundle's own, and a difference means another application, such as a terminal, started
// the process. If either identifier is missing the answer is false.
bool terminalLaunch() {
    auto& env = hostIdentityEnvironment();
    auto xpc = env.getenv("XPC_SERVICE_NAME");
    if (xpc && *xpc == "0") return true;
    auto mainId = mainBundle().bundleIdentifier;
    auto cf = env.getenv("__CFBundleIdentifier");
    if (mainId && cf) return *cf != *mainId;
    return false;
}

// Falls back to the standard executable name when Info.json is missing or names none. The result
// may not exist; signedCopy() drops such a candidate when its ownership check cannot stat the
// file.
fs::path executableOfCandidate(const fs::path& candidate) {
    if (auto b = openBundle(candidate)) {
        if (auto e = b->executable()) return *e;
    }
    return candidate / "Contents" / "MacOS" / kBundleExecutableName;
}

}  // namespace

std::string_view rawValue(HostIdentity::Kind k) {
    switch (k) {
        case HostIdentity::Kind::stableApp:
            return "stableApp";
        case HostIdentity::Kind::adHocApp:
            return "adHocApp";
        case HostIdentity::Kind::bareExecutable:
            return "bareExecutable";
    }
    // Reached only by a value outside the enumeration. Leaving out a default case lets the
    // compiler warn when a new kind has no name here.
    return {};
}

std::optional<HostIdentity::Kind> hostIdentityKindFromRaw(std::string_view raw) {
    // Compares against rawValue(), so the spellings live in one place, but a new kind must also be
    // added to this list to be parsed. The match is exact, including case.
    for (auto k : {HostIdentity::Kind::stableApp, HostIdentity::Kind::adHocApp,
                   HostIdentity::Kind::bareExecutable})
        if (rawValue(k) == raw) return k;
    return std::nullopt;
}

HostIdentityEnvironment& hostIdentityEnvironment() {
    // One object for the whole process, handed out by reference so that its members can be
    // replaced. It has no lock, so replace them before other threads read it.
    static HostIdentityEnvironment env{
        [] {
            std::error_code ec;
            // An unreadable link gives an empty path rather than an exception.
            fs::path p = fs::read_symlink("/proc/self/exe", ec);
            return ec ? fs::path() : p;
        },
        [](const char* name) -> std::optional<std::string> {
            // An unset variable gives nothing, while one set to empty text gives an empty string;
            // terminalLaunch() depends on telling absence apart.
            const char* v = std::getenv(name);
            if (!v) return std::nullopt;
            return std::string(v);
        },
        []() -> fs::path {
            const char* h = std::getenv("HOME");
            return h ? fs::path(h) : fs::path();
        },
        [] { ::kill(::getpid(), SIGTERM); },
    };
    return env;
}

MainBundle mainBundle() {
    MainBundle m;
    m.executableURL = hostIdentityEnvironment().executable();
    // <X>.app/Contents/MacOS/<exe> runs from the bundle <X>.app; anything else from its folder.
    fs::path macos = m.executableURL.parent_path();
    // For /opt/X.app/Contents/MacOS/NimbrelHost, macos is /opt/X.app/Contents/MacOS, contents is
    // /opt/X.app/Contents and the bundle becomes /opt/X.app. All three folder names must fit;
    // otherwise the executable's own folder is used.
    fs::path contents = macos.parent_path();
    if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
        lowerExtensionIsApp(contents.parent_path())) {
        m.bundleURL = contents.parent_path();
    } else {
        m.bundleURL = macos;
    }
    if (auto b = openBundle(m.bundleURL)) m.bundleIdentifier = b->identifier();
    return m;
}

// Hashes the file on each call, which suits copies other than the running one; current() takes the
// cached route.
HostIdentity HostIdentity::inspect(const fs::path& bundleURL, const fs::path& executableURL) {
    return inspectCopy(bundleURL, executableURL, false);
}

HostIdentity HostIdentity::inspectCopy(const fs::path& bundleURL, const fs::path& executableURL,
                                       bool running) {
    HostIdentity id;
    const auto bundle = openBundle(bundleURL);
    // Both the folder and its extension are needed: an ordinary folder holding an executable is
    // not an app, and the executable itself is then the code to examine.
    const bool isApp = bundle.has_value() && lowerExtensionIsApp(bundleURL);
    const fs::path codeURL = isApp ? bundleURL : executableURL;

    std::optional<std::string> signatureId;
    std::error_code ec;
    if (!fs::exists(codeURL, ec)) {
        // No code object: an unsigned copy.
        id.kind = isApp ? Kind::adHocApp : Kind::bareExecutable;
    } else {
        // The code's main executable: the bundle's, or the file itself.
        fs::path mainExecutable = executableURL;
        if (isApp) {
            mainExecutable = bundle->executable().value_or(bundleURL / "Contents" / "MacOS" /
                                                           kBundleExecutableName);
        }
        std::optional<std::string> hash;
        // The hash stays empty for anything but a regular file, and without a hash no record can
        // match, so the copy cannot be stable.
        if (fs::is_regular_file(mainExecutable, ec))
            hash = running ? hostIdentityRunningSha256(mainExecutable) : fileSha256(mainExecutable);
        bool adHoc = true;
        std::optional<json> record;
        if (isApp) record = readJsonObject(bundleURL / "Contents" / kSignatureRecordName);
        if (record) {
            // Identifier and team are copied before the record is checked, so a filled team does
            // not prove a stable signature; only the kind does.
            signatureId = stringMember(*record, "identifier");
            id.teamIdentifier = stringMember(*record, "team");
            // The digests are compared as text, so the record must use the same letter case as
            // core::toHex.
            auto recordedHash = stringMember(*record, "executableSHA256");
            // A record counts only while it still describes the executable on disk and names
            // a team; anything else is the equivalent of an ad-hoc signature.
            adHoc = !(hash && recordedHash && *recordedHash == *hash && id.teamIdentifier &&
                      !id.teamIdentifier->empty());
        }
        if (!adHoc) {
            // The team is known to be present here, because adHoc is false only with a non-empty
            // one. This form survives a rebuild under the same identifier and team, whereas the
            // digest form below changes with the executable's content.
            id.designatedRequirement = "identifier \"" + signatureId.value_or("") +
                                       "\" and team \"" + *id.teamIdentifier + "\"";
        } else if (hash) {
            id.designatedRequirement = "cdhash H\"" + *hash + "\"";
        }
        id.kind = !isApp ? Kind::bareExecutable : adHoc ? Kind::adHocApp : Kind::stableApp;
    }

    auto bundleId = bundle ? bundle->identifier() : std::nullopt;
    // Info.json takes precedence, and the signature record's identifier fills in when it has none.
    id.bundleIdentifier = bundleId ? bundleId : signatureId;
    id.executablePath = executableURL.string();
    if (bundle && bundle->info) {
        // Only the presence of the key counts; its text is not looked at.
        id.hasScreenCaptureUsage = bundle->info->contains("NSScreenCaptureUsageDescription");
        id.hasAccessibilityUsage = bundle->info->contains("NSAccessibilityUsageDescription");
    }
    // Describes how the running process was started, even when the inspected copy is a different
    // one.
    id.launchedFromTerminal = terminalLaunch();
    return id;
}

HostIdentity HostIdentity::current() {
    MainBundle m = mainBundle();
    return inspectCopy(m.bundleURL, m.executableURL, true);
}

std::uint64_t runningExecutableDigests() {
    return hostIdentityRunningDigests.load();
}

std::string HostIdentity::summary() const {
    // An unsigned bundle reads, for example, "adHocApp, id=com.nimbrel.host, team=no team, path="
    // followed by the executable's path.
    return std::string(rawValue(kind)) + ", id=" + bundleIdentifier.value_or("(no bundle id)") +
           ", team=" + teamIdentifier.value_or("no team") + ", path=" + executablePath;
}

std::optional<std::string> HostIdentity::issue() const {
    switch (kind) {
        case Kind::bareExecutable:
            return "This copy is running as a bare executable (for example via "
                   "`build/src/app/nimbrel-host`), not as the NimbrelHost.app bundle. It lacks "
                   "the bundle's stable identity, so the host will not capture the screen for "
                   "its clients. Run NimbrelHost.app instead (scripts/run-host.sh).";
        case Kind::adHocApp:
            return "This copy is ad-hoc signed. It lacks the bundle's stable identity, so the host "
                   "will not capture the screen for its clients.";
        case Kind::stableApp:
            // A stable signature is not enough: one missing usage description already makes the
            // identity incomplete.
            if (!hasScreenCaptureUsage || !hasAccessibilityUsage)
                return "This app bundle is missing its screen capture or input usage "
                       "description (NSScreenCaptureUsageDescription, "
                       "NSAccessibilityUsageDescription in Contents/Info.json), so its identity "
                       "is incomplete. Rebuild with scripts/build-app.sh.";
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<fs::path> HostIdentity::signedCopy(
    const fs::path& near, const std::optional<std::string>& bundleIdentifier) {
    static constexpr const char* kNames[] = {"NimbrelHost.app", "Quorrel Host.app", "Quorrel.app"};
    // The order is the preference, since the first candidate to pass all checks is returned: the
    // system folder, the user's folder, then the folders from the executable upwards.
    std::vector<fs::path> candidates;
    const fs::path home = hostIdentityEnvironment().home();
    for (const fs::path& base : {fs::path("/Applications"), home / "Applications"})
        for (const char* n : kNames) candidates.push_back(base / n);
    fs::path folder = near.parent_path();
    // Climbs at most eight folders. From /w/build/src/app/host it tries /w/build/src/app,
    // /w/build/src, /w/build, /w and /, then stops because the root is its own parent. A relative
    // path ends when its parent is empty.
    for (int i = 0; i < 8 && !folder.empty(); ++i) {
        for (const char* n : kNames) candidates.push_back(folder / n);
        fs::path parent = folder.parent_path();
        if (parent == folder) break;
        folder = parent;
    }

    const MainBundle running = mainBundle();
    const HostIdentity self = inspect(running.bundleURL, near);
    const fs::path runningBundle = standardized(running.bundleURL);

    for (const fs::path& c : candidates) {
        std::error_code ec;
        if (!fs::exists(c, ec)) continue;
        // Normalizing both sides keeps the running bundle from being offered as its own
        // replacement under another spelling.
        if (standardized(c) == runningBundle) continue;
        const fs::path exe = executableOfCandidate(c);
        // Done before inspect(), so a candidate that fails is neither parsed nor hashed.
        if (!trustworthyOwnership(c) || !trustworthyOwnership(exe)) continue;
        const HostIdentity d = inspect(c, exe);
        if (d.kind != Kind::stableApp) continue;
        // Without a requested identifier any stable copy will do; with one, a copy that has no
        // identifier never matches.
        if (bundleIdentifier && d.bundleIdentifier != bundleIdentifier) continue;
        if (self.kind == Kind::stableApp && d.executablePath == self.executablePath) continue;
        return c;
    }
    return std::nullopt;
}

bool HostIdentity::relaunchFromSignedCopy(const std::optional<std::string>& bundleIdentifier,
                                          const std::vector<std::string>& arguments) {
    const MainBundle running = mainBundle();
    fs::path target;
    // A copy that is already stable starts itself again; only other kinds go looking for a signed
    // one.
    if (current().kind == Kind::stableApp) {
        target = running.bundleURL;
    } else {
        auto copy = signedCopy(running.executableURL, bundleIdentifier);
        if (!copy) return false;
        target = *copy;
    }
    const std::string exe = executableOfCandidate(target).string();
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session, so the copy outlives this process and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> argText{exe};
    argText.insert(argText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer to text owned by argText, so they are taken once it is complete: adding
    // to it later could move the strings and leave them dangling. The same holds for envText and
    // envp below.
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The copy must not give up because this process still holds the instance lock for a moment:
    // it learns whom to wait for.
    const std::string prefix = std::string(kRelaunchedFromVariable) + "=";
    std::vector<std::string> envText;
    // An inherited value is dropped first. A copy that was itself relaunched would otherwise pass
    // on two entries, and the new one might read the id of a process long gone.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envText.emplace_back(*e);
    envText.push_back(prefix + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // The error comes back as the return value, not in errno, which is why strerror gets rc. The
    // path is used as it stands, with no search through PATH.
    const int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        core::log::error("[QuorrelHost] failed to launch signed copy at " + target.string() + ": " +
                         std::strerror(rc));
        // A copy was found, so the answer is not false; this process keeps running because the
        // thread below was never started.
        return true;
    }
    // The delay lets the caller return and finish its work before the process is asked to end. The
    // thread captures nothing, so it can outlive this call; under runHeadlessHost() the default
    // SIGTERM leads to the orderly shutdown there.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (auto& t = hostIdentityEnvironment().terminate) t();
    }).detach();
    return true;
}

}  // namespace nimbrel::hostapp
