/*
 * Runs the whole host session coroutine against a real client endpoint, with capture, encoding,
 * input and time replaced by fakes. Datagrams between the two ends pass through an in-memory wire,
 * and one io_context on the test's thread carries both. A test sets the fixture's knobs, starts
 * the session, sends control or input messages, and then reads the decoded replies, video slices,
 * session count changes and log lines. Nothing moves unless the context is polled or the virtual
 * clock is advanced, so each step is followed by settling. Two plain tests at the middle cover the
 * restart bookkeeping and the permission error check without a session.
 */
#include "hostapp/session_loop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <thread>

#include "client/loss_injector.hpp"
#include "client/video_reassembly.hpp"
#include "core/log.hpp"
#include "core/off_thread.hpp"
#include "hostapp/file_transfer_receiver.hpp"
#include "hostkit/clipboard_monitor.hpp"
#include "hostkit/cursor_tracker.hpp"
#include "hostkit/input_injector.hpp"
#include "hostkit/system_display_source.hpp"
#include "protocol/binary_coder.hpp"
#include "protocol/input_message.hpp"
#include "protocol/packet.hpp"
#include "support/hostkit_fakes.hpp"
#include "support/session_fakes.hpp"
#include "transport/video_frame_envelope.hpp"
#include "transport/video_slicer.hpp"

using namespace nimbrel;
using namespace nimbrel::hostapp;
using core::Bytes;
using protocol::Channel;
using protocol::ControlMessage;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using nimbrel::testing::CountingInputBackend;
hostkit::DisplayDescriptor display(std::uint32_t id, double scale = 1.0) {
    return nimbrel::testing::fakeDisplay(id, scale);
}

