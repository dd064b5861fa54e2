// One host per user: the lock files both start paths take, the record a host leaves in them, and
// what a later start does with it (the running tray asked over its socket, or a plain answer).
#include "shell/instance_lock.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"

using namespace nimbrel;
using namespace nimbrel::shell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

unsigned lockFileMode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A tray's socket as far as a later start sees it: takes one request line and answers "ok".
class FakeTray {
  public:
    explicit FakeTray(const fs::path& socket) : path_(socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 4) != 0)
            ADD_FAILURE() << "cannot listen on " << socket;
        server_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            const int peer = ::accept(fd_, nullptr, nullptr);
            if (peer < 0) return;
            char buf[64];
            const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n > 0) request_.assign(buf, static_cast<std::size_t>(n));
            (void)::send(peer, "ok\n", 3, MSG_NOSIGNAL);
            ::close(peer);
        });
    }
    ~FakeTray() {
        finish();
        ::close(fd_);
    }
    // Stops listening; what a later start asked, if anything.
    std::string finish() {
        ::shutdown(fd_, SHUT_RDWR);
        if (server_.joinable()) server_.join();
        return request_;
    }

  private:
    fs::path path_;
    int fd_ = -1;
    std::thread server_;
    std::string request_;
};

}  // namespace

TEST(InstanceLock, OneHostAtATimeWhicheverOfItsFilesALaterStartShares) {
    testsupport::TempDir dir("nimbrel-lock");
    // The product folder does not exist yet on a first start.
    const fs::path product = dir.path / "data" / "Nimbrel";
    const fs::path runtime = dir.path / "run";
    fs::create_directory(runtime);
    const auto files = userInstanceLockFiles(product, runtime);
    ASSERT_EQ(files, (std::vector<fs::path>{product / "nimbrel-host.lock",
                                            runtime / "nimbrel-host.lock"}));
    {
        InstanceLock first(files);
        EXPECT_FALSE(first.heldElsewhere());
        EXPECT_EQ(first.held(), 2u);
        EXPECT_EQ(lockFileMode(product), 0700u);
        EXPECT_EQ(lockFileMode(files[0]), 0600u);

        // Another start on this home, or one with another runtime folder (over SSH), or with
        // another home but this runtime folder: each finds a lock taken and holds nothing.
        const fs::path otherRuntime = dir.path / "ssh-run";
        const fs::path otherProduct = dir.path / "other-data" / "Nimbrel";
        const std::vector<std::vector<fs::path>> later = {
            files,
            userInstanceLockFiles(product, otherRuntime),
            userInstanceLockFiles(otherProduct, runtime),
        };
        for (const auto& theirs : later) {
            SCOPED_TRACE(theirs.back());
            InstanceLock second(theirs);
            EXPECT_TRUE(second.heldElsewhere());
            EXPECT_EQ(second.held(), 0u);
        }
        InstanceLock onOtherFiles(userInstanceLockFiles(otherProduct, otherRuntime));
        EXPECT_FALSE(onOtherFiles.heldElsewhere()) << "another user's host is no second start";
    }
    InstanceLock after(files);
    EXPECT_FALSE(after.heldElsewhere()) << "the lock ends with its holder";
}

// What cannot be had is passed over without blocking: a FIFO at a lock path, a folder that
// cannot be made. The rest still guards.
TEST(InstanceLock, WhatCannotBeUsedIsPassedOverAndTheRestGuards) {
    testsupport::TempDir dir("nimbrel-lock");
    ASSERT_EQ(::mkfifo((dir.path / "fifo.lock").c_str(), 0600), 0);
    std::ofstream(dir.path / "a-file") << "x";
    const std::vector<fs::path> files = {dir.path / "fifo.lock",
                                         dir.path / "a-file" / "nimbrel-host.lock",
                                         dir.path / "nimbrel-host.lock"};
    auto first =
        std::async(std::launch::async, [&] { return std::make_unique<InstanceLock>(files); });
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "blocked on the FIFO";
    auto lock = first.get();
    EXPECT_EQ(lock->held(), 1u);
    EXPECT_TRUE(InstanceLock(files).heldElsewhere());
    EXPECT_TRUE(fs::is_fifo(files[0]));
}

