/*
 * Checks what happens to a log line's level on its way out. A capturing sink shows the level and
 * text each call hands over, the syslog mapping is compared with the system's own constants, and
 * the terminal copy is read back by pointing the stderr descriptor at a temporary file. That last
 * test changes state of the whole process, so it puts the descriptor and the echo setting back
 * before it looks at the result.
 */
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace nimbrel::core {

// Every way of writing a line lands in the sink with its level beside it and its text untouched.
TEST(LogLevels, EachCallReachesTheSinkWithItsLevelAndItsTextAsWritten) {
    struct Case {
        const char* name;
        // Held as a function so that the line is written once the case's sink exists, not while
        // the table is built.
        std::function<void()> write;
        log::Level level;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"debug", [] { log::debug("[ICEAgent] 3 candidates"); }, log::Level::debug,
         "[ICEAgent] 3 candidates"},
        {"info", [] { log::info("[HostServer] started"); }, log::Level::info,
         "[HostServer] started"},
        {"warn", [] { log::warn("[DnsSd] daemon missing"); }, log::Level::warn,
         "[DnsSd] daemon missing"},
        {"error", [] { log::error("[HostState] key lost"); }, log::Level::error,
         "[HostState] key lost"},
        {"line is info", [] { log::line("[NimbrelHost] session ended"); }, log::Level::info,
         "[NimbrelHost] session ended"},
        {"line with a prefix", [] { log::line("[Nimbrel] ", "WAN: hello"); }, log::Level::info,
         "[Nimbrel] WAN: hello"},
        {"write with a prefix", [] { log::write(log::Level::warn, "[Nimbrel] ", "relay gone"); },
         log::Level::warn, "[Nimbrel] relay gone"},
    };
    for (const auto& c : cases) {
        // A new sink for each case, so the count of one entry below speaks for this call alone.
        log::CaptureSink sink;
        c.write();
        const auto entries = sink.entries();
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0].level, c.level) << c.name;
        EXPECT_EQ(entries[0].text, c.text) << c.name;
        EXPECT_EQ(sink.lines(), std::vector<std::string>{c.text}) << c.name;
        EXPECT_TRUE(sink.contains(c.text)) << c.name;
    }
}

TEST(LogLevels, LevelsMapToSyslogPrioritiesInOrderOfSeverity) {
    EXPECT_EQ(log::syslogPriority(log::Level::debug), LOG_DEBUG);
    // Info keeps the priority the host's lines have always been written with.
    EXPECT_EQ(log::syslogPriority(log::Level::info), LOG_NOTICE);
    EXPECT_EQ(log::syslogPriority(log::Level::warn), LOG_WARNING);
    EXPECT_EQ(log::syslogPriority(log::Level::error), LOG_ERR);
}

// The terminal copy is the bare line at every level: people and scripts read it as before.
TEST(LogLevels, StderrCopyCarriesNoLevelMark) {
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    // Empties what is already buffered into the real stderr, so it cannot end up in the capture.
    std::fflush(stderr);
    // Keeps a second descriptor for the original stderr, the one way back after dup2 replaces it.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(::dup2(::fileno(capture), STDERR_FILENO), 0);
    log::setStderrEcho(true);
    log::debug("[LogTest] a");
    log::warn("[LogTest] b");
    log::error("[LogTest] c");
    // Has to come before the descriptor is restored, or text still buffered would go to the real
    // stderr and be lost to the capture.
    std::fflush(stderr);
    log::setStderrEcho(false);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    // The duplicated descriptor shares its file offset with the capture, which now stands after
    // the written lines; reading has to start from the beginning.
    std::rewind(capture);
    std::string text;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, capture)) text.append(buf, n);
    std::fclose(capture);
    // Compared whole, so a level mark, a timestamp or an extra line would fail.
    EXPECT_EQ(text, "[LogTest] a\n[LogTest] b\n[LogTest] c\n");
}

}  // namespace nimbrel::core
