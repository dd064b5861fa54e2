// Clipboard monitor with a fake clipboard on virtual time.
#include "hostkit/clipboard_monitor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "support/io_pump.hpp"

using nimbrel::testsupport::pollReady;

using namespace nimbrel;
using namespace nimbrel::hostkit;
using namespace std::chrono_literals;
using protocol::ControlMessage;

namespace {

struct FakePasteboard : Pasteboard {
    std::int64_t count = 10;
    std::map<std::string, core::Bytes> item;
    std::vector<std::string> dataAsked;
    int writes = 0;

    std::int64_t changeCount() override { return count; }
    std::vector<std::string> types() override {
        std::vector<std::string> out;
        for (auto it = item.rbegin(); it != item.rend(); ++it)
            out.push_back(it->first);  // any order
        return out;
    }
    std::shared_ptr<const core::Bytes> data(const std::string& type) override {
        dataAsked.push_back(type);
        auto it = item.find(type);
        if (it == item.end()) return nullptr;
        return std::make_shared<const core::Bytes>(it->second);
    }
    void write(const std::string& type, core::Bytes data) override {
        item = {{type, std::move(data)}};
        ++count;
        ++writes;
    }
    void copy(std::map<std::string, core::Bytes> next) {
        item = std::move(next);
        ++count;
    }
};

core::Bytes bytes(std::string_view s) {
    return core::Bytes(s.begin(), s.end());
}

struct MonitorTest : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    std::shared_ptr<FakePasteboard> board = std::make_shared<FakePasteboard>();
    std::shared_ptr<ClipboardMonitor> monitor =
        ClipboardMonitor::make(io.get_executor(), board, clock);
    std::vector<ControlMessage> control;
    std::vector<core::Bytes> bulk;

    MonitorTest() { clock->attach(io); }
    ~MonitorTest() override {
        monitor->stop();
        run();
    }
    void start() {
        monitor->start([this](ControlMessage m) { control.push_back(std::move(m)); },
                       [this](core::Bytes b) { bulk.push_back(std::move(b)); });
        run();
    }
    void run() { pollReady(io); }
    std::vector<ControlMessage> takeControl() { return std::exchange(control, {}); }
    std::optional<protocol::ClipboardPayload> received() {
        protocol::ClipboardReassembler r;
        std::optional<protocol::ClipboardPayload> out;
        for (const auto& d : std::exchange(bulk, {}))
            if (auto p = r.receive(d)) out = p;
        return out;
    }
};

ControlMessage offer(std::vector<std::string> types, std::uint32_t generation) {
    return ControlMessage::clipboardOffer{std::move(types), generation};
}

}  // namespace

TEST_F(MonitorTest, OffersTheCurrentItemAtOnceAndEachLocalChangeWithinAPoll) {
    board->item = {{"public.rtf", bytes("{\\rtf1}")},
                   {"public.utf8-plain-text", bytes("hi")},
                   {"public.html", bytes("<b>")}};
    start();
    EXPECT_EQ(takeControl(), (std::vector{offer({"public.utf8-plain-text", "public.rtf"}, 1)}));
    clock->advance(2s);
    EXPECT_TRUE(control.empty()) << "unchanged";
    board->copy({{"public.png", bytes("\x89PNG")}});
    clock->advance(500ms);
    EXPECT_EQ(takeControl(), (std::vector{offer({"public.png"}, 2)}));
    board->copy({{"public.html", bytes("<i>")}});
    clock->advance(500ms);
    EXPECT_TRUE(takeControl().empty()) << "nothing supported, nothing offered";
    EXPECT_EQ(monitor->localGeneration(), 3u) << "but the generation moved on";
    monitor->handleClientRequest("public.png", 2);
    run();
    EXPECT_TRUE(bulk.empty()) << "the item of generation 2 is gone";
}

TEST_F(MonitorTest, AnswersRequestsForTheCurrentGenerationWithBulkDatagrams) {
    board->item = {{"public.utf8-plain-text", core::Bytes(3000, 'x')},
                   {"com.example.private", bytes("p")}};
    start();
    takeControl();
    monitor->handleClientRequest("public.utf8-plain-text", 1);
    run();
    EXPECT_EQ(bulk.size(), 3u) << "3000 bytes plus framing take three datagrams";
    for (const auto& d : bulk) EXPECT_LE(d.size(), 1109u);
    EXPECT_EQ(received(),
              (protocol::ClipboardPayload{1, "public.utf8-plain-text", core::Bytes(3000, 'x')}));
    board->dataAsked.clear();
    monitor->handleClientRequest("com.example.private", 1);
    monitor->handleClientRequest("public.rtf", 1);  // not held
    run();
    EXPECT_TRUE(bulk.empty());
    EXPECT_EQ(board->dataAsked, (std::vector<std::string>{"public.rtf"}))
        << "unknown types are not looked up";
    board->item = {{"public.utf8-plain-text", {}}};
    monitor->handleClientRequest("public.utf8-plain-text", 1);
    run();
    EXPECT_TRUE(bulk.empty()) << "empty data";
}

