// The host follows its displays during a session: a resolution change, a removed monitor and an
// X server that goes away and comes back.
#include <cstdlib>
#include <iostream>

#include "core/log.hpp"
#include "e2e/host_fixture.hpp"

using namespace nimbrel;
using namespace nimbrel::e2e;
using protocol::ControlMessage;

namespace {

using DisplaysE2E = HostFixture;

bool displaysE2eXrandr(const std::string& display, const std::string& args) {
    // The shell splits args into words, so one string can carry several xrandr options. The output
    // is thrown away, and success is judged by the exit status alone.
    const std::string cmd = "DISPLAY=" + display + " xrandr " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Switches Xvfb's output to a w x h mode (made first).
bool displaysE2eSetMode(const std::string& display, int w, int h) {
    const std::string name = std::to_string(w) + "x" + std::to_string(h) + "_e2e";
    auto n = [](int v) { return std::to_string(v); };
    // After the clock in MHz, a mode line lists visible size, sync start, sync end and total,
    // first across and then down. For 480 x 360 that is 480 488 496 504 and 360 368 376 384; the
    // steps of 8 keep each group rising.
    displaysE2eXrandr(display, "--newmode " + name + " 10 " + n(w) + " " + n(w + 8) + " " +
                                   n(w + 16) + " " + n(w + 24) + " " + n(h) + " " + n(h + 8) + " " +
                                   n(h + 16) + " " + n(h + 24));
    displaysE2eXrandr(display, "--addmode screen " + name);
    // Only this result counts. The two steps before it may fail when the mode exists already, and
    // the switch can still succeed.
    return displaysE2eXrandr(display, "--output screen --mode " + name);
}

// The first keyframe after `from` frames that starts a pipeline (frame 0), decoded.
std::optional<testsupport::Picture> displaysE2eRestartPicture(const testsupport::TestClient& c,
                                                              std::size_t from,
                                                              std::uint16_t* displayID = nullptr) {
    // This is a copy, so the indices and references below stay valid however many frames arrive
    // meanwhile.
    const auto frames = c.frames();
    for (std::size_t i = from; i < frames.size(); ++i) {
        const auto& f = frames[i];
        // Frame numbers start at 0 with each pipeline, and a decoder without history can begin
        // only at a keyframe. A frame has to meet both conditions to count as a restart.
        if (f.header.frameID != 0 || !f.envelope.isKeyframe) continue;
        // Each candidate gets a new decoder, so no state from an earlier pipeline or codec can
        // help it along.
        testsupport::VideoDecoder decoder(f.envelope.codec);
        auto pictures = decoder.decode(f.envelope);
        // A frame that yields no picture is passed over, and the search goes on. displayID is
        // therefore written only together with a returned picture.
        if (pictures.empty()) continue;
        if (displayID) *displayID = f.header.displayID;
        return pictures.front();
    }
    return std::nullopt;
}

}  // namespace

TEST_F(DisplaysE2E, AResolutionChangeIsAdoptedAnnouncedOnceAndGivenToTheNextSession) {
    drawPattern();
    startHost();
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitFor([&] { return !client->frames().empty(); }, 10s));
    // Taken before the mode changes, this index keeps frame 0 of the first pipeline out of the
    // search. Without it the old picture, at the old size, would be found at once.
    const std::size_t before = client->frames().size();

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(displaysE2eSetMode(display(), 480, 360));
    std::optional<testsupport::Picture> picture;
    // The condition also stores what it found, so picture holds the decoded frame once the wait
    // succeeds.
    ASSERT_TRUE(client->waitFor(
        [&] { return (picture = displaysE2eRestartPicture(*client, before)).has_value(); }, 10s))
        << "a keyframe of a new pipeline";
    const auto took = std::chrono::steady_clock::now() - t0;
    std::cout << "[measure] resolution change to first frame at the new size: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ(picture->width, 480);
    EXPECT_EQ(picture->height, 360);
    // The yellow bar (x 80..160) is still where it was: the picture is the screen, not a corner
    // scaled or shifted.
    const auto yellow = rgbAt(*picture, 120, 120);
    // x = 120 is the middle of the bar. Yellow means high red (235) and low blue (16), and the
    // margin of 12 leaves room for the loss in video coding.
    EXPECT_NEAR(yellow[0], 235, 12);
    EXPECT_NEAR(yellow[2], 16, 12);

