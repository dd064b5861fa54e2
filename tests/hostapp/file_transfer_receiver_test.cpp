/*
 * Drives the host's file receiver as a client would, with encoded messages, and checks both the
 * replies it sends and the files it leaves on disk. A transfer runs from offer through accept and
 * chunks to complete; the digest check then normally ends on another thread, so tests wait for an
 * outcome instead of assuming one. Replies gather in a vector filled while the io context is
 * pumped, while shown files are recorded under a lock. Much of the testing concerns partial files:
 * when they are resumed, kept, removed or refused. The last test runs two receivers side by side.
 */
#include "hostapp/file_transfer_receiver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/crypto/crypto.hpp"
#include "platform/settings/paths.hpp"
#include "protocol/file_transfer_message.hpp"
#include "support/io_pump.hpp"
#include "support/temp_dir.hpp"

using nimbrel::testsupport::pumpFor;
using nimbrel::testsupport::runToIdle;
using nimbrel::testsupport::stepUntil;

using namespace nimbrel::hostapp;
using nimbrel::protocol::FileTransferMessage;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes digestOf(const std::string& s) {
    auto d = nimbrel::platform::crypto::sha256(s);
    return Bytes(d.begin(), d.end());
}

// Wraps one message as a list, so that a comparison with all replies taken also fails when an
// extra one was sent.
std::vector<FileTransferMessage> one(FileTransferMessage m) {
    return {std::move(m)};
}

// Shown files, recorded from the receivers' verification threads.
struct Revealed {
    std::mutex mutex;
    std::vector<fs::path> paths;
    void add(const fs::path& p) {
        std::lock_guard lock(mutex);
        paths.push_back(p);
    }
    // Returns a copy, so callers can look through it without holding the lock while a check adds
    // to it.
    std::vector<fs::path> get() {
        std::lock_guard lock(mutex);
        return paths;
    }
};

// Owns one receiver and everything its callbacks refer to. The destination is a fresh temporary
// folder for each test.
class ReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FileTransferReceiver::Options o;
        o.destinationFolder = [this] { return dest; };
        o.reveal = [this](const fs::path& p) { revealed.add(p); };
        // Runs after the defaults are set and before the receiver is created, so an override can
        // still change the options. It is called from SetUp because a virtual call in the
        // constructor would not reach the derived class.
        configure(o);
        receiver = FileTransferReceiver::create(io.get_executor(), o);
        // The vector has no lock: replies have to arrive from handlers that the pumped io context
        // runs.
        receiver->setSendBulk([this](Bytes b) { sent.push_back(FileTransferMessage::decode(b)); });
    }
    virtual void configure(FileTransferReceiver::Options&) {}
    // The receiver goes first, because sent and revealed are declared after it and would otherwise
    // be destroyed while its callbacks still point to them.
    void TearDown() override { receiver.reset(); }

    // Passes the message through its wire encoding, then runs the handlers it caused. A check on
    // another thread may still be going when this returns.
    void deliver(const FileTransferMessage& m) {
        receiver->handleBulkData(m.encode());
        run();
    }
    void run() { runToIdle(io); }
    // Runs the io context until `done` holds; verification ends on another thread.
    template <class Pred>
    bool runUntil(Pred done) {
        // Pumps in slices of 2 ms so that the condition is looked at again between them, and gives
        // up with false after 30 seconds.
        return stepUntil([this] { pumpFor(io, std::chrono::milliseconds(2)); }, done,
                         std::chrono::seconds(30));
    }
    // Completes a transfer and waits for its outcome: a reply or a shown file.
    void complete(std::uint32_t id) {
        // The counts are taken before the message goes out: a quick outcome can arrive during
        // deliver, and counting later would miss it and wait in vain.
        const std::size_t replies = sent.size(), shown = revealed.get().size();
        deliver(FileTransferMessage::complete{id});
        const auto ended = [&] { return sent.size() > replies || revealed.get().size() > shown; };
        EXPECT_TRUE(runUntil(ended)) << "transfer " << id << " ended without an outcome";
    }
    // Announces the true size and digest of the contents. A test that wants a failed check sends
    // different bytes afterwards.
    void offer(std::uint32_t id, const std::string& name, const std::string& contents) {
        deliver(FileTransferMessage::offer{id, name, contents.size(), digestOf(contents)});
    }
    void chunk(std::uint32_t id, std::uint64_t offset, const std::string& data) {
        deliver(FileTransferMessage::chunk{id, offset, Bytes(data.begin(), data.end())});
    }
    // Empties the list as it returns it, so each check sees just the replies since the previous
    // call.
    std::vector<FileTransferMessage> takeSent() { return std::exchange(sent, {}); }
    std::string read(const fs::path& p) {
        // The marker keeps a file that cannot be read apart from an empty one.
        return nimbrel::platform::readWholeFile(p).value_or("<missing>");
    }

    boost::asio::io_context io;
    nimbrel::testsupport::TempDir tmp{"nimbrel-ft"};
    fs::path dest = tmp.path / "dest";  // not there yet: the receiver makes it
    std::shared_ptr<FileTransferReceiver> receiver;
    std::vector<FileTransferMessage> sent;
    Revealed revealed;
};

