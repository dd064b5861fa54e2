/*
 * Runs KeychainStore against real files in a folder supplied by the test fixture. The store keeps
 * own private keys under "keys" and peers' public keys under "peers", with file names derived from
 * labels. The tests cover where the folder lies, creation and reuse of keys with owner-only modes,
 * damaged and unreadable key files, and the saving, listing and deleting of peers. Several look
 * straight at the directory, because leftovers, modes and temporary names do not show in the
 * store's return values.
 */
#include "protocol/keychain_store.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "protocol/store_test_env.hpp"

using namespace nimbrel::protocol;
namespace crypto = nimbrel::platform::crypto;
namespace fs = std::filesystem;
using nimbrel::testing::ScopedUmask;

namespace {

class KeychainStoreTest : public nimbrel::testing::StoreTestEnv {};

// Gives empty bytes for a file that is missing or cannot be opened, so a test that depends on the
// file being there has to check that separately.
nimbrel::core::Bytes readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates missing parent folders and replaces existing contents. It bypasses the store, which lets
// tests plant files that the store itself would not write.
void writeAll(const fs::path& p, const nimbrel::core::Bytes& b) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

PublicKey randomPublic() {
    return crypto::x25519::publicKey(crypto::x25519::generatePrivateKey());
}

// Lists files and folders alike, hidden ones included, so leftover temporary files show up.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace

TEST_F(KeychainStoreTest, ProductFolderFollowsXdgDataHome) {
    EXPECT_EQ(KeychainStore::productFolder(), product());
    set("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(KeychainStore::productFolder(), root() / "home" / ".local" / "share" / "Nimbrel");
    unset("XDG_DATA_HOME");
    EXPECT_EQ(KeychainStore::productFolder(), root() / "home" / ".local" / "share" / "Nimbrel");
}

TEST_F(KeychainStoreTest, FirstRunCreatesOwnerOnlyKeyAndReusesIt) {
    // With mask 0 the system strips no permission bits, so 0600 and 0700 must come from the store
    // itself. The other two masks show that a stricter setting does no harm.
    for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
        // Without this the second and third rounds would find the key of the first and create
        // nothing.
        fs::remove_all(root() / "share");
        ScopedUmask umask(mask);
        const PrivateKey key = KeychainStore::loadOrGenerate(KeychainStore::kHostStaticLabel);
        const fs::path file = product() / "keys" / "com_nimbrel_host_static.key";
        ASSERT_TRUE(fs::exists(file)) << mask;
        // The file is the bare 32 key bytes, with no header or text encoding.
        EXPECT_EQ(readAll(file), nimbrel::core::Bytes(key.raw().begin(), key.raw().end()));
        EXPECT_EQ(mode(file), 0600u) << mask;
        EXPECT_EQ(mode(product() / "keys"), 0700u) << mask;
        EXPECT_EQ(mode(product()), 0700u) << mask;
        EXPECT_EQ(names(product() / "keys").count("com_nimbrel_host_static.key"), 1u);
        // The second call must read the file: a host that made a new key on each start would no
        // longer match the key its peers have stored.
        EXPECT_EQ(KeychainStore::loadOrGenerate(KeychainStore::kHostStaticLabel).raw(), key.raw());
    }
}

// A file of the wrong length cannot be used as a key, so a new one is made, but the old bytes are
// kept and the change of identity is logged. The sizes include both neighbours of 32.
TEST_F(KeychainStoreTest, KeyFileOfTheWrongSizeIsReplacedKeptAsideAndLogged) {
    const fs::path keys = product() / "keys";
    const fs::path file = keys / "com_nimbrel_host_static.key";
    std::size_t kept = 0;
    for (std::size_t size : {0u, 10u, 31u, 33u, 64u}) {
        nimbrel::core::log::CaptureSink log;
        // The fill byte depends on the size (0xaa for 10, 0xc1 for 33), so the file kept in this
        // round can be told from those of earlier rounds.
        const nimbrel::core::Bytes old(size, static_cast<std::uint8_t>(0xA0 + size));
        writeAll(file, old);
        const PrivateKey key = KeychainStore::loadOrGenerate(KeychainStore::kHostStaticLabel);
        EXPECT_EQ(readAll(file), nimbrel::core::Bytes(key.raw().begin(), key.raw().end())) << size;
        EXPECT_EQ(mode(file), 0600u);
        // The damaged file stays beside the new key, renamed with its time, contents untouched.
        std::optional<fs::path> aside;
        std::size_t damaged = 0;
        for (const auto& name : names(keys)) {
            // The prefix leaves out the live key file, so only copies set aside are counted.
            if (name.rfind("com_nimbrel_host_static.key.damaged-", 0) != 0) continue;
            ++damaged;
            if (readAll(keys / name) == old) aside = keys / name;
        }
        // Grows by one per round: an earlier damaged file must not be overwritten by a later one.
        EXPECT_EQ(damaged, ++kept) << size;
        ASSERT_TRUE(aside) << size;
        ASSERT_EQ(log.count("[KeychainStore] made a new identity"), 1u) << size;
        const std::string line = log.lines().front();
        // Above 32 bytes the message gives no exact size, so 33 and 64 share one text, while 31
        // gives "31 bytes".
        EXPECT_NE(line.find(size > 32 ? "more than 32 bytes" : std::to_string(size) + " bytes"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("kept as " + aside->string()), std::string::npos) << line;
    }
    // A sound key is neither replaced nor reported.
    nimbrel::core::log::CaptureSink log;
    const PrivateKey again = KeychainStore::loadOrGenerate(KeychainStore::kHostStaticLabel);
    EXPECT_EQ(readAll(file), nimbrel::core::Bytes(again.raw().begin(), again.raw().end()));
    EXPECT_TRUE(log.lines().empty());
}

// Being unable to read a key is not the same as having a damaged one. If the store made a new key
// here, a passing fault such as wrong permissions would cost the host its identity, so it throws
// and leaves the file system entry alone.
TEST_F(KeychainStoreTest, KeyFileThatCannotBeReadIsAnErrorNotANewIdentity) {
    const fs::path keys = product() / "keys";
    const fs::path file = keys / "com_nimbrel_host_static.key";
    fs::create_directories(keys);
    // The link's target is a well-formed 32-byte key, so the refusal can only be due to the link.
    const nimbrel::core::Bytes elsewhere(32, 0x42);
    writeAll(root() / "elsewhere.key", elsewhere);

    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"symbolic link", [&] { fs::create_symlink(root() / "elsewhere.key", file); }},
        {"folder in its place", [&] { fs::create_directories(file / "x"); }},
        {"FIFO in its place", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        // Removes the link itself, not what it points to, and also clears a non-empty folder.
        fs::remove_all(file);
        // With the FIFO in place, a plain blocking open for reading would wait for a writer, so a
        // store that did so would hang this test rather than fail it.
        c.make();
        EXPECT_THROW(KeychainStore::loadOrGenerate(KeychainStore::kHostStaticLabel),
                     std::system_error)
            << c.name;
        // symlink_status looks at the link without following it, which shows that the link was not
        // replaced.
        EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << c.name;
    }
    // Nothing was written through the link either.
    EXPECT_EQ(readAll(root() / "elsewhere.key"), elsewhere);

    if (::geteuid() != 0) {  // root reads any file
        fs::remove_all(file);
        writeAll(file, nimbrel::core::Bytes(32, 1));
        fs::permissions(file, fs::perms::none);
        EXPECT_THROW(KeychainStore::loadOrGenerate(KeychainStore::kHostStaticLabel),
                     std::system_error);
        // Read permission has to come back first, or readAll would return empty bytes whatever the
        // file holds.
        fs::permissions(file, fs::perms::owner_read);
        EXPECT_EQ(readAll(file), nimbrel::core::Bytes(32, 1));
    }
}

// Eight threads race to create the same missing key. Whichever wins, all must return the key that
// ends up on disk; a loser returning its own would use an identity that is gone at the next start.
TEST_F(KeychainStoreTest, ConcurrentFirstRunsAgreeOnOneKey) {
    for (int round = 0; round < 5; ++round) {
        fs::remove_all(root() / "share");
        constexpr int kThreads = 8;
        // Holds the threads until the last one has started, so that the calls overlap instead of
        // running one after another.
        std::latch start(kThreads);
        std::vector<crypto::Key32> keys(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Each thread writes only its own element of a vector that is not resized, so no
                // lock is needed.
                keys[static_cast<std::size_t>(i)] =
                    KeychainStore::loadOrGenerate(KeychainStore::kHostStaticLabel).raw();
            });
        // The threads use start and keys by reference, so they must end before the results are
        // read and the round's variables go away.
        for (auto& t : threads) t.join();
        for (const auto& k : keys) EXPECT_EQ(k, keys.front()) << round;
        EXPECT_EQ(readAll(product() / "keys" / "com_nimbrel_host_static.key"),
                  nimbrel::core::Bytes(keys.front().begin(), keys.front().end()));
    }
}

