// The pieces around the model that touch the machine: the pairing link, the autostart entry (run
// through the real desktop tools), the headless banner and its log file, the machine name and the
// download folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/settings/paths.hpp"
#include "shell/headless_banner.hpp"
#include "shell/headless_host.hpp"
#include "shell/login_agent_installer.hpp"
#include "shell/pairing_link.hpp"
#include "shell/shell_runtime.hpp"
#include "support/temp_dir.hpp"

using namespace nimbrel;
using namespace nimbrel::shell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened reads as an empty string, so a comparison with ""
// alone does not tell it from an empty file.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat reports on a link itself and not on its target, so a link standing where a file is
// expected shows its own mode. A path that cannot be examined gives 0, which no expected mode here
// equals.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    // The name is kept as a pointer, so it must outlive the object; the string literals passed
    // below do. The environment belongs to the whole process, so the change is seen by all code
    // that runs until the destructor.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* v = std::getenv(name)) old_ = v;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed again instead of being left empty, since
        // code may treat the two differently.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs the command through the shell and returns its exit status, or -1 when it could not be
// started or did not exit normally, for instance when a signal ended it. popen passes on standard
// output alone, so standard error is joined to it. The pipe is read to its end before pclose, so a
// command with much output does not block on a full pipe.
int run(const std::string& command, std::string* output = nullptr) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Inside single quotes the shell treats no character as special except the closing quote. An
// embedded quote therefore ends the quoted string, adds an escaped quote and opens a new one: a'b
// becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q.push_back(c);
    }
    return q + "'";
}