class SessionLoopTest : public ::testing::Test {
  protected:
    // Some tests call this again to get a fresh pair of endpoints and fresh services within one
    // test. It does not reset the recorded results or the knobs, so such a test has to clear those
    // it compares.
    void SetUp() override {
        clock->attach(io);
        std::array<std::uint8_t, 32> k1{1}, k2{2};
        // Both ends share the session number 7 and get the two keys in opposite order, so that the
        // key one end uses in one direction is the key the other uses for it.
        host = transport::UDPSession::create(io.get_executor(), clock, 7, k2, k1, 0,
                                             [this](core::ByteSpan d) { wire.routeAtoB(d); });
        client = transport::UDPSession::create(io.get_executor(), clock, 7, k1, k2, 0,
                                               [this](core::ByteSpan d) {
                                                   // Dropping happens before the wire, so the client
                                                   // itself behaves normally and still receives
                                                   // everything the host sends; only the host is left
                                                   // without acknowledgements.
                                                   if (clientAcksLost && isAcknowledgement(d))
                                                       return;
                                                   wire.routeBtoA(d);
                                               });
        wire.setSessionA(host);
        wire.setSessionB(client);
        client->start(
            [this](Channel c, Bytes p) {
                if (c == Channel::control) {
                    try {
                        received.push_back(protocol::BinaryDecoder::decode<ControlMessage>(p));
                    } catch (const std::exception&) {
                    }
                } else if (c == Channel::video) {
                    if (auto s = transport::VideoSlice::parse(p)) slices.push_back(*s);
                }
            },
            [](auto) {});

        // The fakes come first and the assignments below replace some of them; in the other order
        // the replacements would be lost. The lambdas read the fixture's members when called, so a
        // test may change kind, env or fps after SetUp, as long as it does so before the session
        // asks.
        services = nimbrel::testing::fakeSessionServices(clock, backend);
        services.makePipeline = [this](asio::any_io_executor ex,
                                       const hostkit::PipelineConfiguration& c) {
            // Recording the configuration here also shows whether a pipeline was made at all:
            // tests take an empty list as proof that the session never got to streaming.
            configs.push_back(c);
            return hostkit::CapturePipeline::make(
                ex, c, {capture, nimbrel::testing::fakeEncoderFactory(encoder), clock});
        };
        services.identity = [this] {
            HostIdentity id;
            id.kind = kind;
            id.executablePath = "/x/nimbrel-host";
            return id;
        };
        services.getenv = [this](const char* n) -> std::optional<std::string> {
            auto it = env.find(n);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        services.targetFPS = [this] { return fps; };
    }

    // Closing both ends cancels their timers; a pending wait would otherwise keep the virtual
    // clock and the session alive through each other.
    void TearDown() override {
        closeAll();
        // The number of rounds is limited so that teardown ends even if timers are still pending
        // after it.
        for (int i = 0; i < 10 && clock->pendingTimers() > 0; ++i) clock->cancelAll();
        settle();
    }
    // Safe to call twice, and before a second SetUp, where it lets the previous pair finish its
    // work before the pointers are replaced.
    void closeAll() {
        if (client) client->close();
        if (host) host->close();
        settle();
    }

    void startSession(std::vector<hostkit::DisplayDescriptor> displays) {
        // The session gets a copy of services as they stand here or refers to them, so overrides
        // belong before this call. The completion handler sets ended whether the coroutine
        // returned or threw; tests tell the two apart by the goodbye and the log.
        asio::co_spawn(
            io,
            runSession(
                host, std::move(displays), [this](int d) { counts.push_back(d); }, services),
            [this](std::exception_ptr) { ended = true; });
        settle();
    }
    // Brings the session to the point where it can go no further without new input or a later
    // time. Every helper that sends something ends with this, so a test can check results on the
    // next line.
    void settle() {
        // Threads are joined off the io thread; what waits for a join resumes once it is done.
        for (int round = 0; round < 20'000; ++round) {
            // A poll that runs out of work leaves the context stopped, and later polls would then
            // do nothing, hence the restart before each one. Several passes pick up handlers
            // posted by the pass before.
            for (int i = 0; i < 5; ++i) {
                io.restart();
                io.poll();
            }
            if (core::offThreadInFlight() == 0) break;
            // With 20000 rounds of at least 200 us, a thread that never finishes holds a test up
            // for about 4 s of sleeping before it goes on.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    void clientSends(const ControlMessage& m) {
        client->send(protocol::BinaryEncoder::encode(m), Channel::control);
        settle();
    }
    // Picks the messages of one kind out of everything the client has decoded, in order of
    // arrival, and copies them, so the result stays valid when more messages come in.
    template <class Case>
    std::vector<Case> receivedOf() const {
        std::vector<Case> out;
        for (const auto& m : received)
            if (auto* c = m.as<Case>()) out.push_back(*c);
        return out;
    }

    // Declared first and so destroyed last: the endpoints and the fakes below hold executors or
    // handlers that belong to it.
    asio::io_context io;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    transport::LossInjector wire{0, 1};
    std::shared_ptr<transport::UDPSession> host, client;
    std::shared_ptr<CountingInputBackend> backend = std::make_shared<CountingInputBackend>();
    std::shared_ptr<nimbrel::testing::FakeCaptureService> capture =
        std::make_shared<nimbrel::testing::FakeCaptureService>();
    std::shared_ptr<nimbrel::testing::FakeCompressionSession::Log> encoder =
        std::make_shared<nimbrel::testing::FakeCompressionSession::Log>();
    SessionServices services;
    HostIdentity::Kind kind = HostIdentity::Kind::stableApp;
    std::map<std::string, std::string> env;
    double fps = 0;
    std::vector<hostkit::PipelineConfiguration> configs;
    std::vector<ControlMessage> received;
    std::vector<transport::VideoSlice> slices;
    // What the session reports to its owner: 1 when it starts to count and -1 when it ends. A list
    // of {1, -1} therefore also proves that the end was reported exactly once.
    std::vector<int> counts;
    bool ended = false;
    bool clientAcksLost = false;  // the client's acknowledgements never reach the host
    core::log::CaptureSink logs;

    // Looks at the flag in the packet header, which can be read without the session's keys. Bytes
    // that do not parse as a header are let through.
    static bool isAcknowledgement(core::ByteSpan d) {
        const auto h = protocol::PacketHeader::parse(d);
        return h && h->flags.contains(protocol::PacketFlags::ack);
    }
};

}  // namespace

// With no display there is nothing to offer, so the session returns before it is counted and
// before it sends anything, a goodbye included.
TEST_F(SessionLoopTest, EmptyDisplayListClosesWithoutCountOrDatagram) {
    startSession({});
    EXPECT_TRUE(ended);
    EXPECT_TRUE(counts.empty());
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(wire.forwardedAtoB(), 0);
}

// A host without a stable identity is refused unless the environment allows it. In the table a
// bare executable streams once the variable is "1", while an ad hoc app with "true" is still
// turned away. A refused session is counted and then uncounted like any other.
TEST_F(SessionLoopTest, LaunchIdentityGate) {
    struct Case {
        HostIdentity::Kind kind;
        std::optional<std::string> allow;
        bool streams;
    };
    const Case cases[] = {
        {HostIdentity::Kind::bareExecutable, std::nullopt, false},
        {HostIdentity::Kind::adHocApp, std::string("true"), false},
        {HostIdentity::Kind::bareExecutable, std::string("1"), true},
        {HostIdentity::Kind::stableApp, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // The old session must be wound down before SetUp replaces its endpoints, and the results
        // are cleared because SetUp leaves them as they were.
        closeAll();
        SetUp();
        received.clear();
        counts.clear();
        ended = false;
        kind = c.kind;
        env.clear();
        // A case without a value leaves the variable out of the map, so the lookup reports it as
        // unset, not as empty.
        if (c.allow) env["NIMBREL_ALLOW_UNSIGNED"] = *c.allow;
        startSession({display(1)});
        clientSends(ControlMessage::hello{});
        if (c.streams) {
            EXPECT_EQ(receivedOf<ControlMessage::welcome>().size(), 1u);
            EXPECT_EQ(counts, std::vector<int>{1});
            clientSends(ControlMessage::goodbye{});
            // The loop notices at the pipeline's next result.
            capture->deliver(hostkit::FrameStatus::complete, {{0, 0, 8, 8}});
            settle();
            EXPECT_TRUE(ended);
            EXPECT_EQ(counts, (std::vector<int>{1, -1}));
        } else {
            EXPECT_TRUE(receivedOf<ControlMessage::welcome>().empty());
            auto bye = receivedOf<ControlMessage::goodbye>();
            ASSERT_EQ(bye.size(), 1u);
            EXPECT_EQ(bye[0].reason, protocol::DisconnectReason::permissionDenied);
            EXPECT_TRUE(logs.contains(
                "[NimbrelHost] refusing capture: this copy lacks the bundle's stable identity."));
            EXPECT_EQ(counts, (std::vector<int>{1, -1}));
            EXPECT_TRUE(ended);
        }
    }
}

// Input that cannot be applied is explained by what the host checks: the XTEST extension of a
// reachable X server, or an X server that cannot be reached at all.
TEST_F(SessionLoopTest, InputWarningNamesTheXServersState) {
    struct Case {
        bool xtest;
        std::optional<bool> reachable;  // nothing: not known
        const char* line;
    };
    // Working input logs neither line. When input does not work, only a server known to be
    // unreachable gets the second line; a reachable one and one whose state is not known both get
    // the line about XTEST.
    for (const Case& c :
         {Case{true, true, nullptr}, Case{false, true, kInputNoXTestLine},
          Case{false, std::nullopt, kInputNoXTestLine}, Case{false, false, kInputNoXServerLine}}) {
        SCOPED_TRACE(::testing::Message() << c.xtest << " " << c.reachable.value_or(-1));
        closeAll();
        // Since this builds the services anew, a reachability answer set by the previous case does
        // not carry over into a case that sets none.
        SetUp();
        logs.clear();
        services.accessibilityTrusted = [x = c.xtest] { return x; };
        if (c.reachable) services.displayServerReachable = [r = *c.reachable] { return r; };
        startSession({display(1)});
        // The comparison is of pointers, which works because the table holds the same constants; a
        // null line matches neither, so both are then expected zero times.
        for (const char* line : {kInputNoXTestLine, kInputNoXServerLine})
            EXPECT_EQ(logs.count(line), line == c.line ? 1u : 0u) << line;
        // These words belong to macOS advice, which would mislead a user whose input goes through
        // an X server.
        for (const auto& l : logs.lines())
            for (const char* foreign : {"Accessibility", "CGEventPost", "System Settings"})
                EXPECT_EQ(l.find(foreign), std::string::npos) << l;
        clientSends(ControlMessage::goodbye{});
    }
}

// Any first message moves the session on, not just a hello: the client gets the welcome with the
// display list and the MAC address, and then the session sees that the client has left. It ends
// without a frame being delivered, since no pipeline was made.
TEST_F(SessionLoopTest, GoodbyeBeforeHelloStillGetsWelcomeThenEndsOnce) {
    startSession({display(0x10002, 2.0), display(3)});
    clientSends(ControlMessage::goodbye{});
    auto welcome = receivedOf<ControlMessage::welcome>();
    ASSERT_EQ(welcome.size(), 1u);
    const auto& profile = welcome[0].profile;
    EXPECT_EQ(profile.hostVersion, "0.5.0-p7");
    EXPECT_EQ(profile.protocolVersion, 1);
    EXPECT_EQ(profile.featureBits, 0u);
    ASSERT_EQ(profile.displays.size(), 2u);
    EXPECT_EQ(profile.displays[0].id, 2) << "low 16 bits of the display number";
    EXPECT_EQ(profile.displays[0].width, 640u);
    EXPECT_EQ(profile.displays[0].height, 480u);
    EXPECT_EQ(profile.displays[0].refreshRate, 120.0f);
    EXPECT_EQ(profile.displays[1].refreshRate, 60.0f);
    auto mac = receivedOf<ControlMessage::hostMACInfo>();
    ASSERT_EQ(mac.size(), 1u);
    EXPECT_EQ(mac[0].macAddress, "00:1a:2b:3c:4d:5e");
    EXPECT_TRUE(ended);
    EXPECT_EQ(counts, (std::vector<int>{1, -1}));
    EXPECT_TRUE(configs.empty()) << "no pipeline once disconnected";
}

TEST_F(SessionLoopTest, FramesPingAndBadInputWhileStreaming) {
    fps = 30;
    startSession({display(1)});
    clientSends(ControlMessage::hello{});
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].targetFPS, 30);
    EXPECT_EQ(configs[0].targetBitrate, 8'000'000);
    EXPECT_EQ(configs[0].codec, hostkit::VideoCodec::hevc);