// The same receiver with the destination's free space under the test's control.
class LimitedSpaceTest : public ReceiverTest {
  protected:
    void configure(FileTransferReceiver::Options& o) override {
        // Reads the member at each call, so a test can change the free space between an offer and
        // its chunks.
        o.freeSpace = [this](const DestinationFolder&) { return freeSpace; };
    }
    // Empty means the free space is unknown, which does not cause an offer to be refused.
    std::optional<std::uint64_t> freeSpace;
};

}  // namespace

TEST_F(ReceiverTest, ReceivesVerifiesAndRevealsUnderTheLastNameComponent) {
    const std::string contents = "hello, file";
    offer(7, "../../somewhere/notes.txt", contents);
    ASSERT_EQ(takeSent(), (one(FileTransferMessage::accept{7, 0})));
    // Chunks may arrive in any order.
    chunk(7, 5, contents.substr(5));
    // The chunk at offset 5 came first and left a gap of five bytes at the start; this one fills
    // it, so the file is whole when the check begins.
    chunk(7, 0, contents.substr(0, 5));
    complete(7);
    EXPECT_TRUE(takeSent().empty()) << "no progress below 512 KiB and nothing at the end";
    EXPECT_EQ(read(dest / "notes.txt"), contents);
    EXPECT_EQ(revealed.get(), std::vector<fs::path>{dest / "notes.txt"});
    EXPECT_FALSE(fs::exists(dest / "notes.txt.nimbrel-partial"));
    EXPECT_FALSE(fs::exists(dest.parent_path() / "somewhere"));
}

TEST_F(ReceiverTest, UnusableNamesAreRejected) {
    // What counts is the last component: "dir/.." comes down to "..", and a name ending in nothing
    // usable or holding an escape character is refused.
    for (const char* name : {"..", "", "dir/..", ".", "bad\x1b[2Jname"}) {
        offer(1, name, "x");
        EXPECT_EQ(takeSent(), (one(FileTransferMessage::reject{1}))) << name;
    }
    // Names with a NUL decode (the wire allows them) but are refused here.
    deliver(FileTransferMessage::offer{2, std::string("a\0b", 3), 1, digestOf("x")});
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::reject{2})));
}

TEST_F(ReceiverTest, ResumesFromAnEarlierPartialFile) {
    fs::create_directories(dest);
    std::ofstream(dest / "big.bin.nimbrel-partial") << std::string(1000, 'a');
    deliver(FileTransferMessage::offer{3, "big.bin", 5000, digestOf("")});
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::accept{3, 1000})));
    // Accepting from offset 1000 must not truncate: the client will send only what follows.
    EXPECT_EQ(fs::file_size(dest / "big.bin.nimbrel-partial"), 1000u);

    deliver(FileTransferMessage::abort{3});
    EXPECT_TRUE(fs::exists(dest / "big.bin.nimbrel-partial")) << "abort keeps the partial file";
    chunk(3, 1000, "zz");
    EXPECT_EQ(fs::file_size(dest / "big.bin.nimbrel-partial"), 1000u) << "idle: chunk ignored";

    // The partial file is already as long as this offer, so there is nothing left to resume. The
    // transfer starts again at 0 and the old bytes are cut off.
    deliver(FileTransferMessage::offer{4, "big.bin", 1000, digestOf("")});
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::accept{4, 0})));
    EXPECT_EQ(fs::file_size(dest / "big.bin.nimbrel-partial"), 0u);
}

TEST_F(ReceiverTest, ProgressOnlyWhenAChunkReachesA512KiBBoundary) {
    const std::uint64_t step = 524288;
    deliver(FileTransferMessage::offer{5, "p.bin", 4 * step, digestOf("")});
    takeSent();
    struct Case {
        std::uint64_t offset;
        std::size_t len;
        bool progress;
    };
    // With a step of 524288 these chunks end at 524283, 524288 and 1048580; the second and third
    // reach or cross a multiple, the first does not. The empty chunk moves nothing.
    const Case cases[] = {
        {step - 10, 5, false},    // ends just below
        {step - 10, 10, true},    // ends exactly on it
        {2 * step - 4, 8, true},  // runs across
        {0, 0, false},            // empty
    };
    for (const auto& c : cases) {
        deliver(FileTransferMessage::chunk{5, c.offset, Bytes(c.len, 1)});
        auto out = takeSent();
        if (c.progress) {
            // The figure reported is the end of the chunk, not a sum of bytes received: the third
            // case reports 1048580 although hardly any data was sent.
            EXPECT_EQ(out, (one(FileTransferMessage::progress{5, c.offset + c.len})));
        } else {
            EXPECT_TRUE(out.empty()) << c.offset << "+" << c.len;
        }
    }
    deliver(FileTransferMessage::progress{5, 99});
    EXPECT_TRUE(takeSent().empty()) << "a client's progress is ignored";
}