// "Relaunch Signed Copy": the copy it starts finds the lock held by the copy that ends half a
// second later; waiting, it becomes the one host instead of leaving none.
TEST(InstanceLock, AStartThatWaitsTakesOverWhenTheHolderEnds) {
    testsupport::TempDir dir("nimbrel-lock");
    const auto files = userInstanceLockFiles(dir.path / "p", dir.path / "r");
    auto holder = std::make_unique<InstanceLock>(files);
    std::atomic<bool> done{false};
    bool elsewhere = true;
    std::thread successor([&] {
        InstanceLock s(files, 5000);
        elsewhere = s.heldElsewhere();
        done = true;
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(done.load()) << "the successor waits instead of giving up";
    holder.reset();
    successor.join();
    EXPECT_FALSE(elsewhere);
}

TEST(InstanceLock, TheHolderSaysWhichHostItIsAndGarbageSaysNothing) {
    testsupport::TempDir dir("nimbrel-lock");
    const auto files = userInstanceLockFiles(dir.path / "p", dir.path / "r");
    EXPECT_FALSE(InstanceLock::holder(files, 0)) << "no host, no record";
    RunningHost tray;
    tray.pid = ::getpid();
    tray.kind = RunningHost::Kind::tray;
    tray.display = ":7";
    tray.socket = dir.path / "r" / "nimbrel-host.socket";
    const std::string pid = std::to_string(::getpid());
    {
        InstanceLock lock(files);
        lock.describe(tray);
        const auto read = InstanceLock::holder(files, 0);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->pid, ::getpid());
        EXPECT_EQ(read->kind, RunningHost::Kind::tray);
        EXPECT_EQ(read->display, ":7");
        EXPECT_EQ(read->socket, tray.socket);
        EXPECT_EQ(read->whatRuns(), "the tray on display :7 (process " + pid + ")");

        // A record left by a host that could not clear it names a process that has ended.
        RunningHost gone = tray;
        gone.pid = 2147483647;
        lock.describe(gone);
        EXPECT_FALSE(InstanceLock::holder(files, 0));
    }
    EXPECT_FALSE(InstanceLock::holder(files, 0)) << "the record ends with its holder";
    for (const char* garbage :
         {"", "pid=12\n", "kind=tray\n", "pid=0\nkind=tray\n", "pid=12x\nkind=tray\n",
          "pid=12\nkind=robot\n", "pid=12\nkind=tray", "pid\nkind=tray\n"}) {
        SCOPED_TRACE(garbage);
        EXPECT_FALSE(RunningHost::decode(garbage));
    }
    RunningHost headless;
    headless.pid = 99;
    EXPECT_EQ(RunningHost::decode(headless.encode())->whatRuns(), "a headless host (process 99)");
    headless.sessionPort = 50123;
    EXPECT_EQ(RunningHost::decode(headless.encode())->whatRuns(),
              "a headless host (process 99, session port 50123/udp)");
    EXPECT_FALSE(RunningHost::decode("pid=12\nkind=headless\nport=70000\n"));
    // Control characters in a display name never reach the terminal as they are.
    tray.display = ":0\x1b[2J";
    EXPECT_EQ(RunningHost::decode(tray.encode())->whatRuns().find('\x1b'), std::string::npos);
}

// A later start while a host runs: the tray is asked for its pairing window when the start asked
// to pair, for setup when started on a desktop; otherwise, and for a headless host, the start
// says which host runs and how to reach it, and fails.
TEST(SecondStart, AsksTheRunningTrayOrSaysWhichHostRuns) {
    struct Case {
        const char* what;
        RunningHost::Kind kind;
        bool pair;
        bool desktop;
        const char* request;  // what the tray is asked; nullptr: nothing
        int status;
        std::string says;
    };
    using K = RunningHost::Kind;
    // The running host is played by this process.
    const std::string pid = std::to_string(::getpid());
    const std::string trayRuns = "the tray on display :5 (process " + pid +
                                 "). Use its menu there, or start nimbrel-host --pair";
    const std::string headlessRuns =
        "a headless host (process " + pid + "). Stop it (kill " + pid + ")";
    const Case cases[] = {
        {"--pair, tray runs", K::tray, true, false, "show-pairing\n", 0,
         "its pairing window was brought up there"},
        {"desktop start, tray runs", K::tray, false, true, "show-setup\n", 0,
         "its setup window was brought up there"},
        {"headless start, tray runs", K::tray, false, false, nullptr, 1, trayRuns},
        {"desktop start, headless runs", K::headless, false, true, nullptr, 1, headlessRuns},
        {"--pair, headless runs", K::headless, true, false, nullptr, 1,
         "start it again with --pair"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir("nimbrel-lock");
        const auto files = userInstanceLockFiles(dir.path / "p", dir.path / "r");
        InstanceLock running(files);
        RunningHost host;
        host.pid = ::getpid();
        host.kind = c.kind;
        host.display = ":5";
        host.socket = dir.path / "tray.socket";
        running.describe(host);
        std::optional<FakeTray> tray;
        if (c.kind == K::tray) tray.emplace(host.socket);

        InstanceLock second(files);
        ASSERT_TRUE(second.heldElsewhere());
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = answerSecondStart(second, files, c.pair, c.desktop);
        const std::string said =
            ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        if (tray) {
            EXPECT_EQ(tray->finish(), c.request ? c.request : "");
        }
    }
}

// A holder that wrote nothing (it is still starting, or an older build): the start still refuses
// and names the lock.
TEST(SecondStart, WithoutARecordItStillRefuses) {
    testsupport::TempDir dir("nimbrel-lock");
    const auto files = userInstanceLockFiles(dir.path / "p", dir.path / "r");
    InstanceLock running(files);
    InstanceLock second(files);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(answerSecondStart(second, files, true, false), 1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("already running (it holds " + files[0].string()), std::string::npos)
        << said;
}