    // One captured frame travels through the fake encoder, is cut into slices, crosses the wire
    // and is put together again here. Only one frame has been delivered so far, so all recorded
    // slices belong to it and can be reassembled without sorting them by frame.
    capture->deliver(hostkit::FrameStatus::complete, {{0, 0, 16, 16}});
    settle();
    ASSERT_FALSE(slices.empty());
    auto frame = transport::VideoSlicer::reassemble(slices);
    ASSERT_TRUE(frame.has_value());
    auto envelope = transport::VideoFrameEnvelope::parse(*frame);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_TRUE(envelope->isKeyframe) << "the first frame is forced to a keyframe";
    EXPECT_EQ(envelope->nalLengthSize, 4);
    EXPECT_EQ(slices[0].frameHeader.frameID, 0u);

    clientSends(ControlMessage::ping{7, 123456});
    auto pong = receivedOf<ControlMessage::pong>();
    ASSERT_EQ(pong.size(), 1u);
    EXPECT_EQ(pong[0].id, 7u);
    // The sending time comes back unchanged so that the client can measure the round trip on its
    // own clock; echoedAt is filled in by the host.
    EXPECT_EQ(pong[0].sentAt, 123456u);
    EXPECT_GT(pong[0].echoedAt, 0u);

    // Input that fails to decode costs one log line, with the bytes in decimal (0xFF becomes 255),
    // and does not end the session: the pointer and text messages that follow still reach the
    // backend.
    client->send(Bytes{0xFF, 0x01}, Channel::input);
    settle();
    EXPECT_EQ(logs.count("[NimbrelHost] input decode FAILED, payload 2 bytes: [255, 1]"), 1u);
    client->send(
        protocol::BinaryEncoder::encode(protocol::InputMessage{
            protocol::InputMessage::pointerAbsolute{0.5f, 0.5f, 1, protocol::ButtonMask{}}}),
        Channel::input);
    // The text is a distinctive word, so that the search through the log below cannot match it by
    // accident.
    client->send(protocol::BinaryEncoder::encode(
                     protocol::InputMessage{protocol::InputMessage::text{"hunter2"}}),
                 Channel::input);
    settle();
    EXPECT_GT(backend->events, 0);