TEST_F(ReceiverTest, ChunksOfOtherTransfersOrPastTheSizeAreIgnored) {
    offer(8, "a.txt", "abcd");
    takeSent();
    chunk(9, 0, "XXXX");
    // It would end at 2 + 7 = 9, while the offer was for 4 bytes.
    chunk(8, 2, "cdEXTRA");  // would grow the file past its offered size
    chunk(8, 0, "abcd");
    EXPECT_EQ(read(dest / "a.txt.nimbrel-partial"), "abcd");
    // A second offer silently abandons the first: its chunks no longer land, and its partial
    // file, given up by the client, goes.
    offer(10, "b.txt", "12");
    takeSent();
    chunk(8, 0, "zzzz");
    EXPECT_FALSE(fs::exists(dest / "a.txt.nimbrel-partial"));
    EXPECT_TRUE(takeSent().empty());
    // A new offer of the same file resumes it instead.
    chunk(10, 0, "1");
    // Same name and size under a new id: the one byte already stored counts, so the transfer goes
    // on from offset 1.
    deliver(FileTransferMessage::offer{11, "b.txt", 2, digestOf("12")});
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::accept{11, 1})));
}

TEST_F(ReceiverTest, TamperedFileIsRemovedAndAborted) {
    offer(11, "doc.pdf", "the real contents");
    takeSent();
    testing::internal::CaptureStdout();
    // Both texts are 17 bytes long, so the size is right and the digest alone gives the change
    // away.
    chunk(11, 0, "the fake contents");
    // The capture has to span the whole check, since the log line is printed when the digest turns
    // out wrong.
    complete(11);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::abort{11})));
    EXPECT_EQ(
        out, "[FileTransferReceiver] Integrity check failed for \"doc.pdf\" \u2014 file removed\n");
    EXPECT_TRUE(fs::is_empty(dest)) << "nothing left behind";
    EXPECT_TRUE(revealed.get().empty());
}

TEST_F(ReceiverTest, ExistingFilesAreNeverReplaced) {
    fs::create_directories(dest);
    std::ofstream(dest / "photo.jpg") << "older photo";
    offer(12, "photo.jpg", "newer");
    chunk(12, 0, "newer");
    // The name is settled without overwriting: the number goes before the extension, giving "photo
    // (2).jpg".
    complete(12);
    EXPECT_EQ(read(dest / "photo.jpg"), "older photo");
    EXPECT_EQ(read(dest / "photo (2).jpg"), "newer");
}

TEST_F(ReceiverTest, NewOfferDuringVerificationDoesNotTouchTheCheckedFile) {
    offer(13, "same.txt", "first file");
    chunk(13, 0, "first file");
    // Completion posts the check; a new offer of the same name arrives before it runs.
    receiver->handleBulkData(FileTransferMessage{FileTransferMessage::complete{13}}.encode());
    // Neither message has been handled yet, as the io context does not run until the wait below.
    // Both are therefore queued back to back, with the offer right behind the completion.
    receiver->handleBulkData(
        FileTransferMessage{FileTransferMessage::offer{14, "same.txt", 6, digestOf("second")}}
            .encode());
    // The check runs on its own thread and may finish before the offer is answered: wait for both.
    const FileTransferMessage accepted{FileTransferMessage::accept{14, 0}};
    // Each poll empties the list of replies, so they are gathered here across polls.
    std::vector<FileTransferMessage> out;
    EXPECT_TRUE(runUntil([&] {
        for (auto& m : takeSent()) out.push_back(std::move(m));
        return !revealed.get().empty() && !out.empty() && out.back() == accepted;
    }));
    // Had the new offer reopened the file under check, its truncation would have destroyed these
    // bytes.
    EXPECT_EQ(read(dest / "same.txt"), "first file");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), accepted);
}

TEST_F(ReceiverTest, PlantedLinkAsPartialFileIsRefused) {
    fs::create_directories(dest);
    const fs::path outside = dest.string() + "-outside";
    std::ofstream(outside) << "precious";
    // The link sits exactly where the receiver would open its partial file; writing through it
    // would change a file outside the destination.
    fs::create_symlink(outside, dest / "x.txt.nimbrel-partial");
    offer(15, "x.txt", "data");
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::reject{15})));
    EXPECT_EQ(read(outside), "precious");
    fs::remove(outside);
}

