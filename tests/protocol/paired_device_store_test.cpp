/*
 * Runs the store against real files in a folder that the base fixture supplies: the tests plant
 * raw text or call the mutators, then compare the bytes on disk with what load returns. Each
 * mutator is a read, change and write of the whole list, so the tests check the resulting order
 * and what survives bad input or parallel callers. A file that cannot be decoded loads as an empty
 * list and stays where it is until the next save, which moves it to a "bad-" name before writing a
 * new list. The log tests follow that same sequence, from the first failed load to the save.
 */
#include "protocol/paired_device_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <thread>

#include "core/log.hpp"
#include "protocol/store_test_env.hpp"

using namespace nimbrel::protocol;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeText(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

// Unix time of the stored dates' epoch, 2001-01-01T00:00:00Z.
constexpr seconds kReference{978307200};

// Turns the double kept in the file into a clock time by shifting it from the 2001 epoch to the
// Unix one: at(12.5) is Unix time 978307212.5. The cast truncates to the clock's tick, so
// fractions such as .5 and .25 survive exactly and can be compared with ==.
system_clock::time_point at(double secondsSince2001) {
    return system_clock::time_point(kReference) +
           duration_cast<system_clock::duration>(duration<double>(secondsSince2001));
}

// Gives 64 characters, the length of a SHA-256 digest in hex. The letters need not be hex digits:
// the store treats the fingerprint as plain text, and the threaded test even stores 65 characters.
std::string fp(char c) {
    return std::string(64, c);
}

class PairedDeviceStoreTest : public nimbrel::testing::StoreTestEnv {
  protected:
    // The base fixture goes first because the store's path is built from product(). The store sits
    // in an optional so that it can be constructed here, once that path is known.
    void SetUp() override {
        StoreTestEnv::SetUp();
        store.emplace(product() / "PairedDevices.json");
    }
    fs::path file() const { return store->fileURL(); }
    // Directory order is unspecified, so callers index the result only after asserting that it
    // holds one name.
    std::vector<std::string> badFiles() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(product()))
            if (e.path().filename().string().starts_with("PairedDevices.json.bad-"))
                out.push_back(e.path().filename().string());
        return out;
    }
    std::optional<PairedDeviceStore> store;
};

}  // namespace

TEST_F(PairedDeviceStoreTest, UpsertCreatesTheFileInTheStoredFormat) {
    // Pins the umask so that the mode check below does not depend on the environment running the
    // tests: 0666 less 022 is 0644.
    nimbrel::testing::ScopedUmask umask(022);
    store->upsert({fp('a'), "Laptop", at(12.5)});
    // Compares whole bytes, which fixes the member order, the absence of whitespace and of a final
    // line feed, and the number format. 12.5 is exact in binary, so it has one short spelling.
    EXPECT_EQ(readText(file()),
              "[{\"fingerprint\":\"" + fp('a') + "\",\"label\":\"Laptop\",\"pairedAt\":12.5}]");
    EXPECT_EQ(mode(file()), 0644u);  // an ordinary file; the folder, 0700, keeps it private
    EXPECT_EQ(mode(product()), 0700u);
    const auto list = store->load();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (PairedDevice{fp('a'), "Laptop", at(12.5)}));
}

TEST_F(PairedDeviceStoreTest, UpsertMovesARepairedDeviceToTheEnd) {
    store->upsert({fp('a'), "A", at(1)});
    store->upsert({fp('b'), "B", at(2)});
    store->upsert({fp('c'), "C", at(3)});
    // Same fingerprint with a new label and date: a, b, c becomes b, c, a, with the old record
    // replaced and not kept beside the new one.
    store->upsert({fp('a'), "A again", at(4)});
    const auto list = store->load();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].fingerprint, fp('b'));
    EXPECT_EQ(list[1].fingerprint, fp('c'));
    EXPECT_EQ(list[2], (PairedDevice{fp('a'), "A again", at(4)}));
}

TEST_F(PairedDeviceStoreTest, RemoveAndRename) {
    store->remove(fp('z'));  // no file: an empty array is written
    EXPECT_EQ(readText(file()), "[]");

    // a list written by hand with a repeated fingerprint
    writeText(file(), "[{\"fingerprint\":\"" + fp('a') +
                          "\",\"label\":\"one\",\"pairedAt\":1},"
                          "{\"fingerprint\":\"" +
                          fp('b') +
                          "\",\"label\":\"two\",\"pairedAt\":2},"
                          "{\"fingerprint\":\"" +
                          fp('a') + "\",\"label\":\"three\",\"pairedAt\":3}]");
    // With a repeated fingerprint, rename changes the first match and leaves "three" alone, and it
    // keeps the date. Remove, further down, drops both matches and leaves just "two".
    store->rename(fp('a'), "renamed");
    auto list = store->load();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (PairedDevice{fp('a'), "renamed", at(1)}));
    EXPECT_EQ(list[2].label, "three");

    // An unknown fingerprint must leave the content byte for byte the same. This compares content,
    // so it does not tell whether a write took place.
    const std::string before = readText(file());
    store->remove(fp('z'));
    EXPECT_EQ(readText(file()), before);
    store->rename(fp('z'), "nobody");
    EXPECT_EQ(readText(file()), before);

    store->remove(fp('a'));
    list = store->load();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].fingerprint, fp('b'));
}