    clientSends(ControlMessage::goodbye{});
    capture->deliver(hostkit::FrameStatus::complete, {{0, 0, 8, 8}});
    settle();
    EXPECT_TRUE(ended);
    // No line of any component tells what was sent; the injector's end-of-session line counts.
    for (const auto& line : logs.lines()) {
        for (const char* leak : {"pointerAbsolute", "hunter2", "inject:"})
            EXPECT_EQ(line.find(leak), std::string::npos) << "input in the log: " << line;
    }
    // The undecodable payload is in none of the three totals, because it never became an event for
    // the injector.
    EXPECT_EQ(logs.count("[InputInjector] session ended: 0 key, 1 text, 1 pointer"), 1u);
    EXPECT_EQ(counts, (std::vector<int>{1, -1}));
}

// One way for capture to fail at the start, with what the client and the log should then say. The
// two flags stand for log lines that must be present when true and absent when false.
struct SessionLoopStartFailureCase {
    const char* error;
    std::optional<bool> serverReachable;  // nothing: not known
    protocol::DisconnectReason reason;
    bool relaunchAdvice, serverGone;
};

class SessionLoopStartFailure : public SessionLoopTest,
                                public ::testing::WithParamInterface<SessionLoopStartFailureCase> {
};

TEST_P(SessionLoopStartFailure, SaysGoodbyeWithAdviceThatFitsTheError) {
    const auto& c = GetParam();
    // Two starts are set to fail, so a second attempt, if the session makes one, fails as well and
    // the session has to end.
    capture->failStarts = 2;
    capture->failText = c.error;
    if (c.serverReachable) services.displayServerReachable = [r = *c.serverReachable] { return r; };
    startSession({display(1)});
    clientSends(ControlMessage::hello{});
    auto bye = receivedOf<ControlMessage::goodbye>();
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0].reason, c.reason);
    EXPECT_TRUE(logs.contains("[NimbrelHost] capture failed to start on display 1: "));
    // Both lines are checked in both directions: advice to relaunch makes sense only after a
    // refusal of permission, and the line about the X server only when that server is gone.
    EXPECT_EQ(logs.contains("QUIT AND RELAUNCH Quorrel Host"), c.relaunchAdvice);
    EXPECT_EQ(logs.contains("[NimbrelHost] the X server went away; the session ends"),
              c.serverGone);
    EXPECT_TRUE(ended);
    EXPECT_EQ(counts, (std::vector<int>{1, -1}));
}