TEST_F(ReceiverTest, NamesAreTakenOnlyWhenEveryDerivedNameFits) {
    fs::create_directories(dest);
    // The longest derived name is the private one a completed file is checked under.
    const std::size_t longest = NAME_MAX - kDerivedNameExtra;
    // Here n is the length of the whole name, extension included: the fill character is repeated n
    // minus the extension's length.
    const auto of = [](char c, std::size_t n, const std::string& ext = "") {
        return std::string(n - ext.size(), c) + ext;
    };
    // Each accented letter takes two bytes, so the loop ends with zero or one byte to spare and
    // the padding below makes the length exact.
    std::string accented;  // multi-byte characters count by their bytes
    while (accented.size() + 2 <= longest) accented += "\xC3\xA9";
    accented += std::string(longest - accented.size(), 'c');
    struct Case {
        std::string name;
        bool taken;  // a file of that name exists already
        std::optional<std::string> savedAs;
    };
    // Lengths are tried on both sides of the limit. The taken name grows by the four bytes of "
    // (2)" and must still fit. The 231-byte name would make a partial name of 231 + 16 = 247
    // bytes, within the 255 of NAME_MAX, so it shows that the longer checking name sets the limit.
    const Case cases[] = {
        {of('a', longest), false, of('a', longest)},
        {of('b', longest, ".txt"), true, of('b', longest - 4) + " (2).txt"},
        {accented, false, accented},
        {of('d', longest + 1), false, std::nullopt},
        {of('e', 231), false, std::nullopt},  // its partial name fits, its checking name does not
        {of('f', NAME_MAX - kPartialSuffix.size()), false, std::nullopt},
        {of('g', NAME_MAX), false, std::nullopt},
        {of('h', NAME_MAX + 1), false, std::nullopt},
    };
    std::uint32_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.name.size()) + " bytes");
        ++id;
        if (c.taken) std::ofstream(dest / c.name) << "older";
        offer(id, c.name, "x");
        if (!c.savedAs) {
            EXPECT_EQ(takeSent(), (one(FileTransferMessage::reject{id})));
            continue;
        }
        ASSERT_EQ(takeSent(), (one(FileTransferMessage::accept{id, 0})));
        chunk(id, 0, "x");
        complete(id);
        EXPECT_TRUE(takeSent().empty());
        EXPECT_EQ(read(dest / *c.savedAs), "x");
        if (c.taken) {
            EXPECT_EQ(read(dest / c.name), "older");
        }
    }
    // Whether a name was accepted or refused, no partial file may remain.
    for (const auto& e : fs::directory_iterator(dest))
        EXPECT_EQ(e.path().string().find(kPartialSuffix), std::string::npos) << e.path();
}

TEST_F(ReceiverTest, FifoAtThePartialNameIsRefusedWithoutBlocking) {
    fs::create_directories(dest);
    const fs::path fifo = dest / "pipe.txt.nimbrel-partial";
    // Opening a FIFO for writing normally blocks until someone reads from it, which would stop
    // every session served by the same io thread.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const FileTransferMessage offer{
        FileTransferMessage::offer{20, "pipe.txt", 4, digestOf("data")}};
    receiver->handleBulkData(offer.encode());
    // The handlers run on a second thread so that this one can notice when they are stuck.
    auto handled = std::async(std::launch::async, [this] { run(); });
    // On a timeout the writer must be freed before the test returns: the future comes from
    // std::async, and its destructor waits for the task to end. Opening with O_NONBLOCK returns at
    // once even when there is no writer.
    if (handled.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // A reader lets the stuck open(2) return so that the test can end.
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        handled.wait();
        if (fd >= 0) ::close(fd);
        FAIL() << "the offer held the io thread in open(2)";
    }
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::reject{20})));
    EXPECT_TRUE(fs::is_fifo(fifo)) << "not ours: left as it is";
}

TEST_F(ReceiverTest, FailuresAfterAcceptAreAnswered) {
    // The partial file vanished before the check could take it.
    offer(60, "gone.txt", "data");
    chunk(60, 0, "data");
    // The receiver has accepted and stored the data, so the loss shows when the check tries to
    // take the file.
    fs::remove(dest / "gone.txt.nimbrel-partial");
    takeSent();
    complete(60);
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::abort{60})));

    // Something unreadable took its place: refused without blocking the check, put back as found.
    offer(61, "swapped.txt", "data");
    chunk(61, 0, "data");
    const fs::path partial = dest / "swapped.txt.nimbrel-partial";
    fs::remove(partial);
    // Opening this for reading would block as well, as nothing ever writes to it.
    ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0);
    takeSent();
    complete(61);
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::abort{61})));
    EXPECT_TRUE(fs::is_fifo(partial));
    EXPECT_TRUE(revealed.get().empty());
}