    std::this_thread::sleep_for(1s);  // any second announcement of the same change would be here
    const auto changes = client->controls<ControlMessage::displaysChanged>();
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_EQ(changes[0].displays.size(), 1u);
    // Frames and messages carry 16-bit display ids, the low half of the host's own: 0x12345 would
    // travel as 0x2345.
    EXPECT_EQ(changes[0].displays[0].id, displays[0].id & 0xFFFF);
    EXPECT_EQ(changes[0].displays[0].width, 480u);
    EXPECT_EQ(changes[0].displays[0].height, 360u);
    // Every frame since then is of the same display, and the session goes on.
    for (const auto& f : client->frames()) EXPECT_EQ(f.header.displayID, displays[0].id & 0xFFFF);
    EXPECT_EQ(endedSessions(), 0);

    client->send(ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
    // The first session has to be over before the next client connects, so that the second welcome
    // belongs to a new session.
    ASSERT_TRUE(waitForEnded(1));
    client = connectClient();
    ASSERT_TRUE(client);
    auto welcome = client->waitForControl<ControlMessage::welcome>(5s);
    ASSERT_TRUE(welcome);
    ASSERT_EQ(welcome->profile.displays.size(), 1u);
    EXPECT_EQ(welcome->profile.displays[0].width, 480u);
    EXPECT_EQ(welcome->profile.displays[0].height, 360u);
    // The search starts at 0 here because this client is new and its list holds no frames of the
    // earlier session.
    ASSERT_TRUE(client->waitFor(
        [&] { return (picture = displaysE2eRestartPicture(*client, 0)).has_value(); }, 10s));
    EXPECT_EQ(picture->width, 480);
    EXPECT_EQ(picture->height, 360);
}

TEST_F(DisplaysE2E, AStreamedMonitorThatIsRemovedMovesTheSessionToTheRemainingDisplay) {
    // The monitor is added before the host starts, so it is in the host's first list. Its width of
    // 320 tells it apart from the remaining display, which is 640 wide.
    scene->addMonitor("E2E-LEFT", 0, 0, 320, 480);
    drawPattern();
    startHost();
    ASSERT_EQ(displays.size(), 2u);
    const auto left = std::find_if(displays.begin(), displays.end(),
                                   [](const auto& d) { return d.pixelSize.width == 320; });
    ASSERT_NE(left, displays.end());
    const auto other = std::find_if(displays.begin(), displays.end(),
                                    [](const auto& d) { return d.pixelSize.width == 640; });
    ASSERT_NE(other, displays.end());
    const auto leftID = static_cast<std::uint16_t>(left->id & 0xFFFF);
    const auto otherID = static_cast<std::uint16_t>(other->id & 0xFFFF);
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitFor([&] { return !client->frames().empty(); }, 10s));
    // The left monitor may be the first one shown already: wait for the pipeline this selection
    // starts (frame 0 of it), so that no start of it is still to come.
    const std::size_t selectedAt = client->frames().size();
    client->send(ControlMessage::selectDisplay{leftID, {320, 480, 1}});
    // Only frames from selectedAt on count, and only frame 0 of a pipeline. A later frame of a
    // left-hand stream that was already running would not prove that the selection has taken
    // effect.
    auto onLeft = [&] {
        const auto frames = client->frames();
        for (std::size_t i = selectedAt; i < frames.size(); ++i)
            if (frames[i].header.displayID == leftID && frames[i].header.frameID == 0) return true;
        return false;
    };
    // The wait is cut into at most 100 rounds of up to 50 ms, about 5 s in all, with a nudge() at
    // the start of each.
    for (int i = 0; i < 100 && !onLeft(); ++i) {
        nudge();
        client->waitFor(onLeft, 50ms);
    }
    ASSERT_TRUE(onLeft());
    // Counted once the left pipeline has started, so that its own frame 0 cannot pass for the
    // restart expected after the removal.
    const std::size_t before = client->frames().size();