// The first two cases differ only in whether the server's state is known, and must come out alike.
// Only the declined capture gives permissionDenied; losing the server is reported to the client as
// protocolError, with the reason in the log.
INSTANTIATE_TEST_SUITE_P(
    Errors, SessionLoopStartFailure,
    ::testing::Values(
        SessionLoopStartFailureCase{"capture refused", std::nullopt,
                                    protocol::DisconnectReason::protocolError, false, false},
        SessionLoopStartFailureCase{"capture refused", true,
                                    protocol::DisconnectReason::protocolError, false, false},
        SessionLoopStartFailureCase{"the user declined screen capture", true,
                                    protocol::DisconnectReason::permissionDenied, true, false},
        SessionLoopStartFailureCase{"cannot reach the X server :9", false,
                                    protocol::DisconnectReason::protocolError, false, true}));

// The box compares each new display list with the display being streamed. A difference leaves one
// pending restart, runs the hook once, and stays pending until it is taken; taking it clears it.
TEST(SessionLoop, BoxAsksForARestartWhenTheStreamedDisplayChangesSizeOrGoes) {
    SessionBox box({display(1), display(2)});
    int hooks = 0;
    box.setStreamedDisplay(display(1));
    box.setOnRestart([&] { ++hooks; });
    EXPECT_FALSE(box.takePendingRestart());

    // Another display changes, or the same list comes again: nothing to do.
    auto wider2 = display(2);
    wider2.pixelSize.width += 100;
    box.setLiveDisplays({display(1), wider2});
    box.setLiveDisplays({display(1), wider2});
    EXPECT_EQ(hooks, 0);
    EXPECT_FALSE(box.takePendingRestart());

    auto smaller1 = display(1);
    smaller1.pixelSize = {1001, 701};
    box.setLiveDisplays({smaller1, wider2});
    box.setLiveDisplays({smaller1, wider2});
    EXPECT_EQ(hooks, 1) << "one restart for one change";
    EXPECT_TRUE(box.takePendingRestart());
    EXPECT_FALSE(box.takePendingRestart());

    // Once the new size is recorded as the streamed one, it matches the last list and nothing is
    // pending, as after a completed restart.
    box.setStreamedDisplay(smaller1);
    box.setLiveDisplays({});  // a listing that failed says nothing about the display
    EXPECT_FALSE(box.takePendingRestart());
    box.setLiveDisplays({wider2});  // removed
    EXPECT_EQ(hooks, 2);
    EXPECT_TRUE(box.takePendingRestart());

    // A change that came between choosing a display and starting it counts; a hook set then
    // runs at once.
    box.setStreamedDisplay(smaller1);
    int late = 0;
    box.setOnRestart([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_TRUE(box.takePendingRestart());
}

// The check goes by the error's text, regardless of upper or lower case, and looks at the cause
// inside a CaptureError as well as at a plain exception. A null pointer counts as no permission
// error.
TEST(SessionLoop, PermissionErrorsAreRecognised) {
    auto wrap = [](std::exception_ptr inner) {
        return std::make_exception_ptr(
            hostkit::CaptureError(hostkit::CaptureError::Case::streamStartFailed, inner));
    };
    EXPECT_TRUE(isScreenCapturePermissionError(
        wrap(std::make_exception_ptr(std::runtime_error("The user DECLINED the request")))));
    EXPECT_TRUE(isScreenCapturePermissionError(
        std::make_exception_ptr(std::runtime_error("Not Authorized to capture"))));
    EXPECT_FALSE(isScreenCapturePermissionError(
        wrap(std::make_exception_ptr(std::runtime_error("capture refused")))));
    EXPECT_FALSE(isScreenCapturePermissionError(nullptr));
}

TEST_F(SessionLoopTest, HelloWaitIsBounded) {
    startSession({display(1)});
    // The limit is approached in two steps, one second short of it and then exactly on it, so both
    // an early end and a late one would fail.
    clock->advance(kHelloTimeout - 1s);
    settle();
    EXPECT_FALSE(ended) << "still within the time for hello";
    clock->advance(1s);
    settle();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(receivedOf<ControlMessage::welcome>().empty());
    auto bye = receivedOf<ControlMessage::goodbye>();
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0].reason, protocol::DisconnectReason::timeout);
    EXPECT_EQ(counts, (std::vector<int>{1, -1}));
    EXPECT_TRUE(configs.empty());
}