// While the reply to a request still waits in the session's queue, the same request is not read
// and queued again; another type, a new generation, or the same request once the queue has
// drained is answered.
TEST_F(MonitorTest, ARepeatedRequestWhoseReplyStillWaitsIsNotAnsweredAgain) {
    std::size_t waiting = 0;
    monitor->setBulkBacklog([&] { return waiting; });
    board->item = {{"public.utf8-plain-text", core::Bytes(3000, 'x')},
                   {"public.rtf", bytes("{\\rtf1}")}};
    start();
    takeControl();
    monitor->handleClientRequest("public.utf8-plain-text", 1);
    run();
    EXPECT_EQ(bulk.size(), 3u);
    waiting = 2000;  // most of it still waits
    board->dataAsked.clear();
    for (int i = 0; i < 50; ++i) monitor->handleClientRequest("public.utf8-plain-text", 1);
    run();
    EXPECT_EQ(bulk.size(), 3u) << "no second copy";
    EXPECT_TRUE(board->dataAsked.empty()) << "nor a second read of the clipboard";

    monitor->handleClientRequest("public.rtf", 1);
    run();
    EXPECT_EQ(board->dataAsked, (std::vector<std::string>{"public.rtf"}));
    EXPECT_EQ(bulk.size(), 4u);
    monitor->handleClientRequest("public.utf8-plain-text", 1);
    run();
    EXPECT_EQ(bulk.size(), 7u) << "the last one answered was another";

    waiting = 0;
    monitor->handleClientRequest("public.utf8-plain-text", 1);
    run();
    EXPECT_EQ(bulk.size(), 10u) << "the queue has drained: answered again";
}

TEST_F(MonitorTest, ClientOffersAreAnsweredWithARequestForTheBestType) {
    start();
    takeControl();
    monitor->handleClientOffer({"public.png", "public.utf8-plain-text"}, 41);
    monitor->handleClientOffer({"public.html"}, 42);
    monitor->handleClientOffer({"public.png"}, 43);
    run();
    EXPECT_EQ(takeControl(), (std::vector<ControlMessage>{
                                 ControlMessage::clipboardRequest{"public.utf8-plain-text", 41},
                                 ControlMessage::clipboardRequest{"public.png", 43}}));
}

TEST_F(MonitorTest, ReceivedItemsAreWrittenAndNotOfferedBack) {
    start();
    takeControl();
    const protocol::ClipboardPayload item{9, "public.utf8-plain-text", core::Bytes(2500, 'y')};
    for (auto& d : protocol::encodeClipboardDatagrams(item)) monitor->handleIncomingBulkData(d);
    run();
    EXPECT_EQ(board->item.at("public.utf8-plain-text"), item.data);
    clock->advance(1s);
    EXPECT_TRUE(takeControl().empty()) << "our own write";
    EXPECT_EQ(monitor->localGeneration(), 1u);
    board->copy({{"public.utf8-plain-text", bytes("local")}});
    clock->advance(500ms);
    EXPECT_EQ(takeControl(), (std::vector{offer({"public.utf8-plain-text"}, 2)}));
    for (auto& d : protocol::encodeClipboardDatagrams({3, "public.html", bytes("<b>")}))
        monitor->handleIncomingBulkData(d);
    run();
    EXPECT_EQ(board->writes, 1) << "a type we cannot name on this side is not written";
}

TEST_F(MonitorTest, StopEndsPollingButNotTheHandlers) {
    board->item = {{"public.utf8-plain-text", bytes("a")}};
    start();
    takeControl();
    monitor->stop();
    run();
    board->copy({{"public.utf8-plain-text", bytes("b")}});
    clock->advance(5s);
    EXPECT_TRUE(control.empty());
    monitor->handleClientRequest("public.utf8-plain-text", 1);
    monitor->handleClientOffer({"public.rtf"}, 5);
    for (auto& d : protocol::encodeClipboardDatagrams({1, "public.rtf", bytes("{}")}))
        monitor->handleIncomingBulkData(d);
    run();
    EXPECT_EQ(received(), (protocol::ClipboardPayload{1, "public.utf8-plain-text", bytes("b")}));
    EXPECT_EQ(takeControl(),
              (std::vector<ControlMessage>{ControlMessage::clipboardRequest{"public.rtf", 5}}));
    EXPECT_EQ(board->item.count("public.rtf"), 1u);
}