    ASSERT_TRUE(displaysE2eXrandr(display(), "--delmonitor E2E-LEFT"));
    // The filter skips any announcement that still lists both monitors.
    auto changed = client->waitForControl<ControlMessage::displaysChanged>(
        5s, [](const auto& m) { return m.displays.size() == 1; });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->displays[0].id, otherID);
    std::uint16_t shown = 0;
    std::optional<testsupport::Picture> picture;
    ASSERT_TRUE(client->waitFor(
        [&] { return (picture = displaysE2eRestartPicture(*client, before, &shown)).has_value(); },
        10s));
    // The id comes from the same frame as the decoded picture, so id and size are checked on one
    // pipeline.
    EXPECT_EQ(shown, otherID);
    EXPECT_EQ(picture->width, 640);
    EXPECT_EQ(picture->height, 480);
    const auto frames = client->frames();
    EXPECT_EQ(frames.back().header.displayID, otherID);
    EXPECT_EQ(endedSessions(), 0);
}

TEST_F(DisplaysE2E, AnXServerRestartEndsTheSessionWithGoodbyeAndTheNextSessionStreams) {
    drawPattern();
    startHost();
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitFor([&] { return !client->frames().empty(); }, 10s));
    // Kept for the end of the test, where the monitor must have this id again on the restarted
    // server.
    const std::uint16_t shownBefore = client->frames().front().header.displayID;

    // The sink is in place before the server stops, so the counts below cover the end of the
    // running session as well as the refused one.
    core::log::CaptureSink log;
    stopXServer();
    auto bye = client->waitForControl<ControlMessage::goodbye>(3s);
    ASSERT_TRUE(bye) << "the client hears of it at once";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (endedSessions() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // Exactly one session may have ended: losing the server must not be counted twice.
    ASSERT_EQ(endedSessions(), 1);

    // A session while the server is away is refused with the reason, not with advice about a
    // permission grant.
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForControl<ControlMessage::goodbye>(5s));
    EXPECT_EQ(log.count("QUIT AND RELAUNCH"), 0u);
    // Each message is expected once, which keeps the two failures apart: the capture that was
    // running, and the start that never got a connection.
    EXPECT_EQ(log.count("ended: the X server went away"), 1u) << "the running capture";
    EXPECT_EQ(log.count("session failed: cannot connect to the X server"), 1u)
        << "the refused start";
    client->closeSession();

    startXServerAgain();
    const auto t0 = std::chrono::steady_clock::now();
    // Clients of the new server take atom numbers before anyone lists the monitors.
    for (int i = 0; i < 40; ++i) scene->atom(("E2E_ATOM_" + std::to_string(i)).c_str());
    client = connectClient();
    ASSERT_TRUE(client);
    auto welcome = client->waitForControl<ControlMessage::welcome>(5s);
    ASSERT_TRUE(welcome);
    ASSERT_EQ(welcome->profile.displays.size(), 1u);
    EXPECT_EQ(welcome->profile.displays[0].id, shownBefore) << "the same monitor, the same id";
    ASSERT_TRUE(client->waitFor([&] { return !client->frames().empty(); }, 10s));
    // The time runs from the point where the server is back, so it includes the atom requests, the
    // connection and the welcome.
    const auto took = std::chrono::steady_clock::now() - t0;
    std::cout << "[measure] X server back to first frame of a new session: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ(client->frames().front().header.displayID, shownBefore);
    EXPECT_EQ(log.count("capture failed to start"), 0u);
}

TEST_F(DisplaysE2E, AudioComesBackWhenTheAudioServerRestartsMidSession) {
    nimbrel::testing::PulseAudioServer pulse;
    // This has to come before startHost(), so that the host's audio finds the test's own server
    // and not the one on the desktop.
    setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    core::log::CaptureSink log;
    startHost({.systemAudio = true});
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitFor([&] { return client->audioPackets().size() >= 40; }, 10s));
    pulse.kill();
    // Packets already on their way get half a second to arrive. The count taken next is then a
    // fair baseline, and the 40 further packets have to come from the restarted server.
    std::this_thread::sleep_for(500ms);
    const std::size_t during = client->audioPackets().size();
    pulse.start();
    EXPECT_TRUE(client->waitFor([&] { return client->audioPackets().size() >= during + 40; }, 8s))
        << "audio flows again in the same session";
    EXPECT_EQ(endedSessions(), 0);
    // One line for the loss and one for the return: repeated attempts in between must not repeat
    // the message.
    EXPECT_EQ(log.count("system audio unavailable"), 1u);
    EXPECT_EQ(log.count("system audio is back"), 1u);
    // The session ends before the audio server does.
    client->send(ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
    // pulse is a local and goes away when this body ends, before the fixture's teardown, so the
    // session has to be ended here.
    waitForEnded(1);
}