// The goodbye alone has to wake the loop. If it were noticed only at the next captured frame, a
// still screen would keep the session and its capture running after the client had left.
TEST_F(SessionLoopTest, DisconnectEndsTheSessionWithoutWaitingForAFrame) {
    startSession({display(1)});
    clientSends(ControlMessage::hello{});
    ASSERT_EQ(configs.size(), 1u);
    clientSends(ControlMessage::goodbye{});
    EXPECT_TRUE(ended) << "no frame was delivered after the goodbye";
    EXPECT_EQ(counts, (std::vector<int>{1, -1}));
    EXPECT_EQ(capture->stops, 1);
}

// A client whose acknowledgements stop arriving while it keeps pinging: the answers wait behind
// the full window until the queue's bound, then the session ends with a line that says why and
// a goodbye, instead of dropping answers or waiting for the idle limit.
TEST_F(SessionLoopTest, ControlQueueOverflowEndsTheSessionWithGoodbyeAndAReason) {
    startSession({display(1)});
    clientSends(ControlMessage::hello{});
    ASSERT_EQ(configs.size(), 1u);
    clientAcksLost = true;
    const std::size_t before = received.size();
    std::uint32_t id = 0;
    // The clock stands still throughout, so the end can come only from the full queue and not from
    // a time limit. Up to 10000 pings are sent in bursts; settling after each lets the host answer
    // and lets its acknowledgements, which are not lost, free the client's own window.
    for (int burst = 0; burst < 100 && !ended; ++burst) {
        for (int i = 0; i < 100; ++i)
            client->send(
                protocol::BinaryEncoder::encode(ControlMessage{ControlMessage::ping{id++, 0}}),
                Channel::control);
        settle();
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(counts, (std::vector<int>{1, -1}));
    EXPECT_EQ(
        logs.count("[NimbrelHost] ending the session: control messages are not acknowledged: "),
        1u);
    // Only the acknowledgements were lost: the window of answers arrived, and the goodbye that
    // went out past the full window follows them.
    EXPECT_EQ(received.size() - before, 65u);
    EXPECT_EQ(receivedOf<ControlMessage::pong>().size(), 64u);
    const auto bye = receivedOf<ControlMessage::goodbye>();
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0].reason, protocol::DisconnectReason::timeout);
    EXPECT_TRUE(received.back().as<ControlMessage::goodbye>());
}