// Slashes and dots both become underscores, so a label cannot leave its folder: "../../etc" has
// six such characters and gives "______etc". A NUL is rejected instead of replaced; the
// string_view needs its explicit length of 3 to carry one.
TEST_F(KeychainStoreTest, LabelsMapToSafeFileNames) {
    EXPECT_EQ(KeychainStore::fileKeyURL("a/b.c", KeychainStore::FileKind::key),
              product() / "keys" / "a_b_c.key");
    EXPECT_EQ(KeychainStore::fileKeyURL("a/b.c", KeychainStore::FileKind::peer),
              product() / "peers" / "a_b_c.pub");
    EXPECT_EQ(KeychainStore::fileKeyURL("../../etc", KeychainStore::FileKind::peer),
              product() / "peers" / "______etc.pub");
    EXPECT_THROW(
        KeychainStore::fileKeyURL(std::string_view("a\0b", 3), KeychainStore::FileKind::peer),
        std::invalid_argument);
    KeychainStore::loadOrGenerate("a/b.c");
    EXPECT_TRUE(fs::exists(product() / "keys" / "a_b_c.key"));
}

// Saving under a label that exists replaces its key. A listing takes only regular files of exactly
// 32 bytes with a non-empty label and the suffix ".pub" in lower case, and passes over the rest
// without an error.
TEST_F(KeychainStoreTest, PeerListing) {
    EXPECT_TRUE(KeychainStore::loadAllPeers().empty());  // no folder at all

    const PublicKey a = randomPublic(), b = randomPublic(), b2 = randomPublic();
    KeychainStore::savePeer(a, "aaaa");
    KeychainStore::savePeer(b, "bbbb");
    KeychainStore::savePeer(b2, "bbbb");  // replaces
    const fs::path peers = product() / "peers";
    EXPECT_EQ(mode(peers), 0700u);
    EXPECT_EQ(mode(peers / "bbbb.pub"), 0600u);

    // Each entry from here on breaks one rule: too long, too short, wrong case, wrong suffix, no
    // label, a link to a good key, and a folder.
    writeAll(peers / "long.pub", nimbrel::core::Bytes(33, 1));
    writeAll(peers / "short.pub", nimbrel::core::Bytes(31, 1));
    writeAll(peers / "caps.PUB", nimbrel::core::Bytes(32, 2));
    writeAll(peers / "backup.pub.bak", nimbrel::core::Bytes(32, 3));
    writeAll(peers / ".pub", nimbrel::core::Bytes(32, 4));
    writeAll(root() / "target.key", nimbrel::core::Bytes(32, 5));
    fs::create_symlink(root() / "target.key", peers / "link.pub");
    fs::create_directories(peers / "dir.pub");

    auto listed = KeychainStore::loadAllPeersWithLabels();
    std::map<std::string, PublicKey> byLabel;
    for (auto& p : listed) byLabel[p.label] = p.publicKey;
    // Checked on the list, because the map would hide a label that was listed twice.
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(byLabel["aaaa"], a);
    EXPECT_EQ(byLabel["bbbb"], b2);

    const auto keys = KeychainStore::loadAllPeers();
    ASSERT_EQ(keys.size(), listed.size());
    // Both listings must agree in order too, not just in content.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], listed[i].publicKey);
}

