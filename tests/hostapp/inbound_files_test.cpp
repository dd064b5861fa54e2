/*
 * Checks how an offered file name is reduced to one directory entry or refused, and how received
 * data reaches a destination folder without harming what is already there. numberedName and
 * checkingName lengthen a name, so the limit that safeFileName sets is tested against both. The
 * folder tests write real files under a temporary directory and look at the disk afterwards.
 */
#include "hostapp/inbound_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "platform/desktop/file_manager.hpp"
#include "platform/settings/paths.hpp"
#include "support/temp_dir.hpp"

using namespace nimbrel::hostapp;
namespace fs = std::filesystem;

TEST(InboundFiles, SafeFileNames) {
    // The longest accepted name leaves kDerivedNameExtra bytes of NAME_MAX unused. Where NAME_MAX
    // is 255, refusing the 250-byte name below means at least 6 bytes are held back.
    const std::string longest(NAME_MAX - kDerivedNameExtra, 'x');
    struct Case {
        std::string offered;
        std::optional<std::string> expected;
    };
    // An empty expectation means the name is refused, not repaired. The NUL case passes its
    // length, 3, since a plain literal would end at "a". Replacement goes by code point, not by
    // byte: U+202E is three bytes in UTF-8 yet becomes one underscore.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"folder/sub/photo.jpg", "photo.jpg"},
        {"/abs/path/x", "x"},
        {"..", std::nullopt},
        {"a/..", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {"dir/", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"bell\x07", std::nullopt},
        {"tab\tname", std::nullopt},
        {std::string(250, 'x'), std::nullopt},
        // Every derived name (partial, checking, numbered) must fit in one directory entry.
        {longest, longest},
        {longest + "y", std::nullopt},
        {"dir/" + longest, longest},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
        {".hidden", ".hidden"},
        // Characters that reorder or hide text are replaced: the name reads as it is.
        {"\u202Etxt.exe", "_txt.exe"},
        {"invoice\u202Egpj.exe", "invoice_gpj.exe"},
        {"a\u2066b\u2069c\u200Ed\u200Fe\u061Cf", "a_b_c_d_e_f"},
        {"zero\u200Bwidth\uFEFF", "zero_width_"},
        {"soft\u00ADhyphen\u0085", "soft_hyphen_"},
        {"tag\U000E0041", "tag_"},
        {"dir/\u202Dx", "_x"},
        {"\u05D0\u05D1.txt", "\u05D0\u05D1.txt"},  // right-to-left letters themselves stay
    };
    for (const auto& c : cases) EXPECT_EQ(safeFileName(c.offered), c.expected) << c.offered;
}

// The number goes before the last extension only, and a leading dot does not start an extension.
TEST(InboundFiles, NumberedNames) {
    EXPECT_EQ(numberedName("report.pdf", 2), "report (2).pdf");
    EXPECT_EQ(numberedName("archive.tar.gz", 3), "archive.tar (3).gz");
    EXPECT_EQ(numberedName("README", 2), "README (2)");
    EXPECT_EQ(numberedName(".bashrc", 2), ".bashrc (2)");
}

class DestinationTest : public ::testing::Test {
  protected:
    // The stream is a temporary, so the text is on disk before the next statement. Open the folder
    // first: while dir is missing, the write fails without an error.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    // Must stay above dir, whose initialiser reads tmp.path.
    nimbrel::testsupport::TempDir tmp{"nimbrel-dest"};
    fs::path dir = tmp.path / "dest";  // not there yet: opening creates it
};

TEST_F(DestinationTest, PartialFilesResumeOrStartEmpty) {
    auto dest = DestinationFolder::open(dir);
    ASSERT_TRUE(dest.has_value()) << "a missing folder is created";
    write("f.bin.nimbrel-partial", std::string(1000, 'a'));
    // The partial holds 1000 of 5000 bytes, so it is kept and continues at offset 1000. The caller
    // closes the returned descriptor.
    auto p = dest->openPartial("f.bin", 5000);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->resumeOffset, 1000u);
    ::close(p->fd);
    EXPECT_EQ(fs::file_size(dir / "f.bin.nimbrel-partial"), 1000u);

    // A partial as long as the total (1000 of 1000) or longer (1000 of 10) is emptied and starts
    // again at 0, so each pass has to write the 1000 bytes anew.
    for (std::uint64_t total : {1000u, 10u}) {
        write("f.bin.nimbrel-partial", std::string(1000, 'a'));
        p = dest->openPartial("f.bin", total);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->resumeOffset, 0u);
        ::close(p->fd);
        EXPECT_EQ(fs::file_size(dir / "f.bin.nimbrel-partial"), 0u);
    }
}

TEST_F(DestinationTest, LinksAreNeverFollowedOrWrittenThrough) {
    auto dest = DestinationFolder::open(dir);
    ASSERT_TRUE(dest.has_value());
    const fs::path outside = dir.string() + "-outside";
    std::ofstream(outside) << "precious";
    fs::create_symlink(outside, dir / "s.txt.nimbrel-partial");
    EXPECT_FALSE(dest->openPartial("s.txt", 100).has_value());
    // A hard link to a file elsewhere is not ours to write either.
    fs::create_hard_link(outside, dir / "h.txt.nimbrel-partial");
    EXPECT_FALSE(dest->openPartial("h.txt", 100).has_value());
    // A write or a truncation through either link would have changed this word.
    std::ifstream in(outside);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "precious");
    fs::remove(outside);
}

TEST_F(DestinationTest, MovesNeverReplaceExistingFiles) {
    auto dest = DestinationFolder::open(dir);
    ASSERT_TRUE(dest.has_value());
    write("doc.txt", "existing");
    write("doc (2).txt", "also existing");
    write("incoming", "new");
    // doc.txt and doc (2).txt are taken, so the search stops at 3.
    auto final = dest->moveToFreeName("incoming", "doc.txt");
    EXPECT_EQ(final, "doc (3).txt");
    std::ifstream a(dir / "doc.txt"), b(dir / "doc (3).txt");
    std::string sa, sb;
    a >> sa;
    b >> sb;
    EXPECT_EQ(sa, "existing");
    EXPECT_EQ(sb, "new");
    write("other", "x");
    EXPECT_EQ(dest->moveToFreeName("other", "fresh.txt"), "fresh.txt");
}

TEST(FileURLs, RoundTrip) {
    using nimbrel::platform::fileURLFromPath;
    using nimbrel::platform::pathFromFileURL;
    // An unescaped # would begin a fragment and cut the path short.
    EXPECT_EQ(fileURLFromPath("/home/u/My Files/a#b"), "file:///home/u/My%20Files/a%23b");
    EXPECT_EQ(pathFromFileURL("file:///home/u/My%20Files/a%23b"), fs::path("/home/u/My Files/a#b"));
    EXPECT_EQ(pathFromFileURL("/plain/path"), fs::path("/plain/path"));
    EXPECT_FALSE(pathFromFileURL("https://example.com/x").has_value());
    EXPECT_FALSE(pathFromFileURL("file://server/share").has_value());
    EXPECT_FALSE(pathFromFileURL("relative/path").has_value());
}

TEST(InboundFiles, CheckingNamesAreHiddenUniqueAndFitWithTheLongestName) {
    const std::string longest(NAME_MAX - kDerivedNameExtra, 'n');
    const std::string a = checkingName(longest), b = checkingName(longest);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.front(), '.');
    EXPECT_LE(a.size(), std::size_t{NAME_MAX});
    // The highest number has the most digits, so lower ones fit as well.
    EXPECT_LE(numberedName(longest, kLastNumber).size(), std::size_t{NAME_MAX});
}
