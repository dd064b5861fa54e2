// Peer text as it may be shown or logged, and the budget of log lines strangers can cause.
#include "core/visible_text.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/log_budget.hpp"

using namespace nimbrel::core;
using namespace std::chrono_literals;

TEST(VisibleText, ControlsFormatCharactersAndBrokenBytesBecomeTheReplacement) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Some literals are split because a hex escape takes in every hex digit that follows:
    // "\x9b2Jy" in one piece would read the 2 as part of the escape.
    const Case cases[] = {
        {"plain text, accents and emoji stay", "Caf\xc3\xa9 \xf0\x9f\x93\xb1 tablet",
         "Caf\xc3\xa9 \xf0\x9f\x93\xb1 tablet"},
        {"C0 controls and DEL", "a\x1b[2J\nb\x7f", "a?[2J?b?"},
        {"C1 CSI and NEL (U+009B, U+0085)",
         "x\xc2\x9b"
         "2Jy\xc2\x85z",
         "x?2Jy?z"},
        // "evil\u202Egpj.exe" reads "evilexe.jpg" where the override acts.
        {"right-to-left override",
         "evil\xe2\x80\xae"
         "gpj.exe",
         "evil?gpj.exe"},
        {"isolates, zero-width space, soft hyphen, BOM",
         "\xe2\x81\xa6"
         "a\xe2\x80\x8b"
         "b\xc2\xad"
         "c\xef\xbb\xbf",
         "?a?b?c?"},
        {"Arabic letter mark and a tag character", "\xd8\x9cx\xf3\xa0\x81\x81", "?x?"},
        {"bytes that start no UTF-8 sequence",
         "a\x9b"
         "b\xc0\xafz\xe2\x80",
         "a?b??z??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(visibleText(c.in), c.out);
        EXPECT_TRUE(isValidUTF8(visibleText(c.in)));
    }
    // The second argument takes the place of the default "?".
    EXPECT_EQ(visibleText("a\xe2\x80\xae"
                          "b",
                          "_"),
              "a_b");
    // The result is the length in bytes of the format control at the given offset, or 0 if there
    // is none: 3 for U+202E, 2 for U+009B, 0 for an accented letter.
    EXPECT_EQ(formatControlLength("\xe2\x80\xae", 0), 3u);
    EXPECT_EQ(formatControlLength("\xc2\x9b", 0), 2u);
    EXPECT_EQ(formatControlLength("\xc3\xa9", 0), 0u);
    EXPECT_EQ(formatControlLength("\x1b", 0), 0u) << "C0 controls are the caller's to judge";
}

TEST(LogBudget, AFewLinesThenOnePerSecondEachNamingWhatWasHeldBack) {
    auto clock = std::make_shared<VirtualClock>();
    LogBudget budget(clock, "pairing lines held back");
    log::CaptureSink sink;
    int made = 0;
    // The budget gets a callable instead of a string, so made shows how many lines were really
    // built.
    auto line = [&] {
        ++made;
        return std::string("[Test] line");
    };
    // The clock stands still during this flood, so no allowance comes back and just the first
    // kBurst calls are written.
    for (int i = 0; i < 1000; ++i) budget.write(log::Level::info, line);
    EXPECT_EQ(sink.lines().size(), LogBudget::kBurst);
    EXPECT_EQ(made, static_cast<int>(LogBudget::kBurst)) << "held-back lines are not even made";
    EXPECT_EQ(budget.heldBack(), 1000u - LogBudget::kBurst);

    // A minute of the same flood writes about one line a second.
    for (int s = 0; s < 60; ++s) {
        // Each second allows one line: the first of the 100 calls is written and 99 are held back.
        // The first line of this loop still reports the 1000 - kBurst from the flood above; the
        // later ones report 99.
        clock->advance(1s);
        for (int i = 0; i < 100; ++i) budget.write(log::Level::info, line);
    }
    EXPECT_LE(sink.lines().size(), LogBudget::kBurst + 61);
    EXPECT_TRUE(
        sink.contains("[Test] line (and 99 more pairing lines held back since the last "
                      "such line)"));

    // A line a person caused is written at once, and tells of what was held back (the last
    // second's 99 and these 7).
    sink.clear();
    // The last second's line is already spent, so all 7 are held back and add to its 99, which
    // makes the 106 expected below.
    for (int i = 0; i < 7; ++i) budget.write(log::Level::info, line);
    budget.writeAlways(log::Level::info, "[Test] allowed by the user");
    ASSERT_EQ(sink.lines().size(), 1u);
    EXPECT_EQ(sink.lines()[0],
              "[Test] allowed by the user (and 106 more pairing lines held back since the last "
              "such line)");
}