TEST_F(PairedDeviceStoreTest, DecodingIsStrictAboutTheThreeMembers) {
    const std::string f = "\"fingerprint\":\"" + fp('a') + "\"";
    struct Case {
        const char* name;
        std::string json;
        // A count of 0 and an empty optional differ: "[]" is a sound list with nothing in it,
        // while an empty file is not a list.
        std::optional<std::size_t> count;  // empty: not decodable
    };
    // One bad record rejects the whole list, so a save can't silently drop the good records next
    // to it. Unknown members are tolerated. The 1e300 date has to be refused before it is cast to
    // an integer tick count, since converting an out-of-range double is undefined behaviour in
    // C++.
    const Case cases[] = {
        {"one record", "[{" + f + ",\"label\":\"x\",\"pairedAt\":1.5}]", 1},
        {"members in another order, whitespace",
         " [ {\"pairedAt\": 7, \"label\": \"x\", " + f + "} ]\n", 1},
        {"extra member", "[{" + f + ",\"label\":\"x\",\"pairedAt\":1,\"color\":\"red\"}]", 1},
        {"empty array", "[]", 0},
        {"label missing", "[{" + f + ",\"pairedAt\":1}]", std::nullopt},
        {"pairedAt a string", "[{" + f + ",\"label\":\"x\",\"pairedAt\":\"2024-01-01\"}]",
         std::nullopt},
        {"label null", "[{" + f + ",\"label\":null,\"pairedAt\":1}]", std::nullopt},
        {"one good, one bad",
         "[{" + f + ",\"label\":\"x\",\"pairedAt\":1},{" + f + ",\"pairedAt\":1}]", std::nullopt},
        {"object at the top", "{" + f + ",\"label\":\"x\",\"pairedAt\":1}", std::nullopt},
        {"array of strings", "[\"x\"]", std::nullopt},
        {"truncated", "[{" + f + ",\"label\":\"x\",\"pai", std::nullopt},
        {"not UTF-8", "[{" + f + ",\"label\":\"\xff\",\"pairedAt\":1}]", std::nullopt},
        {"empty file", "", std::nullopt},
        {"date out of any clock's range", "[{" + f + ",\"label\":\"x\",\"pairedAt\":1e300}]",
         std::nullopt},
        {"negative date out of range", "[{" + f + ",\"label\":\"x\",\"pairedAt\":-9e9}]",
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = PairedDeviceStore::decode(c.json);
        // Must be an ASSERT, because *c.count below is valid only when both optionals agree.
        ASSERT_EQ(decoded.has_value(), c.count.has_value()) << c.name;
        if (decoded) {
            EXPECT_EQ(decoded->size(), *c.count) << c.name;
        }
        writeText(file(), c.json);
        // load has no error result: an undecodable file and "[]" both give an empty list, hence
        // value_or(0).
        EXPECT_EQ(store->load().size(), c.count.value_or(0)) << c.name;
    }
}

TEST_F(PairedDeviceStoreTest, DatesAndLabelsRoundTrip) {
    const auto now = system_clock::now();
    // Mixes JSON's own quote and backslash, control characters, and UTF-8 sequences of two, three
    // and four bytes. The space after \x01 ends the hex escape.
    const std::string label = "Anna's \"iPad\" \\ \n\t\x01 \u00e9\u4e2d\U0001F600 </script>";
    store->upsert({fp('a'), label, now});
    // A negative offset with an exact fraction: one day and a quarter second before the epoch,
    // 2000-12-30T23:59:59.75Z.
    store->upsert({fp('b'), "", at(-86400.25)});  // before 2001
    const auto list = store->load();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].label, label);
    // The file holds seconds as a double. At around 8e8 seconds neighbouring doubles lie about
    // 0.12 microseconds apart, so a finer clock reading can't return exactly and gets a tolerance
    // of one microsecond.
    EXPECT_LE(std::chrono::abs(list[0].pairedAt - now), microseconds(1));
    EXPECT_EQ(list[1].pairedAt, at(-86400.25));
    // the label stays data: the file is still a two-element array
    EXPECT_EQ(PairedDeviceStore::decode(readText(file()))->size(), 2u);
}