TEST(PairingLink, QueryItemsInOrderAndEncodedAsQueryItems) {
    const std::string fp(64, 'e');
    struct Case {
        std::string phrase;
        std::string relay;
        std::string expected;
    };
    // An empty relay leaves the relay item out altogether. Text outside ASCII is escaped byte by
    // byte from its UTF-8 form, with capital hex digits, so the two bytes of the accented letter
    // become %C3%A9.
    const Case cases[] = {
        {"apple banana cherry delta echo fox", "",
         "nimbrel://pair?v=1&pub=" + fp + "&phrase=apple%20banana%20cherry%20delta%20echo%20fox"},
        {"one two", "relay.example.net",
         "nimbrel://pair?v=1&pub=" + fp + "&phrase=one%20two&relay=relay.example.net"},
        // Characters that would split or change the query are escaped, never "+" for a blank.
        {"a+b&c=d", "", "nimbrel://pair?v=1&pub=" + fp + "&phrase=a%2Bb%26c%3Dd"},
        {"caf\xc3\xa9", "", "nimbrel://pair?v=1&pub=" + fp + "&phrase=caf%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(pairingURL(fp, c.phrase, c.relay), c.expected);
}

// Gives the installer an autostart folder and a link folder inside the temporary directory, so the
// tests do not write into the real session's autostart folder, and supplies the identity directly
// instead of having it worked out from the test binary.
class AutostartEntry : public ::testing::Test {
  protected:
    LaunchAgentInstaller installerFor(const fs::path& executable,
                                      hostapp::HostIdentity::Kind kind) {
        LaunchAgentInstaller::Options o;
        o.autostartFolder = folder / "config" / "autostart";
        o.linkFolder = folder / "data" / "nimbrel";
        // Path and kind are captured by value because the installer is returned and used after the
        // arguments of this call are gone.
        o.identity = [executable, kind] {
            hostapp::HostIdentity id;
            id.kind = kind;
            id.executablePath = executable.string();
            return id;
        };
        return LaunchAgentInstaller(o);
    }
    // Must stay declared before folder, which is initialised from its path; members are
    // initialised in the order of their declaration.
    nimbrel::testsupport::TempDir tmp{"nimbrel-shell"};
    fs::path folder = tmp.path;
};

TEST_F(AutostartEntry, AnAwkwardPathValidatesAndIsRunByTheDesktopTools) {
    // The names hold characters that mean something to a desktop entry or a shell: % starts a
    // field code, $ and the backtick start an expansion, and quotes and backslashes take part in
    // the quoting itself.
    const std::string names[] = {
        "plain",
        "with blanks and %u 100% $HOME",
        "quotes \" ' `tick` back\\slash",
        "non-ASCII \xc3\xa9t\xc3\xa9 \xe2\x98\x83",
    };
    int n = 0;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const fs::path dir = folder / name;
        fs::create_directories(dir);
        // Each name gets its own marker, so the output of an earlier round cannot pass for this
        // one.
        const fs::path marker = folder / ("marker-" + std::to_string(n++));
        const fs::path script = dir / ("host " + name);
        {
            std::ofstream out(script);
            // The script records its own resolved path. If the entry starts it through a link,
            // realpath still yields the script's place, which is what the comparison further down
            // expects.
            out << "#!/bin/sh\nrealpath \"$0\" > " << shellQuote(marker.string()) << "\n";
        }
        fs::permissions(script, fs::perms::owner_all);
        auto installer = installerFor(script, hostapp::HostIdentity::Kind::stableApp);
        installer.install();
        ASSERT_TRUE(installer.isInstalled());
        const fs::path entry = installer.entryPath();
        EXPECT_EQ(entry.filename(), "com.nimbrel.host.desktop");
        EXPECT_EQ(modeOf(entry), 0644u);

        std::string out;
        EXPECT_EQ(run("desktop-file-validate " + shellQuote(entry.string()), &out), 0) << out;
        // The output must be empty as well, because the validator can print warnings or hints and
        // still exit with 0.
        EXPECT_EQ(out, "") << readAll(entry);

        // dex's autostart runs what the autostart folder holds (and nothing from the system's).
        fs::create_directories(folder / "nodirs");
        const std::string env = "XDG_CONFIG_HOME=" + shellQuote((folder / "config").string()) +
                                " XDG_CONFIG_DIRS=" + shellQuote((folder / "nodirs").string());
        EXPECT_EQ(run("env " + env + " dex -a", &out), 0) << out;
        bool ran = false;
        // The entry may still be running when dex returns, so the marker is polled for about two
        // seconds (200 times 10 ms). It must also have content: the shell creates the file for the
        // redirection before realpath writes to it.
        for (int i = 0; i < 200 && !ran; ++i) {
            ran = fs::exists(marker) && !readAll(marker).empty();
            if (!ran) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(ran) << "dex did not run the entry:\n" << readAll(entry) << out;
        EXPECT_EQ(readAll(marker), script.string() + "\n") << "the entry runs this very program";
        installer.uninstall();
        EXPECT_FALSE(fs::exists(entry));
        // symlink_status looks at the link itself. A plain exists() follows links and would report
        // a left-over dangling link as gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(installer.linkPath())));
    }
}

TEST_F(AutostartEntry, AnUnstableIdentityIsRefusedAndNothingWritten) {
    for (auto kind :
         {hostapp::HostIdentity::Kind::adHocApp, hostapp::HostIdentity::Kind::bareExecutable}) {
        // The path names an ordinary system program, so the refusal has to come from the
        // identity's kind.
        auto installer = installerFor("/usr/bin/true", kind);
        try {
            installer.install();
            FAIL() << "installed";
        } catch (const LaunchAgentError& e) {
            EXPECT_EQ(e.kind, LaunchAgentError::Case::unstableIdentity);
            // rfind with start position 0 can match only at the beginning, so this checks the
            // prefix.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot install at login: ", 0), 0u);
            EXPECT_EQ(std::string(e.what()).find("macOS"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(installer.entryPath()));
        EXPECT_FALSE(installer.isInstalled());
    }
}

TEST_F(AutostartEntry, InstallTwiceRewritesAndUninstallWithoutEntryIsQuiet) {
    auto installer = installerFor("/opt/a b/NimbrelHost", hostapp::HostIdentity::Kind::stableApp);
    // Uninstalling before anything was installed must not throw.
    EXPECT_NO_THROW(installer.uninstall());
    installer.install();
    installer.install();
    EXPECT_NE(readAll(installer.entryPath()).find("Exec=\"/opt/a b/NimbrelHost\"\n"),
              std::string::npos);
    // The session's autostart list shows the application's display name.
    EXPECT_NE(readAll(installer.entryPath()).find("\nName=Quorrel Host\n"), std::string::npos);
    installer.uninstall();
    EXPECT_FALSE(installer.isInstalled());
}

// Two layers of escaping add up here: the quoting of an Exec argument and the escaping of string
// values in a desktop entry. A quote is first written as \" and its backslash is then doubled,
// giving \\". A single backslash becomes two and then four. A percent sign is doubled so that it
// does not start a field code.
TEST(DesktopExec, QuotingTable) {
    EXPECT_EQ(desktopExecArgument("/usr/bin/x"), "\"/usr/bin/x\"");
    EXPECT_EQ(desktopExecArgument("a%b"), "\"a%%b\"");
    EXPECT_EQ(desktopExecArgument("a\"b"), "\"a\\\\\"b\"");
    EXPECT_EQ(desktopExecArgument("$`"), "\"\\\\$\\\\`\"");
    EXPECT_EQ(desktopExecArgument("a\\b"), "\"a\\\\\\\\b\"");
}

// Each test calls make() once and before printed(), since make() opens the temporary stream that
// the banner writes to. The fixture owns that stream and closes it in TearDown.
class Banner : public ::testing::Test {
  protected:
    void TearDown() override {
        if (out) std::fclose(out);
    }
    HeadlessPairingBanner make(bool terminal) {
        HeadlessPairingBanner::Options o;
        o.logFile = folder / "state" / "nimbrel" / "nimbrel-pair.log";
        out = std::tmpfile();
        o.out = out;
        o.outIsTerminal = terminal;
        // A fixed clock makes the log line predictable: 1765970000 seconds are 20439 days and
        // 40400 seconds after the epoch, which is 2025-12-17 11:13:20 UTC, the stamp expected
        // below.
        o.now = [] {
            return std::chrono::system_clock::time_point{} + std::chrono::seconds(1765970000);
        };
        return HeadlessPairingBanner(o);
    }
    // Returns everything written so far, not just what is new. The flush and rewind are needed
    // when a stream changes from writing to reading. Reading on to the end of the file lets a
    // later emit() write again without repositioning.
    std::string printed() {
        std::fflush(out);
        std::rewind(out);
        std::string s;
        char buf[512];
        while (std::fgets(buf, sizeof buf, out)) s += buf;
        return s;
    }
    fs::path log() const { return folder / "state" / "nimbrel" / "nimbrel-pair.log"; }
    nimbrel::testsupport::TempDir tmp{"nimbrel-shell"};
    fs::path folder = tmp.path;
    std::FILE* out = nullptr;
};

TEST_F(Banner, OnATerminalPrintsTheBannerAndLogsOnceIntoAPrivateFile) {
    auto banner = make(true);
    const std::string fp(64, 'f');
    banner.emit("alpha bravo charlie delta echo foxtrot", fp);
    // The repeated pair must add neither a second banner nor a second log line; the exact
    // comparisons below would show either.
    banner.emit("alpha bravo charlie delta echo foxtrot", fp);
    std::string rule;
    for (int i = 0; i < 45; ++i) rule += "\u2500";
    EXPECT_EQ(printed(), rule +
                             "\nNimbrel pairing phrase : alpha bravo charlie delta echo foxtrot\n" +
                             "Host fingerprint       : " + fp + "\n" + rule + "\n");
    EXPECT_EQ(readAll(log()),
              "[2025-12-17 11:13:20 +0000] phrase=alpha bravo charlie delta echo foxtrot fp=" + fp +
                  "\n");
    EXPECT_EQ(modeOf(log()), 0600u);
    EXPECT_EQ(modeOf(log().parent_path()), 0700u);
    // A new phrase with the same fingerprint counts as news and is logged, which makes two lines
    // in all.
    banner.emit("another phrase", fp);
    const std::string lines = readAll(log());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
}

// A host that prints its own start-up summary keeps the log and prints the phrase once, in the
// summary, framed as the banner frames it.
TEST_F(Banner, ASummarisingHostShowsThePhraseAndFingerprintOnceInOneBanner) {
    auto banner = make(true);
    const std::string fp(64, 'c');
    const std::string phrase = "alpha bravo charlie delta echo foxtrot";
    // record() comes first, so the emit() after it finds the pair already handled and prints
    // nothing, even though the output counts as a terminal.
    banner.record(phrase, fp);
    banner.emit(phrase, fp);  // a server made again with the same key
    EXPECT_EQ(printed(), "") << "the summary shows them";
    EXPECT_NE(readAll(log()).find("phrase=" + phrase), std::string::npos);

    const std::string summary = nimbrel::shell::headlessSummary(
        "studio", phrase, fp, 41000, 41001, "closed (start with --pair to pair a device)");
    // Counts occurrences, moving on one character after each match. Searching for the bare phrase
    // and fingerprint as well as for their full lines shows that neither turns up a second time
    // elsewhere in the summary.
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = summary.find(what); at != std::string::npos; at = summary.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(phrase), 1u);
    EXPECT_EQ(count(fp), 1u);
    EXPECT_EQ(count("Nimbrel pairing phrase : " + phrase + "\n"), 1u);
    EXPECT_EQ(count("Host fingerprint       : " + fp + "\n"), 1u);
    EXPECT_EQ(summary.rfind("Quorrel Host \"studio\" is running.\n", 0), 0u);
    EXPECT_EQ(count("  session port:   41000/udp\n"), 1u);
    EXPECT_EQ(count("  pairing port:   41001/tcp\n"), 1u);
    // The closing sentence is 21 characters long, so this also checks that no line break follows
    // it.
    EXPECT_EQ(summary.substr(summary.size() - 21), "Press Ctrl-C to stop.");
}

// Output that is not a terminal may end up in a file or a journal, so it names the log and the
// fingerprint, while the phrase goes into the log alone.
TEST_F(Banner, WithoutATerminalThePhraseStaysOutOfStandardOutput) {
    auto banner = make(false);
    banner.emit("secret words here", std::string(64, 'a'));
    const auto text = printed();
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find(log().string()), std::string::npos);
    EXPECT_NE(text.find(std::string(64, 'a')), std::string::npos);
    EXPECT_NE(readAll(log()).find("phrase=secret words here"), std::string::npos);
}

TEST_F(Banner, TheLogIsNeverWrittenThroughALinkOrIntoAForeignFile) {
    fs::create_directories(log().parent_path());
    const fs::path target = folder / "elsewhere";
    { std::ofstream(target) << "untouched"; }
    fs::create_symlink(target, log());
    // The refusal is reported by the return value, and the target's unchanged content shows that
    // nothing was written before the link was noticed.
    EXPECT_FALSE(HeadlessPairingBanner::appendLogLine(log(), "x\n"));
    EXPECT_EQ(readAll(target), "untouched");

    fs::remove(log());
    fs::create_directory(log());
    EXPECT_FALSE(HeadlessPairingBanner::appendLogLine(log(), "x\n")) << "a folder is not a log";
    fs::remove(log());

    // An existing file that others could read is narrowed to its owner.
    { std::ofstream(log()) << "old\n"; }
    // Both modes are widened on purpose: the append must bring the file back from 0644 to 0600 and
    // its folder from 0755 to 0700, and keep the old line.
    fs::permissions(log(), fs::perms(0644));
    fs::permissions(log().parent_path(), fs::perms(0755));
    EXPECT_TRUE(HeadlessPairingBanner::appendLogLine(log(), "new\n"));
    EXPECT_EQ(readAll(log()), "old\nnew\n");
    EXPECT_EQ(modeOf(log()), 0600u);
    EXPECT_EQ(modeOf(log().parent_path()), 0700u);
}

TEST(MachineName, PrettyHostnameElseTheHostName) {
    const nimbrel::testsupport::TempDir tmp("nimbrel-shell-machine");
    const fs::path& folder = tmp.path;
    const auto info = folder / "machine-info";
    { std::ofstream(info) << "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's \\\"Studio\\\" Mac\"\n"; }
    // The surrounding quotes are removed and \" inside them becomes a plain quote.
    EXPECT_EQ(machineName(info), "Ann's \"Studio\" Mac");
    { std::ofstream(info) << "PRETTY_HOSTNAME=Plain\n"; }
    EXPECT_EQ(machineName(info), "Plain");
    // The zeroed buffer and the length one short of its size keep the name terminated even if
    // gethostname cuts it off.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    { std::ofstream(info) << "CHASSIS=laptop\n"; }
    // A file without the key gives the same answer as a file that is missing.
    EXPECT_EQ(machineName(info), host);
    EXPECT_EQ(machineName(folder / "missing"), host);
}

TEST(DownloadFolder, TheUsersDownloadDirectoryElseDownloads) {
    const nimbrel::testsupport::TempDir tmp("nimbrel-shell-userdirs");
    const fs::path& folder = tmp.path;
    // The home folder is named but not created, so the results below cannot depend on the download
    // folder existing.
    ScopedEnv home("HOME", (folder / "home").string());
    ScopedEnv config("XDG_CONFIG_HOME", (folder / "config").string());
    fs::create_directories(folder / "config");
    EXPECT_EQ(downloadFolder(), folder / "home" / "Downloads");
    {
        std::ofstream(folder / "config" / "user-dirs.dirs")
            << "# written by "
               "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/"
               "T\xc3\xa9l\xc3\xa9"
               "chargements\"\n";
    }
    // The entry for the desktop folder comes first and must be passed over, and $HOME is replaced
    // by the value set above.
    EXPECT_EQ(downloadFolder(), folder / "home" /
                                    "T\xc3\xa9l\xc3\xa9"
                                    "chargements");
    { std::ofstream(folder / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/data/in\"\n"; }
    // An absolute path is taken as it stands, without the home folder in front.
    EXPECT_EQ(downloadFolder(), fs::path("/data/in"));
    { std::ofstream(folder / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"; }
    // An entry that is just $HOME/ is how xdg-user-dirs marks a folder as disabled. The default is
    // used then, so downloads do not land directly in the home folder.
    EXPECT_EQ(downloadFolder(), folder / "home" / "Downloads") << "a folder switched off";
}

}  // namespace