TEST_F(ReceiverTest, IntegrityLineShowsHiddenCharactersEscaped) {
    // Folder parts are dropped from the file name but still printed, as offered.
    const std::string offered = "\x1b[2J\xC2\x9B/caf\xC3\xA9 report\u202Efdp.exe\u2066\u200F";
    // The part after the slash becomes the file name, while the log line shows the whole offered
    // string.
    offer(70, offered, "the real contents");
    chunk(70, 0, "the fake contents");
    takeSent();
    testing::internal::CaptureStdout();
    complete(70);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::abort{70})));
    EXPECT_EQ(out,
              "[FileTransferReceiver] Integrity check failed for "
              "\"\\x1b[2J\\u009b/caf\xC3\xA9 report\\u202efdp.exe\\u2066\\u200f\" \u2014 file "
              "removed\n");
}

TEST_F(ReceiverTest, OfferBeyondTheRealFreeSpaceIsRejected) {
    // This fixture leaves the free-space option alone, so the size, 4 EiB, is compared with what
    // the real file system reports.
    deliver(FileTransferMessage::offer{30, "huge.bin", std::uint64_t{1} << 62, digestOf("")});
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::reject{30})));
    EXPECT_FALSE(fs::exists(dest / "huge.bin.nimbrel-partial"));
}

TEST_F(LimitedSpaceTest, OffersLargerThanTheFreeSpaceAreRejected) {
    fs::create_directories(dest);
    const fs::path resumable = dest / "r.bin.nimbrel-partial";
    std::ofstream(resumable) << std::string(600, 'a');
    struct Case {
        std::optional<std::uint64_t> free;
        std::string name;
        std::uint64_t size;
        std::optional<std::uint64_t> acceptedFrom;  // nothing: rejected
    };
    // Just the bytes still to come are compared with the free space, and an exact fit is accepted:
    // 1000 in 1000 passes, 1001 does not. For the resumed file 1601 - 600 = 1001 is too much and
    // 1600 - 600 = 1000 fits.
    const Case cases[] = {
        {1000, "a.bin", 1000, 0},
        {1000, "b.bin", 1001, std::nullopt},
        {1000, "r.bin", 1601, std::nullopt},     // 1001 beyond what the partial file holds
        {std::nullopt, "c.bin", UINT64_MAX, 0},  // the file system does not say: not refused
        {1000, "r.bin", 1600, 600},              // last: a later offer would supersede it
    };
    std::uint32_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.size));
        ++id;
        freeSpace = c.free;
        deliver(FileTransferMessage::offer{id, c.name, c.size, digestOf("")});
        if (c.acceptedFrom) {
            EXPECT_EQ(takeSent(), (one(FileTransferMessage::accept{id, *c.acceptedFrom})));
        } else {
            EXPECT_EQ(takeSent(), (one(FileTransferMessage::reject{id})));
        }
        // Checked after every case, so neither a refusal nor an offer of another name may shorten
        // or remove this file.
        EXPECT_EQ(fs::file_size(resumable), 600u) << "a refused offer leaves the partial file be";
    }
    EXPECT_FALSE(fs::exists(dest / "b.bin.nimbrel-partial"));
}

