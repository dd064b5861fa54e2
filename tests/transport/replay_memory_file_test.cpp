// The handshake replay memory's file when something other than a regular file sits at its path:
// the memory must never block on it (it is used under a lock every handshake waits for), never
// write through a link, and say so once in the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "core/log.hpp"
#include "support/temp_dir.hpp"
#include "transport/lan/handshake_datagrams.hpp"

using namespace nimbrel;
using namespace std::chrono_literals;
using transport::lan::Noise1ReplayGuard;
namespace fs = std::filesystem;

namespace {

core::Bytes guardMessage1(std::uint8_t n) {
    core::Bytes m(96, 0);
    m[0] = n;
    m[31] = static_cast<std::uint8_t>(n * 7);
    return m;
}

std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `work` with a deadline. A FIFO open that blocks is released by opening the FIFO's other
// end, so a failing test ends instead of hanging.
bool finishesInTime(const std::function<void()>& work, const fs::path& fifo = {}) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(5s) == std::future_status::ready) return true;
    if (!fifo.empty()) {
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        done.wait();
        if (fd >= 0) ::close(fd);
    }
    done.wait();
    return false;
}

}  // namespace

TEST(ReplayMemoryFile, AnythingButARegularFileIsLeftAloneAndTheMemoryWorksInTheProcess) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& file, const fs::path& dir)> make;
        bool fifo;
    };
    const Case cases[] = {
        {"a FIFO",
         [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, true},
        {"a link to a file elsewhere",
         [](const fs::path& f, const fs::path& dir) {
             std::ofstream(dir / "elsewhere") << "untouched";
             fs::create_symlink(dir / "elsewhere", f);
         },
         false},
        {"a folder", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir("nimbrel-replay-file");
        const fs::path file = dir.path / Noise1ReplayGuard::kFileName;
        c.make(file, dir.path);
        core::log::CaptureSink sink;
        std::unique_ptr<Noise1ReplayGuard> guard;
        ASSERT_TRUE(finishesInTime([&] { guard = std::make_unique<Noise1ReplayGuard>(4, file); },
                                   c.fifo ? file : fs::path()))
            << "the guard blocked at start";
        // Beyond twice the capacity too, where the file would be compacted through a new one.
        ASSERT_TRUE(finishesInTime(
            [&] {
                for (std::uint8_t n = 1; n <= 12; ++n)
                    EXPECT_TRUE(guard->remember(guardMessage1(n)));
            },
            c.fifo ? file : fs::path()))
            << "remembering blocked on the file";
        EXPECT_TRUE(guard->seen(guardMessage1(12)));
        EXPECT_FALSE(guard->remember(guardMessage1(12))) << "a replay is still refused";
        EXPECT_EQ(sink.count("is not a regular file"), 1u);
        EXPECT_FALSE(fs::exists(dir.path / (std::string(Noise1ReplayGuard::kFileName) + ".tmp")));
        if (c.fifo) {
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(file)));
        }
        if (fs::is_symlink(fs::symlink_status(file))) {
            EXPECT_EQ(fileText(dir.path / "elsewhere"), "untouched");
        }
    }
}

// Put in place while the host runs (the file was missing at start): the next handshake finds it.
TEST(ReplayMemoryFile, AFifoThatAppearsLaterDoesNotBlockAHandshake) {
    testsupport::TempDir dir("nimbrel-replay-file");
    const fs::path file = dir.path / Noise1ReplayGuard::kFileName;
    core::log::CaptureSink sink;
    Noise1ReplayGuard guard(4, file);
    EXPECT_TRUE(guard.remember(guardMessage1(1)));
    EXPECT_EQ(fs::file_size(file), 32u);
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    ASSERT_TRUE(finishesInTime(
        [&] {
            for (std::uint8_t n = 2; n <= 6; ++n) EXPECT_TRUE(guard.remember(guardMessage1(n)));
        },
        file));
    EXPECT_EQ(sink.count("is not a regular file"), 1u);
    EXPECT_TRUE(guard.seen(guardMessage1(6)));
}

// A file that cannot be written (here: its folder is a file) fails every handshake's write the
// same way; the log says it once, and the memory goes on in the process.
TEST(ReplayMemoryFile, AWriteFailureIsLoggedOncePerCause) {
    testsupport::TempDir dir("nimbrel-replay-file");
    std::ofstream(dir.path / "not-a-folder") << "x";
    const fs::path file = dir.path / "not-a-folder" / Noise1ReplayGuard::kFileName;
    core::log::CaptureSink sink;
    Noise1ReplayGuard guard(4, file);
    for (std::uint8_t n = 1; n <= 20; ++n) EXPECT_TRUE(guard.remember(guardMessage1(n)));
    EXPECT_EQ(sink.count("cannot write the handshake replay memory"), 1u);
    EXPECT_TRUE(guard.seen(guardMessage1(20)));
}
