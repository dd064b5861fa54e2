/*
 * Checks the decisions the host's entry point takes from its arguments and the text it puts out,
 * without starting a host. Argument lists go in as plain string vectors and come back as a mode or
 * a pairing request. The identity report is built from filled-in inputs and compared line by line,
 * so spacing counts as much as wording. The last test writes a real file in a temporary folder to
 * see what happens to a link already at that path.
 */
#include "hostapp/entry_point.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/settings/paths.hpp"
#include "support/temp_dir.hpp"

using namespace nimbrel::hostapp;
namespace fs = std::filesystem;

TEST(EntryPoint, FlagOrderAndExactMatch) {
    using V = std::vector<std::string>;
    // The identity check wins although it comes second: precedence is fixed by mode, not by
    // argument order.
    EXPECT_EQ(entryMode(V{"host", "--pointer-self-test", "--identity-check"}),
              EntryMode::identityCheck);
    EXPECT_EQ(entryMode(V{"host", "--pointer-self-test", "--capture-self-test"}),
              EntryMode::captureSelfTest);
    EXPECT_EQ(entryMode(V{"host", "--pointer-self-test"}), EntryMode::pointerSelfTest);
    // Neither a value after the flag nor a single dash is a match, so both arguments are passed
    // over and the normal mode remains.
    EXPECT_EQ(entryMode(V{"host", "--identity-check=1", "-identity-check"}),
              EntryMode::application);
    EXPECT_EQ(entryMode(V{"--identity-check"}), EntryMode::identityCheck)
        << "the program path counts too";

    // Pairing opens only on the exact flag, and the flag does not change the mode.
    EXPECT_TRUE(pairingRequested(V{"host", "--pair"}));
    EXPECT_EQ(entryMode(V{"host", "--pair"}), EntryMode::application);
    for (const V& args : {V{"host"}, V{"host", "--pair=1"}, V{"host", "--pairing"},
                          V{"host", "-pair"}, V{"host", "--PAIR"}, V{"host", " --pair"}})
        EXPECT_FALSE(pairingRequested(args)) << args.back();
}

TEST(EntryPoint, IdentityReportLayout) {
    IdentityReportInputs in;
    in.identity.kind = HostIdentity::Kind::adHocApp;
    in.identity.bundleIdentifier = "com.nimbrel.host";
    in.identity.executablePath = "/x/NimbrelHost.app/Contents/MacOS/NimbrelHost";
    in.identity.designatedRequirement = "cdhash H\"ab\"";
    in.screenPreflight = true;
    const std::string report = identityReport(in);

    std::vector<std::string> lines;
    std::istringstream ss(report);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    // Eleven labelled lines, one blank line and three lines of note make 15.
    ASSERT_EQ(lines.size(), 15u);
    // The number is the count of blanks after the label. Values mostly start at column 15 (9 + 6
    // for "identity:"), but at 18 for the preflight and XTEST lines and 16 for "from terminal:".
    const std::pair<const char*, int> labels[] = {
        {"identity:", 6},      {"stable id:", 5},     {"requirement:", 3},
        {"screen usage:", 2},  {"access usage:", 2},  {"screen preflight:", 1},
        {"input (XTEST):", 4}, {"from terminal:", 2}, {"xpc:", 11},
        {"signed copy:", 3},   {"issue:", 9}};
    for (int i = 0; i < 11; ++i) {
        const std::string prefix =
            std::string(labels[i].first) + std::string(labels[i].second, ' ');
        EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
        // The prefix test alone would accept extra blanks; this one makes the count exact.
        EXPECT_NE(lines[i][prefix.size()], ' ') << lines[i];
    }
    EXPECT_EQ(lines[0], "identity:      adHocApp, id=com.nimbrel.host, team=no team, path=" +
                            in.identity.executablePath);
    EXPECT_EQ(lines[1], "stable id:     false");
    EXPECT_EQ(lines[6], "input (XTEST):    false");
    EXPECT_EQ(lines[5], "screen preflight: true");
    EXPECT_EQ(lines[8], "xpc:           nil");
    EXPECT_EQ(lines[9], "signed copy:   none");
    EXPECT_EQ(lines[10].rfind("issue:         This copy is ad-hoc signed.", 0), 0u);
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[12],
              "Note: screen preflight is a 1x1 read of the root window, input is the XTEST");
    // Splitting with getline hides a final newline, so the end is checked on the whole text.
    EXPECT_EQ(report.back(), '.') << "no trailing newline in the text itself";
    // The search is case-sensitive, so "MacOS" in the executable path above does not count as
    // "macOS".
    for (const char* foreign : {"TCC", "LaunchServices", "macOS", "System Settings", "grant"})
        EXPECT_EQ(report.find(foreign), std::string::npos) << foreign;
}

TEST(EntryPoint, NumbersAndPoints) {
    EXPECT_EQ(formatNumber(120), "120.0");
    EXPECT_EQ(formatNumber(-3), "-3.0");
    EXPECT_EQ(formatNumber(0.1), "0.1");
    EXPECT_EQ(formatNumber(150.5), "150.5");
    EXPECT_EQ(formatPoint(640, 360.25), "(640.0, 360.25)");
    // A 3-4-5 triangle: the root of 14400 + 8100 is exactly 150, so no rounding digits may show.
    EXPECT_EQ(formatNumber(std::hypot(120.0, 90.0)), "150.0");
}

TEST(EntryPoint, ResultFileReplacesAPlantedLink) {
    const nimbrel::testsupport::TempDir tmp("nimbrel-entry");
    const fs::path& dir = tmp.path;
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "keep";
    const fs::path file = dir / "nimbrel-identity.txt";
    // If the write followed this link, the text would land in the victim file and "keep" would be
    // lost.
    fs::create_symlink(victim, file);
    testing::internal::CaptureStdout();
    emitResult("line one\nline two", file);
    // The newline is added for the terminal; the file holds the text exactly as given.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "line one\nline two\n");
    EXPECT_EQ(nimbrel::platform::readWholeFile(file), "line one\nline two");
    EXPECT_EQ(nimbrel::platform::readWholeFile(victim), "keep");
}