// Deleting a label that was never saved is not an error, since the peer is absent afterwards
// either way. A removal that really fails must throw, or the caller would believe a peer was gone
// while it is still stored.
TEST_F(KeychainStoreTest, DeletePeer) {
    const PublicKey a = randomPublic();
    KeychainStore::savePeer(a, "aaaa");
    EXPECT_NO_THROW(KeychainStore::deletePeer("aaaa"));
    EXPECT_TRUE(KeychainStore::loadAllPeers().empty());
    EXPECT_NO_THROW(KeychainStore::deletePeer("never-saved"));

    // a removal that fails is reported
    fs::create_directories(product() / "peers" / "stuck.pub" / "inner");
    // The folder in the file's place is not empty, so it cannot be removed as a single entry.
    EXPECT_THROW(KeychainStore::deletePeer("stuck"), std::system_error);
}

// Each case puts something in the way of a different step: creating the folder, renaming over the
// target, and storing a new key.
TEST_F(KeychainStoreTest, WritesFailCleanlyAndReport) {
    // "peers" is a file: the folder cannot be created
    writeAll(product() / "peers", {1});
    EXPECT_THROW(KeychainStore::savePeer(randomPublic(), "x"), std::system_error);
    fs::remove(product() / "peers");

    // the rename onto a non-empty folder fails: the temporary file is removed again
    fs::create_directories(product() / "peers" / "x.pub" / "inner");
    EXPECT_THROW(KeychainStore::savePeer(randomPublic(), "x"), std::system_error);
    // Only the obstacle itself is left, so the failed save has cleaned up its temporary file.
    EXPECT_EQ(names(product() / "peers"), std::set<std::string>{"x.pub"});

    // "keys" is a file: no key can be written, so none is returned
    writeAll(product() / "keys", {1});
    // Returning a key that was not stored would give the caller an identity that is lost at the
    // next start.
    EXPECT_THROW(KeychainStore::loadOrGenerate("host"), std::system_error);
}

