/*
 * Exercises the settings storage on real files inside a temporary folder. One test replaces a file
 * through atomicWriteFile and inspects what is left on disk; the other drives two UserDefaults
 * objects over one JSON file to show that the file, not the object, holds the current values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/settings/paths.hpp"
#include "platform/settings/user_defaults.hpp"
#include "support/temp_dir.hpp"

using namespace nimbrel::platform;
namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesContentsAndSymlinkWithoutFollowingIt) {
    const nimbrel::testsupport::TempDir tmp("nimbrel-atomic");
    const fs::path& d = tmp.path;
    fs::path victim = d / "victim";
    { std::ofstream(victim) << "keep"; }
    fs::path target = d / "result.txt";
    // The target starts as a link to victim. Writing through the link would change victim, whereas
    // replacing the directory entry leaves it alone.
    fs::create_symlink(victim, target);
    ASSERT_TRUE(atomicWriteFile(target, std::string_view("new text"), 0644));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(readWholeFile(target), "new text");
    EXPECT_EQ(readWholeFile(victim), "keep") << "the link's target is untouched";
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries, leaving just the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A missing parent folder is reported as failure and is not created; a created folder would
    // also upset the entry count below.
    EXPECT_FALSE(atomicWriteFile(d / "missing-folder" / "x", std::string_view("x")));
    // No temporary files are left behind.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(d)) ++entries;
    // The two entries are victim and result.txt. A leftover temporary file would make it three.
    EXPECT_EQ(entries, 2);
}

TEST(UserDefaults, ReadsWritesAndSurvivesDamage) {
    const nimbrel::testsupport::TempDir tmp("nimbrel-defaults");
    const fs::path& d = tmp.path;
    // The nimbrel subfolder does not exist yet, so the first successful set has to create it.
    UserDefaults defaults(d / "nimbrel" / "defaults.json");
    EXPECT_FALSE(defaults.string("nimbrel.relayHost").has_value());
    ASSERT_TRUE(defaults.setString("nimbrel.relayHost", "relay.example"));
    ASSERT_TRUE(defaults.setNumber("nimbrel.captureTargetFPS", 30));
    ASSERT_TRUE(defaults.setBoolean("nimbrel.captureSystemAudio", true));
    EXPECT_EQ(defaults.string("nimbrel.relayHost"), "relay.example");
    EXPECT_EQ(defaults.number("nimbrel.captureTargetFPS"), 30.0);
    EXPECT_EQ(defaults.boolean("nimbrel.captureSystemAudio"), true);
    // A stored number is not converted to text: asking for the wrong type reads as absent.
    EXPECT_FALSE(defaults.string("nimbrel.captureTargetFPS").has_value()) << "wrong type";

    // A second instance over the same file sees the values (another process, a restart).
    UserDefaults again(d / "nimbrel" / "defaults.json");
    EXPECT_EQ(again.string("nimbrel.relayHost"), "relay.example");
    ASSERT_TRUE(again.remove("nimbrel.relayHost"));
    // The removal went through the other object, so this one must notice the changed file instead
    // of answering from values it saw earlier.
    EXPECT_FALSE(defaults.contains("nimbrel.relayHost"));

    { std::ofstream(defaults.file()) << "{ not json"; }
    // Unparsable contents read as if the key were absent, and the next set must replace the
    // damaged file with a valid one rather than fail.
    EXPECT_FALSE(defaults.number("nimbrel.captureTargetFPS").has_value());
    EXPECT_TRUE(defaults.setNumber("nimbrel.captureTargetFPS", 60));
    EXPECT_EQ(defaults.number("nimbrel.captureTargetFPS"), 60.0);
}