// A client that goes on pinging once a second while none of its acknowledgements arrive: its
// answers stay in flight (the window never fills), and after 10 s the session ends with a goodbye
// and a line that says why, long before the idle limit.
TEST_F(SessionLoopTest, ClientThatStopsAcknowledgingIsEndedAfterTenSeconds) {
    startSession({display(1)});
    clientSends(ControlMessage::hello{});
    ASSERT_EQ(configs.size(), 1u);
    clientAcksLost = true;
    std::uint32_t id = 0;
    // The ping is handled before the clock moves, so the nth call pings at second n - 1 and leaves
    // the time at second n.
    const auto pingForASecond = [&] {
        clientSends(ControlMessage::ping{id++, 0});
        clock->advance(1s);
        settle();
    };
    // The first ping, at 0 s, finds no answer owed and only creates one; the count starts with the
    // second, at 1 s. After nine calls the time is 9 s and the limit has not been reached. It is
    // reached by the ping at 11 s, the third in the loop below, hence the 10.0 s in the log.
    for (int s = 0; s < 9; ++s) pingForASecond();
    EXPECT_FALSE(ended) << "9 s is within the limit";
    // The 10 s count from the first ping heard while an answer is owed.
    for (int s = 0; s < 3 && !ended; ++s) pingForASecond();
    EXPECT_TRUE(ended);
    EXPECT_EQ(counts, (std::vector<int>{1, -1}));
    EXPECT_EQ(logs.count("[NimbrelHost] ending the session: control messages are not "
                         "acknowledged: the peer has gone on sending for 10.0 s"),
              1u);
    const auto bye = receivedOf<ControlMessage::goodbye>();
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0].reason, protocol::DisconnectReason::timeout);
}