// Watches the folder while two saves run, because a temporary file is gone by the time savePeer
// returns. A new key has to appear under a hidden name without ".pub" and then be moved into
// place, so a listing made at the same moment does not pick up a half-written file.
TEST_F(KeychainStoreTest, TemporaryFilesNeverLookLikePeers) {
    // A watch can only be set on a folder that exists, and it has to be in place before the first
    // save.
    fs::create_directories(product() / "peers");
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, (product() / "peers").c_str(), IN_CREATE | IN_MOVED_TO), 0);
    KeychainStore::savePeer(randomPublic(), "abcd");
    KeychainStore::savePeer(randomPublic(), "abcd");

    alignas(inotify_event) char buf[4096];
    std::vector<std::pair<std::uint32_t, std::string>> events;
    // The descriptor is non-blocking, so read returns -1 once the queue is empty and the loop ends
    // instead of waiting for more events.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            // The name is padded with NUL bytes up to len, so it is read as a C string. A len of 0
            // means that no name follows.
            events.emplace_back(ev->mask, ev->len ? std::string(ev->name) : std::string());
            // Events vary in size: the next one starts after the fixed part plus this event's
            // padded name.
            p += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(fd);
    int created = 0;
    for (auto& [mask, name] : events) {
        if (mask & IN_CREATE) {
            ++created;
            EXPECT_FALSE(name.ends_with(".pub")) << name;
            EXPECT_TRUE(name.starts_with(".")) << name;
        }
        if (mask & IN_MOVED_TO) {
            EXPECT_EQ(name, "abcd.pub");
        }
    }
    // One temporary file per save. The count also keeps the test from passing when no events
    // arrive at all.
    EXPECT_EQ(created, 2);
    EXPECT_EQ(names(product() / "peers"), std::set<std::string>{"abcd.pub"});
}