TEST_F(PairedDeviceStoreTest, UndecodableFileIsMovedAsideNotOverwritten) {
    // Well-formed JSON, but without pairedAt, so the record and with it the list are refused.
    const std::string precious = "[{\"fingerprint\":\"" + fp('a') + "\",\"label\":\"x\"}]";
    writeText(file(), precious);
    EXPECT_TRUE(store->load().empty());
    EXPECT_EQ(readText(file()), precious);  // reading never touches it

    // The save starts from an empty list once the old file is aside, which is why exactly one
    // record is loaded afterwards.
    store->upsert({fp('b'), "new", at(5)});
    auto bad = badFiles();
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(readText(product() / bad[0]), precious);
    ASSERT_EQ(store->load().size(), 1u);

    // the same again within the same second: the earlier copy survives too
    writeText(file(), "garbage");
    // remove sets the damaged file aside just as upsert does, then writes the empty list it was
    // left with.
    store->remove(fp('b'));
    bad = badFiles();
    EXPECT_EQ(bad.size(), 2u);
    EXPECT_EQ(readText(file()), "[]");

    // a symbolic link in place of the list is not followed, and set aside as well
    writeText(root() / "target.json", "[]");
    // create_symlink fails if the path already exists, so the list must go first.
    fs::remove(file());
    fs::create_symlink(root() / "target.json", file());
    // The target is itself a valid empty list, so this result would be the same if the link were
    // followed. The unchanged target and the third file set aside are what show that the link
    // itself was moved.
    EXPECT_TRUE(store->load().empty());
    store->upsert({fp('c'), "c", at(1)});
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(file())));
    EXPECT_EQ(readText(root() / "target.json"), "[]");
    EXPECT_EQ(badFiles().size(), 3u);
}

TEST_F(PairedDeviceStoreTest, CorruptFileIsLoggedOnceAndTheSaveThatSetsItAsideSaysWhere) {
    const std::string precious = "[{\"fingerprint\":\"" + fp('a') + "\",\"label\":\"x\",";
    writeText(file(), precious);
    nimbrel::core::log::CaptureSink log;
    EXPECT_TRUE(store->load().empty());  // what the host does at start
    EXPECT_TRUE(store->load().empty());  // and at every reload of the menu
    // Two failed loads give one line. Without that limit each menu reload would repeat the
    // message.
    ASSERT_EQ(log.count("[PairedDeviceStore] " + file().string() + " cannot be used"), 1u);
    EXPECT_TRUE(log.contains("not a list of paired devices"));

    store->upsert({fp('b'), "new", at(5)});
    const auto bad = badFiles();
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(readText(product() / bad[0]), precious);
    EXPECT_EQ(log.count("aside as " + (product() / bad[0]).string()), 1u);
    // The list is sound again at this point, which makes the next damage a new event for the log.
    ASSERT_EQ(store->load().size(), 1u);

    // A list that is sound again, then damaged again, is reported again.
    log.clear();
    // Valid JSON of the wrong shape: the top level must be an array.
    writeText(file(), "{}");
    store->load();
    EXPECT_EQ(log.count("cannot be used"), 1u);
}

TEST_F(PairedDeviceStoreTest, FailedEncodingLeavesTheFile) {
    store->upsert({fp('a'), "a", at(1)});
    const std::string before = readText(file());
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 can't continue it, so the label can't be
    // encoded. upsert doesn't throw here; the new record is dropped and the earlier list stays as
    // it was.
    store->upsert({fp('b'), std::string("bad \xc3\x28 label"), at(2)});
    EXPECT_EQ(readText(file()), before);
}

TEST_F(PairedDeviceStoreTest, ConcurrentUpsertsLoseNothing) {
    constexpr int kThreads = 8;
    // Holds the threads until all eight have arrived, so that their first upserts overlap as much
    // as possible.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // The store is shared by reference, but i is copied because the loop goes on changing
            // it. Each thread adds five distinct fingerprints, so 8 * 5 = 40 records must remain;
            // two overlapping read-change-write cycles without mutual exclusion would lose some.
            start.arrive_and_wait();
            for (int j = 0; j < 5; ++j)
                store->upsert({fp(static_cast<char>('a' + i)) + std::to_string(j), "x", at(i)});
        });
    // Joining first makes the count final before the list is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(store->load().size(), static_cast<std::size_t>(kThreads * 5));
}

TEST_F(PairedDeviceStoreTest, SharedStoreLivesInTheProductFolder) {
    // Both calls must yield the same object, since separate stores on one path would not share
    // in-memory state such as a lock.
    EXPECT_EQ(&PairedDeviceStore::shared(), &PairedDeviceStore::shared());
    EXPECT_EQ(PairedDeviceStore::shared().fileURL().filename(), "PairedDevices.json");
    EXPECT_EQ(PairedDeviceStore::shared().fileURL().parent_path().filename(), "Nimbrel");
}