// The disk fills after the offer was accepted: the write fails part way (a file-size limit
// stands in for the full disk), the sender is told, and the log says how much room was left.
TEST_F(LimitedSpaceTest, WriteFailureAbortsAndLogsFreeSpaceAndOfferSize) {
    freeSpace = 5000;
    offer(80, "big.bin", std::string(5000, 'x'));
    ASSERT_EQ(takeSent(), (one(FileTransferMessage::accept{80, 0})));
    // Lowered after the accept, so that the figure in the log can be told from the one the offer
    // was judged by.
    freeSpace = 1000;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write return an error
    // that the receiver can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Just the soft limit is lowered; an unprivileged process could not raise the hard limit
    // again.
    limited.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    testing::internal::CaptureStdout();
    // Of the 2000 bytes the first 1000 fit under the limit. The attempt to write the rest fails,
    // which is why the log names offset 1000 and not 0.
    chunk(80, 0, std::string(2000, 'x'));
    const std::string out = testing::internal::GetCapturedStdout();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and signal handling belong to the whole process, so both are put back before the
    // results are checked.
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(takeSent(), (one(FileTransferMessage::abort{80})));
    // Compared as a prefix: the text inside the parentheses is left open, and what follows it is
    // searched for separately.
    EXPECT_EQ(
        out.rfind(
            "[FileTransferReceiver] Transfer of \"big.bin\" aborted: cannot write at offset 1000 (",
            0),
        0u)
        << out;
    EXPECT_NE(out.find("; 1000 bytes free in the destination folder, the offer is 5000 bytes\n"),
              std::string::npos)
        << out;
    // What arrived stays for a resume; later chunks of the aborted transfer are ignored.
    EXPECT_EQ(fs::file_size(dest / "big.bin.nimbrel-partial"), 1000u);
    chunk(80, 1000, "more");
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(LimitedSpaceTest, ChunksBeyondAnyFilePositionAreDroppedWithoutReply) {
    // The largest possible size keeps the offered size from ruling out the chunks below; they have
    // to fail on the file position itself.
    deliver(FileTransferMessage::offer{40, "far.bin", UINT64_MAX, digestOf("")});
    ASSERT_EQ(takeSent(), (one(FileTransferMessage::accept{40, 0})));
    const std::uint64_t lastPosition = static_cast<std::uint64_t>(INT64_MAX);
    struct Case {
        std::uint64_t offset;
        std::size_t length;
    };
    // The first starts at 2^63, which is negative as a signed offset. The second starts below the
    // limit and runs across it. The third ends exactly at UINT64_MAX, so the sum does not wrap and
    // matches the offered size.
    const Case cases[] = {{lastPosition + 1, 2}, {lastPosition - 1, 4}, {UINT64_MAX - 3, 3}};
    for (const auto& c : cases) {
        deliver(FileTransferMessage::chunk{40, c.offset, Bytes(c.length, 7)});
        EXPECT_TRUE(takeSent().empty()) << c.offset;
    }
    // The transfer goes on.
    chunk(40, 0, "ok");
    EXPECT_EQ(read(dest / "far.bin.nimbrel-partial"), "ok");
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(LimitedSpaceTest, EndingTheSessionCutsACheckShortAndKeepsThePartialFile) {
    // A partial file of 1 GiB whose blocks are all there (allocated, read back as zeros): the
    // transfer resumes from it and its check is long.
    const std::uint64_t size = std::uint64_t{1} << 30;
    fs::create_directories(dest);
    {
        const int fd = ::open((dest / "giant.bin.nimbrel-partial").c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // fallocate(2) itself: no slow emulation by writing zeros where it is not supported.
        const bool allocated = ::fallocate(fd, 0, 0, off_t(size - 1)) == 0;
        ::close(fd);
        // Without real blocks the file would be sparse and would not be resumed, so the test has
        // nothing to show on such a file system.
        if (!allocated) GTEST_SKIP() << "no room to allocate the test file";
    }
    // The digest of an empty string cannot match this file. A check that ran to its end would
    // therefore remove it, and its survival below shows that the check was cut short.
    deliver(FileTransferMessage::offer{50, "giant.bin", size, digestOf("")});
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::accept{50, size - 1})));
    // The one missing byte brings the file to its full size, so that completion starts the long
    // check.
    chunk(50, size - 1, "z");
    takeSent();
    deliver(FileTransferMessage::complete{50});
    receiver.reset();  // the session ends while the check reads
    run();
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(revealed.get().empty());
    ASSERT_TRUE(fs::exists(dest / "giant.bin.nimbrel-partial"));
    EXPECT_EQ(fs::file_size(dest / "giant.bin.nimbrel-partial"), size);
    // One entry means that the file is back under its partial name and no copy remains under the
    // private name used for checking.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
}

TEST_F(LimitedSpaceTest, SparseFilesAreNeverDigestedNorResumed) {
    // A giant offer whose data never came: one byte at its end, then complete.
    const std::uint64_t size = std::uint64_t{64} << 30;
    deliver(FileTransferMessage::offer{60, "sparse.bin", size, digestOf("")});
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::accept{60, 0})));
    // The file now has its full length, yet nearly all of it is a hole. Length alone therefore
    // cannot show that the data arrived.
    chunk(60, size - 1, "z");
    takeSent();
    deliver(FileTransferMessage::complete{60});
    // Answered at once, on the receiver's strand: no digest thread ever reads the holes.
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::abort{60})));
    EXPECT_FALSE(fs::exists(dest / "sparse.bin.nimbrel-partial"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 0);

    // Nor does a sparse partial file left from before count as received data.
    {
        std::ofstream(dest / "holes.bin.nimbrel-partial") << "x";
        // Extending the file this way adds a hole, not data. Judged by length it would look one
        // byte short of complete.
        fs::resize_file(dest / "holes.bin.nimbrel-partial", size - 1);
    }
    deliver(FileTransferMessage::offer{61, "holes.bin", size, digestOf("")});
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::accept{61, 0})));
    // The old file is emptied, so its hole cannot pass for received bytes later.
    EXPECT_EQ(fs::file_size(dest / "holes.bin.nimbrel-partial"), 0u);

    // A file whose every byte arrived is still checked and kept.
    offer(62, "whole.txt", "all of it");
    // Six bytes at 0 and three at 6 join without a gap to the nine offered.
    chunk(62, 0, "all of");
    chunk(62, 6, " it");
    takeSent();
    complete(62);
    EXPECT_EQ(read(dest / "whole.txt"), "all of it");
}

