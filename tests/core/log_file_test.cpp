// Where no syslog socket answers, the log goes to a bounded, rotated file of the user's; where one
// answers, nothing is written there.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace nimbrel::core {

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, so a missing log shows up as a failed text
// search in the tests.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Back to syslog alone, whatever a test did.
struct SyslogAgain {
    // Done in a destructor so that it also happens when a failed ASSERT leaves the test early.
    ~SyslogAgain() { log::useFileWithoutSyslog({}); }
};

}  // namespace

TEST(LogFile, WithoutASyslogSocketLinesGoToAPrivateFileThatStaysBounded) {
    testsupport::TempDir dir{"nimbrel-log"};
    // Declared after the directory and so destroyed before it: logging has left the file by the
    // time the directory's own destructor runs.
    SyslogAgain restore;
    // The two folders in between are not made by the test, so the logger has to create them, with
    // the private mode checked below.
    const fs::path file = dir.path / "state" / "nimbrel" / "nimbrel.log";
    log::useFileWithoutSyslog({file, 4096, dir.path / "no-such-socket"});
    EXPECT_EQ(log::destination(), file.string());

    log::warn("[NimbrelHost] WARNING: pairing is open WITHOUT confirmation");
    log::info("[HostState] the server started");
    const std::string text = readFile(file);
    EXPECT_NE(text.find(" warn: [NimbrelHost] WARNING: pairing is open WITHOUT confirmation\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" info: [HostState] the server started\n"), std::string::npos) << text;
    EXPECT_NE(text.find("nimbrel[" + std::to_string(::getpid()) + "]"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Far more than the bound: the file rotates once full, and neither part outgrows it.
    const std::string filler(100, 'x');
    // Each line is over 100 bytes, so 500 of them come to more than 50,000, over twelve times the
    // bound of 4096, and force several rotations.
    for (int i = 0; i < 500; ++i) log::info("[Test] line " + std::to_string(i) + " " + filler);
    log::info("[Test] the last line");
    log::info(std::string(10000, 'y'));  // a line longer than the bound is cut to fit
    EXPECT_LE(fs::file_size(file), 4096u);
    ASSERT_TRUE(fs::exists(file.string() + ".1"));
    EXPECT_LE(fs::file_size(file.string() + ".1"), 4096u);
    // One old part is kept, so the log takes at most 2 * 4096 = 8192 bytes on disk.
    EXPECT_FALSE(fs::exists(file.string() + ".2"));
    // Older part first. Both are searched because the long line written last may have pushed the
    // line before it into the rotated part.
    const std::string tail = readFile(file.string() + ".1") + readFile(file);
    EXPECT_NE(tail.find("[Test] the last line\n"), std::string::npos);
    EXPECT_EQ(tail.find("[Test] line 0 "), std::string::npos) << "the oldest lines are gone";
}

TEST(LogFile, ALinkAtTheLogsPlaceIsNotFollowed) {
    testsupport::TempDir dir{"nimbrel-log"};
    SyslogAgain restore;
    const fs::path target = dir.path / "elsewhere";
    { std::ofstream(target) << "untouched\n"; }
    const fs::path file = dir.path / "nimbrel.log";
    fs::create_symlink(target, file);
    log::useFileWithoutSyslog({file, 4096, dir.path / "no-such-socket"});
    log::info("[Test] a line");
    // What counts is that the link's target keeps its content; where the line went instead is left
    // open.
    EXPECT_EQ(readFile(target), "untouched\n");
}

TEST(LogFile, WhereASyslogSocketAnswersNoFileIsWritten) {
    testsupport::TempDir dir{"nimbrel-log"};
    SyslogAgain restore;
    const fs::path socketPath = dir.path / "log-socket";
    // Binding is enough to stand in for syslog: a datagram socket takes messages into its queue
    // without anyone reading them.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the final zero from the initialisation as
    // terminator.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const fs::path file = dir.path / "nimbrel.log";
    log::useFileWithoutSyslog({file, 4096, socketPath});
    EXPECT_EQ(log::destination(), "journalctl -t nimbrel");
    log::info("[Test] to syslog");
    // Checked after a line was written, since a file might otherwise be created as late as the
    // first write.
    EXPECT_FALSE(fs::exists(file));
    ::close(fd);
}

}  // namespace nimbrel::core