TEST_F(SessionLoopTest, InputQueuedAfterGoodbyeNeverReachesTheInjector) {
    startSession({display(1)});
    clientSends(ControlMessage::hello{});
    // One burst: the goodbye, then key presses the client had queued behind it.
    client->send(protocol::BinaryEncoder::encode(ControlMessage{ControlMessage::goodbye{}}),
                 Channel::control);
    // Nothing is settled between the goodbye and the keys, so all of them are waiting at the host
    // together. The session must drop what is queued behind the goodbye, or keys would still be
    // pressed on a desktop the client has left.
    for (int i = 0; i < 40; ++i)
        client->send(protocol::BinaryEncoder::encode(protocol::InputMessage{
                         protocol::InputMessage::key{38, true, protocol::ModifierMask{}}}),
                     Channel::input);
    settle();
    EXPECT_TRUE(ended);
    EXPECT_EQ(backend->keyDowns, 0);
}

TEST_F(SessionLoopTest, SetUpFailureIsLoggedAndAnsweredWithGoodbye) {
    // The injector is made while the session is being set up, so throwing here stops it before it
    // is counted. The exception must not get lost: its text goes to the log, and the client hears
    // a protocolError goodbye instead of silence.
    services.makeInjector = [](asio::any_io_executor,
                               std::uint32_t) -> std::shared_ptr<hostkit::InputInjector> {
        throw std::runtime_error("cannot open display");
    };
    bool hostDisconnected = false;
    startSession({display(1)});
    EXPECT_TRUE(ended);
    EXPECT_TRUE(logs.contains("[NimbrelHost] session failed: cannot open display"));
    auto bye = receivedOf<ControlMessage::goodbye>();
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0].reason, protocol::DisconnectReason::protocolError);
    EXPECT_TRUE(counts.empty()) << "the session never got as far as being counted";
    // The session was closed: a later send reaches nobody.
    host->start([](Channel, Bytes) {}, [&](auto) { hostDisconnected = true; });
    // The goodbye has already been forwarded, so the count is taken now and compared after the
    // send; a closed endpoint adds no datagram.
    const auto before = wire.forwardedAtoB();
    host->send(Bytes{1}, Channel::control);
    settle();
    EXPECT_EQ(wire.forwardedAtoB(), before);
}

// Two limits apply at once: one wake per address per second, and a total per second across
// addresses. Without the second, a client could make the host send without bound by naming a new
// address each time.
TEST_F(SessionLoopTest, WakeRequestsAreRateLimited) {
    std::vector<std::string> woken;
    services.wakeOnLAN = [&](asio::any_io_executor, std::string mac) { woken.push_back(mac); };
    startSession({display(1)});
    clientSends(ControlMessage::hello{});
    for (int i = 0; i < 50; ++i)
        client->send(protocol::BinaryEncoder::encode(
                         ControlMessage{ControlMessage::wakeHost{"00:11:22:33:44:55"}}),
                     Channel::control);
    settle();
    EXPECT_EQ(woken.size(), 1u) << "one wake per address per second";
    for (int i = 0; i < 50; ++i) {
        char mac[18];
        // The last byte runs from 0x60 to 0x91 and so never repeats the 0x55 used above, which
        // means only the total can stop these. That first wake counts towards the total too. The
        // buffer holds the 17 characters and the terminating zero.
        std::snprintf(mac, sizeof mac, "00:11:22:33:44:%02x", i + 0x60);
        client->send(protocol::BinaryEncoder::encode(ControlMessage{ControlMessage::wakeHost{mac}}),
                     Channel::control);
    }
    settle();
    EXPECT_EQ(woken.size(), WakeRateLimiter::kMaxPerInterval) << "and a few per second in all";
    // A second on the virtual clock renews both limits: the address used first is accepted again,
    // and there is room in the total for it.
    clock->advance(1s);
    settle();
    clientSends(ControlMessage::wakeHost{"00:11:22:33:44:55"});
    EXPECT_EQ(woken.size(), WakeRateLimiter::kMaxPerInterval + 1);
    EXPECT_EQ(woken.back(), "00:11:22:33:44:55");
}