namespace {

const std::string kReceiverTestFingerprintA(64, 'a');
const std::string kReceiverTestFingerprintB(64, 'b');

// Builds the name a partial file has once an owner is set: the first 16 characters of the
// fingerprint stand between the file name and the suffix. The two test fingerprints differ within
// those characters.
std::string receiverTestPartialOf(const std::string& name, const std::string& fingerprint) {
    return name + "." + fingerprint.substr(0, 16) + ".nimbrel-partial";
}

// A folder that cannot be opened gives an end iterator and so a count of zero, without an
// exception.
std::size_t receiverTestEntriesIn(const fs::path& dir) {
    std::error_code ec;
    return std::size_t(std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

}  // namespace

TEST_F(ReceiverTest, PartialFilesBelongToTheDeviceThatStartedThem) {
    // Each call stands for a new session of the given device. The sessions share the destination
    // folder and the reply list, so what one leaves behind is there for the next.
    const auto session = [&](const std::string& fingerprint) {
        FileTransferReceiver::Options o;
        o.destinationFolder = [this] { return dest; };
        o.reveal = [this](const fs::path& p) { revealed.add(p); };
        auto r = FileTransferReceiver::create(io.get_executor(), o);
        r->setSendBulk([this](Bytes b) { sent.push_back(FileTransferMessage::decode(b)); });
        // The owner is set before any message is handled, because it goes into the name of the
        // partial file that an offer opens.
        r->setOwner(fingerprint);
        return r;
    };
    const std::string contents = "0123456789";
    using M = FileTransferMessage;
    auto a = session(kReceiverTestFingerprintA);
    a->handleBulkData(M{M::offer{1, "doc.txt", contents.size(), digestOf(contents)}}.encode());
    // Four of the ten bytes, "0123", are stored before the session ends.
    a->handleBulkData(M{M::chunk{1, 0, Bytes(contents.begin(), contents.begin() + 4)}}.encode());
    run();
    a.reset();  // the session ends mid-transfer: its partial stays for a resume
    // Runs whatever the released receiver still had queued before the folder is looked at.
    run();
    ASSERT_TRUE(fs::exists(dest / receiverTestPartialOf("doc.txt", kReceiverTestFingerprintA)));
    takeSent();

    // Another device offering the same file starts from nothing and leaves the first's alone.
    auto b = session(kReceiverTestFingerprintB);
    b->handleBulkData(M{M::offer{2, "doc.txt", contents.size(), digestOf(contents)}}.encode());
    run();
    EXPECT_EQ(takeSent(), (one(M::accept{2, 0})));
    EXPECT_EQ(read(dest / receiverTestPartialOf("doc.txt", kReceiverTestFingerprintA)), "0123");
    b.reset();
    run();

    // The device that started it resumes it.
    auto a2 = session(kReceiverTestFingerprintA);
    a2->handleBulkData(M{M::offer{3, "doc.txt", contents.size(), digestOf(contents)}}.encode());
    run();
    // The second device's session in between changed nothing: the first four bytes still count,
    // and the six that follow complete the file.
    EXPECT_EQ(takeSent(), (one(M::accept{3, 4})));
    a2->handleBulkData(M{M::chunk{3, 4, Bytes(contents.begin() + 4, contents.end())}}.encode());
    a2->handleBulkData(M{M::complete{3}}.encode());
    EXPECT_TRUE(runUntil([&] { return !revealed.get().empty(); }));
    EXPECT_EQ(read(dest / "doc.txt"), contents);
    EXPECT_FALSE(fs::exists(dest / receiverTestPartialOf("doc.txt", kReceiverTestFingerprintA)));
    a2.reset();
}

TEST_F(ReceiverTest, AbandonedPartialFilesAreBounded) {
    using M = FileTransferMessage;
    // Replies are dropped here, as this test judges by the contents of the folder.
    const auto session = [&](const std::string& fingerprint) {
        FileTransferReceiver::Options o;
        o.destinationFolder = [this] { return dest; };
        auto r = FileTransferReceiver::create(io.get_executor(), o);
        r->setSendBulk([](Bytes) {});
        r->setOwner(fingerprint);
        return r;
    };
    // Leaves ten of a hundred bytes behind, so each transfer has a partial file and none can be
    // complete.
    const auto start = [](FileTransferReceiver& r, std::uint32_t id, const std::string& name) {
        r.handleBulkData(M{M::offer{id, name, 100, digestOf("")}}.encode());
        r.handleBulkData(M{M::chunk{id, 0, Bytes(10, 'x')}}.encode());
    };
    // Device B keeps one partial of its own throughout.
    auto b = session(kReceiverTestFingerprintB);
    start(*b, 1, "mine.bin");
    run();
    b.reset();
    run();

    auto a = session(kReceiverTestFingerprintA);
    // Offers that supersede each other: each abandoned one is removed.
    for (std::uint32_t id = 1; id <= 50; ++id) start(*a, id, "s" + std::to_string(id) + ".bin");
    run();
    // Fifty offers leave one file: each new one removes the partial of the offer it replaces. The
    // other entry belongs to device B.
    EXPECT_EQ(receiverTestEntriesIn(dest), 2u) << "B's partial and A's latest";
    EXPECT_TRUE(fs::exists(dest / receiverTestPartialOf("s50.bin", kReceiverTestFingerprintA)));

    // Offers the client aborts: kept for a resume, but only the newest few.
    for (std::uint32_t id = 100; id < 150; ++id) {
        start(*a, id, "a" + std::to_string(id) + ".bin");
        a->handleBulkData(M{M::abort{id}}.encode());
    }
    run();
    // The 1 is device B's file, which does not count towards device A's allowance.
    EXPECT_LE(receiverTestEntriesIn(dest), 1 + FileTransferReceiver::kKeptPartials);
    EXPECT_TRUE(fs::exists(dest / receiverTestPartialOf("a149.bin", kReceiverTestFingerprintA)));

    // Across sessions too, at the end of each.
    for (int s = 0; s < 5; ++s) {
        // This session ends without an abort, so its partial file is left by the end of the
        // session itself. The earlier session of the same device is still open meanwhile.
        auto next = session(kReceiverTestFingerprintA);
        start(*next, 1, "n" + std::to_string(s) + ".bin");
        run();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct times
        next.reset();
        run();
    }
    a.reset();
    run();
    // Now an exact count: the limit must neither be exceeded nor make the receiver discard more
    // than it has to.
    EXPECT_EQ(receiverTestEntriesIn(dest), 1 + FileTransferReceiver::kKeptPartials);
    EXPECT_TRUE(fs::exists(dest / receiverTestPartialOf("mine.bin", kReceiverTestFingerprintB)))
        << "another device's";
}

TEST(FileTransferReceivers, OneSessionsLargeFileDoesNotHoldUpAnothersCheck) {
    boost::asio::io_context io;
    const nimbrel::testsupport::TempDir tmp("nimbrel-ft-two");
    const fs::path dest = tmp.path / "dest";
    // Guards order, which the reveal callbacks fill while other threads may be doing the same.
    std::mutex mutex;
    std::condition_variable shown;
    std::vector<std::string> order;
    FileTransferReceiver::Options big, small;
    big.destinationFolder = small.destinationFolder = [dest] { return dest; };
    // Holds the big check open until the small file is shown. If both checks shared one thread,
    // the small one could not begin, the wait would run out after 20 seconds and "big" would come
    // first.
    big.reveal = [&](const fs::path&) {
        // Still inside the big file's check: the small one must be able to finish meanwhile.
        {
            std::unique_lock lock(mutex);
            shown.wait_for(lock, std::chrono::seconds(20), [&] { return !order.empty(); });
            order.push_back("big");
        }
        shown.notify_all();
    };
    small.reveal = [&](const fs::path&) {
        {
            std::lock_guard lock(mutex);
            order.push_back("small");
        }
        shown.notify_all();
    };
    auto a = FileTransferReceiver::create(io.get_executor(), big);
    auto b = FileTransferReceiver::create(io.get_executor(), small);
    a->setSendBulk([](Bytes) {});
    b->setSendBulk([](Bytes) {});

    // 64 MiB of zeros, sent whole.
    const std::uint64_t bigSize = std::uint64_t{64} << 20;
    // The digest is built from 64 updates of 1 MiB each, so the full 64 MiB never has to be in
    // memory for it.
    nimbrel::platform::crypto::Sha256 h;
    const Bytes zeros(1 << 20, 0);
    for (std::uint64_t n = 0; n < bigSize / zeros.size(); ++n) h.update(zeros);
    const auto bigDigest = h.finalize();
    using M = FileTransferMessage;
    const auto put = [](FileTransferReceiver& r, M m) { r.handleBulkData(m.encode()); };
    put(*a, M::offer{1, "big.bin", bigSize, Bytes(bigDigest.begin(), bigDigest.end())});
    const Bytes piece(32768, 0);
    // 64 MiB in pieces of 32 KiB makes 2048 chunks, all queued before the io context starts to
    // run.
    for (std::uint64_t at = 0; at < bigSize; at += piece.size()) put(*a, M::chunk{1, at, piece});
    put(*a, M::complete{1});

    const std::string text = "hello, world";
    // Queued behind the whole big transfer, so the big check is asked for first and the small one
    // has to overtake it.
    put(*b, M::offer{2, "small.txt", text.size(), digestOf(text)});
    put(*b, M::chunk{2, 0, Bytes(text.begin(), text.end())});
    put(*b, M::complete{2});
    io.run();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_lock lock(mutex);
    // The wait is on the callbacks themselves, since the end of io.run is not taken as proof that
    // both files were shown. The deadline turns a missing callback into a failed comparison
    // instead of a hang.
    shown.wait_until(lock, deadline, [&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<std::string>{"small", "big"}));
    // Released before the receivers go, as a callback that is still to come needs this mutex.
    lock.unlock();
    a.reset();
    b.reset();
    EXPECT_EQ(fs::file_size(dest / "big.bin"), bigSize);
    fs::remove_all(dest);
}
