#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "hostapp/file_transfer_receiver.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/settings/paths.hpp"
#include "protocol/file_transfer_message.hpp"

using namespace nimbrel::hostapp;
using nimbrel::protocol::FileTransferMessage;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes digestOf(const std::string& s) {
    auto d = nimbrel::platform::crypto::sha256(s);
    return Bytes(d.begin(), d.end());
}

std::vector<FileTransferMessage> one(FileTransferMessage m) { return {std::move(m)}; }

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        dest = fs::temp_directory_path() / ("nimbrel-ft-" + std::to_string(::getpid()));
        fs::remove_all(dest);
        FileTransferReceiver::Options o;
        o.destinationFolder = [this] { return dest; };
        o.reveal = [this](const fs::path& p) { revealed.push_back(p); };
        o.verificationExecutor = io.get_executor();
        receiver = FileTransferReceiver::create(io.get_executor(), o);
        receiver->setSendBulk([this](Bytes b) { sent.push_back(FileTransferMessage::decode(b)); });
    }
    void TearDown() override { fs::remove_all(dest); }

    void deliver(const FileTransferMessage& m) {
        receiver->handleBulkData(m.encode());
        run();
    }
    void run() {
        io.restart();
        io.run();
    }
    void offer(std::uint32_t id, const std::string& name, const std::string& contents) {
        deliver(FileTransferMessage::offer{id, name, contents.size(), digestOf(contents)});
    }
    void chunk(std::uint32_t id, std::uint64_t offset, const std::string& data) {
        deliver(FileTransferMessage::chunk{id, offset, Bytes(data.begin(), data.end())});
    }
    std::vector<FileTransferMessage> takeSent() { return std::exchange(sent, {}); }
    std::string read(const fs::path& p) { return nimbrel::platform::readWholeFile(p).value_or("<missing>"); }

    boost::asio::io_context io;
    fs::path dest;
    std::shared_ptr<FileTransferReceiver> receiver;
    std::vector<FileTransferMessage> sent;
    std::vector<fs::path> revealed;
};

}  // namespace

TEST_F(ReceiverTest, ReceivesVerifiesAndRevealsUnderTheLastNameComponent) {
    const std::string contents = "hello, file";
    offer(7, "../../somewhere/notes.txt", contents);
    ASSERT_EQ(takeSent(), (one(FileTransferMessage::accept{7, 0})));
    // Chunks may arrive in any order.
    chunk(7, 5, contents.substr(5));
    chunk(7, 0, contents.substr(0, 5));
    deliver(FileTransferMessage::complete{7});
    EXPECT_TRUE(takeSent().empty()) << "no progress below 512 KiB and nothing at the end";
    EXPECT_EQ(read(dest / "notes.txt"), contents);
    EXPECT_EQ(revealed, std::vector<fs::path>{dest / "notes.txt"});
    EXPECT_FALSE(fs::exists(dest / "notes.txt.nimbrel-partial"));
    EXPECT_FALSE(fs::exists(dest.parent_path() / "somewhere"));
}

TEST_F(ReceiverTest, UnusableNamesAreRejected) {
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
    EXPECT_EQ(fs::file_size(dest / "big.bin.nimbrel-partial"), 1000u);

    deliver(FileTransferMessage::abort{3});
    EXPECT_TRUE(fs::exists(dest / "big.bin.nimbrel-partial")) << "abort keeps the partial file";
    chunk(3, 1000, "zz");
    EXPECT_EQ(fs::file_size(dest / "big.bin.nimbrel-partial"), 1000u) << "idle: chunk ignored";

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
    const Case cases[] = {
        {step - 10, 5, false},   // ends just below
        {step - 10, 10, true},   // ends exactly on it
        {2 * step - 4, 8, true}, // runs across
        {0, 0, false},           // empty
    };
    for (const auto& c : cases) {
        deliver(FileTransferMessage::chunk{5, c.offset, Bytes(c.len, 1)});
        auto out = takeSent();
        if (c.progress) {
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
    chunk(8, 2, "cdEXTRA");  // would grow the file past its offered size
    chunk(8, 0, "abcd");
    EXPECT_EQ(read(dest / "a.txt.nimbrel-partial"), "abcd");
    // A second offer silently abandons the first; its chunks no longer land.
    offer(10, "b.txt", "12");
    takeSent();
    chunk(8, 0, "zzzz");
    EXPECT_EQ(read(dest / "a.txt.nimbrel-partial"), "abcd");
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(ReceiverTest, TamperedFileIsRemovedAndAborted) {
    offer(11, "doc.pdf", "the real contents");
    takeSent();
    testing::internal::CaptureStdout();
    chunk(11, 0, "the fake contents");
    deliver(FileTransferMessage::complete{11});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::abort{11})));
    EXPECT_EQ(out, "[FileTransferReceiver] Integrity check failed for \"doc.pdf\" \u2014 file removed\n");
    EXPECT_TRUE(fs::is_empty(dest)) << "nothing left behind";
    EXPECT_TRUE(revealed.empty());
}

TEST_F(ReceiverTest, ExistingFilesAreNeverReplaced) {
    fs::create_directories(dest);
    std::ofstream(dest / "photo.jpg") << "older photo";
    offer(12, "photo.jpg", "newer");
    chunk(12, 0, "newer");
    deliver(FileTransferMessage::complete{12});
    EXPECT_EQ(read(dest / "photo.jpg"), "older photo");
    EXPECT_EQ(read(dest / "photo (2).jpg"), "newer");
}

TEST_F(ReceiverTest, NewOfferDuringVerificationDoesNotTouchTheCheckedFile) {
    offer(13, "same.txt", "first file");
    chunk(13, 0, "first file");
    // Completion posts the check; a new offer of the same name arrives before it runs.
    receiver->handleBulkData(FileTransferMessage{FileTransferMessage::complete{13}}.encode());
    receiver->handleBulkData(
        FileTransferMessage{FileTransferMessage::offer{14, "same.txt", 6, digestOf("second")}}.encode());
    run();
    EXPECT_EQ(read(dest / "same.txt"), "first file");
    auto out = takeSent();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (FileTransferMessage{FileTransferMessage::accept{14, 0}}));
}

TEST_F(ReceiverTest, PlantedLinkAsPartialFileIsRefused) {
    fs::create_directories(dest);
    const fs::path outside = dest.string() + "-outside";
    std::ofstream(outside) << "precious";
    fs::create_symlink(outside, dest / "x.txt.nimbrel-partial");
    offer(15, "x.txt", "data");
    EXPECT_EQ(takeSent(), (one(FileTransferMessage::reject{15})));
    EXPECT_EQ(read(outside), "precious");
    fs::remove(outside);
}
