// A paired client against the real host: handshake, welcome, video, keyframes, pointer, ping,
// goodbye and the idle limit.
#include "core/log.hpp"
#include "e2e/host_fixture.hpp"
#include "hostapp/mac_address.hpp"
#include "protocol/noise_handshake.hpp"
#include "protocol/pairing_phrase.hpp"
// Xlib's macros must come after every other header.
#include <X11/Xlib.h>

using namespace nimbrel;
using namespace nimbrel::e2e;
using protocol::ControlMessage;
using testsupport::TestClient;

namespace {

[[maybe_unused]] ::testing::Environment* const privateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateHome);

std::pair<int, int> pointerOn(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return {-1, -1};
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(dpy);
    return {rx, ry};
}

using SessionE2E = HostFixture;

}  // namespace

TEST_F(SessionE2E, WelcomeListsTheDisplaysAndTheMacAddressFollows) {
    startHost();
    client = connectClient();
    ASSERT_TRUE(client);
    auto welcome = client->waitForControl<ControlMessage::welcome>(5s);
    ASSERT_TRUE(welcome);
    const auto& profile = welcome->profile;
    EXPECT_EQ(profile.hostVersion, "0.5.0-p7");
    EXPECT_EQ(profile.protocolVersion, 1);
    EXPECT_EQ(profile.featureBits, 0u);
    ASSERT_EQ(profile.displays.size(), displays.size());
    ASSERT_EQ(profile.displays.size(), 1u);
    EXPECT_EQ(profile.displays[0].id, displays[0].id & 0xFFFF);
    EXPECT_EQ(profile.displays[0].width, 640u);
    EXPECT_EQ(profile.displays[0].height, 480u);
    EXPECT_EQ(profile.displays[0].refreshRate, 60.0f);
    EXPECT_EQ(profile.displays[0].name, displays[0].name);

    const auto mac = hostapp::primaryMACAddress();
    if (mac) {
        auto info = client->waitForControl<ControlMessage::hostMACInfo>(2s);
        ASSERT_TRUE(info) << "the machine has " << *mac;
        EXPECT_EQ(info->macAddress, *mac);
        // The MAC info follows the welcome.
        const auto all = client->controlMessages();
        std::size_t w = all.size(), m = all.size();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].as<ControlMessage::welcome>() && w == all.size()) w = i;
            if (all[i].as<ControlMessage::hostMACInfo>() && m == all.size()) m = i;
        }
        EXPECT_LT(w, m);
    } else {
        EXPECT_FALSE(client->waitForControl<ControlMessage::hostMACInfo>(300ms));
    }
    EXPECT_EQ(counts(), std::vector<int>{1});
}

TEST_F(SessionE2E, FirstFrameIsAKeyframeThatDecodesToTheScreen) {
    drawPattern();
    startHost();
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitFor([&] { return !client->frames().empty(); }, 10s));
    const auto first = client->frames().front();
    EXPECT_EQ(first.header.frameID, 0u);
    EXPECT_EQ(first.header.displayID, displays[0].id & 0xFFFF);
    EXPECT_TRUE(first.header.isKeyframe);
    EXPECT_EQ(first.header.paritySliceCount, 0);
    ASSERT_TRUE(first.envelope.isKeyframe);
    EXPECT_EQ(first.envelope.nalLengthSize, 4);
    // HEVC carries VPS, SPS and PPS; H.264 (the fallback) SPS and PPS.
    EXPECT_EQ(first.envelope.parameterSets.size(),
              first.envelope.codec == transport::VideoFrameEnvelope::Codec::hevc ? 3u : 2u);

    testsupport::VideoDecoder decoder(first.envelope.codec);
    const auto pictures = decoder.decode(first.envelope);
    ASSERT_EQ(pictures.size(), 1u) << "the keyframe decodes on its own";
    ASSERT_EQ(pictures[0].width, 640);
    ASSERT_EQ(pictures[0].height, 480);
    const double psnr = psnrAgainstPattern(pictures[0]);
    EXPECT_GE(psnr, 35.0);
    // Spot check: the yellow bar is yellow, not some other colour that happens to be close.
    const auto yellow = rgbAt(pictures[0], 120, 120);
    EXPECT_NEAR(yellow[0], 235, 8);
    EXPECT_NEAR(yellow[1], 235, 8);
    EXPECT_NEAR(yellow[2], 16, 8);
}

TEST_F(SessionE2E, ChangesTravelAsPredictedFramesAndAKeyframeRequestYieldsAKeyframe) {
    drawPattern();
    startHost();
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitFor([&] { return !client->frames().empty(); }, 10s));
    testsupport::VideoDecoder decoder(client->frames().front().envelope.codec);

    // A change travels as a predicted frame (the pipeline's own start keyframe and the session's
    // request may both land on early frames, so look past those).
    auto predicted = [&]() -> std::optional<testsupport::ReceivedFrame> {
        for (const auto& f : client->frames())
            if (!f.envelope.isKeyframe) return f;
        return std::nullopt;
    };
    for (int i = 0; i < 60 && !predicted(); ++i) {
        nudge();
        client->waitFor([&] { return predicted().has_value(); }, 50ms);
    }
    ASSERT_TRUE(predicted());
    EXPECT_TRUE(predicted()->envelope.parameterSets.empty());
    EXPECT_FALSE(predicted()->header.isKeyframe);
    EXPECT_GT(predicted()->header.frameID, 0u);
    std::uint32_t expectedID = 0;
    for (const auto& f : client->frames()) EXPECT_EQ(f.header.frameID, expectedID++);

    const std::size_t before = client->frames().size();
    client->send(
        ControlMessage::requestKeyframe{static_cast<std::uint16_t>(displays[0].id & 0xFFFF)});
    // The loop takes the request after its next frame.
    auto keyframeAfter = [&] {
        const auto frames = client->frames();
        for (std::size_t i = before; i < frames.size(); ++i)
            if (frames[i].envelope.isKeyframe) return true;
        return false;
    };
    for (int i = 0; i < 100 && !keyframeAfter(); ++i) {
        nudge();
        client->waitFor(keyframeAfter, 50ms);
    }
    ASSERT_TRUE(keyframeAfter());
    // Every frame decodes in order, the requested keyframe also by a fresh decoder.
    const auto frames = client->frames();
    for (const auto& f : frames) EXPECT_NO_THROW(decoder.decode(f.envelope)) << f.header.frameID;
    for (std::size_t i = before; i < frames.size(); ++i) {
        if (!frames[i].envelope.isKeyframe) continue;
        EXPECT_FALSE(frames[i].envelope.parameterSets.empty());
        testsupport::VideoDecoder fresh(frames[i].envelope.codec);
        const auto pictures = fresh.decode(frames[i].envelope);
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_GE(psnrAgainstPattern(pictures[0]), 35.0);
        break;
    }
}

TEST_F(SessionE2E, PointerAbsoluteAtTheMiddleMovesThePointerToTheCentre) {
    startHost();
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForControl<ControlMessage::welcome>(5s));
    client->send(protocol::InputMessage::pointerAbsolute{0.25f, 0.75f, 0, {}});
    client->send(protocol::InputMessage::pointerAbsolute{0.5f, 0.5f, 0, {}});
    std::pair<int, int> at;
    client->waitFor(
        [&] {
            at = pointerOn(display());
            return at == std::pair<int, int>{320, 240};
        },
        3s);
    EXPECT_EQ(at, (std::pair<int, int>{320, 240}));
    // The cursor tracker reports the new place back to the client.
    auto position = client->waitForControl<ControlMessage::cursorPosition>(3s, [](const auto& p) {
        return std::fabs(p.x - 0.5f) < 0.01f && std::fabs(p.y - 0.5f) < 0.01f;
    });
    ASSERT_TRUE(position);
    EXPECT_EQ(position->displayID, displays[0].id & 0xFFFF);
}

TEST_F(SessionE2E, PingIsAnsweredWithPong) {
    startHost();
    client = connectClient();
    ASSERT_TRUE(client);
    client->send(ControlMessage::ping{7, 123456789});
    auto pong = client->waitForControl<ControlMessage::pong>(3s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->id, 7u);
    EXPECT_EQ(pong->sentAt, 123456789u);
    const auto uptimeUs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       core::SteadyClock::now().time_since_epoch())
                                       .count());
    EXPECT_GT(pong->echoedAt, 0u);
    EXPECT_LE(pong->echoedAt, uptimeUs) << "microseconds of the monotonic clock";
}

TEST_F(SessionE2E, GoodbyeEndsTheSessionOnce) {
    startHost();
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForControl<ControlMessage::welcome>(5s));
    EXPECT_EQ(counts(), std::vector<int>{1});
    client->send(ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
    ASSERT_TRUE(waitForEnded(1));
    // Whatever else still happens (frames in flight, the transport closing), -1 comes once.
    nudge();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counts(), (std::vector<int>{1, -1}));
}

TEST_F(SessionE2E, ThirtySilentSecondsOfVirtualTimeEndTheSession) {
    startHost({.virtualClock = true});
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForControl<ControlMessage::welcome>(5s));
    // The client falls silent: no acknowledgements, no keep-alives.
    client->closeSession();
    std::this_thread::sleep_for(100ms);
    // Time moves in keep-alive steps, each given to the host's threads before the next.
    auto step = [&](int seconds) {
        for (int i = 0; i < seconds; ++i) {
            virtualClock->advance(1s);
            nudge();
            std::this_thread::sleep_for(15ms);
        }
    };
    step(25);
    EXPECT_EQ(endedSessions(), 0) << "25 s of silence is within the limit";
    // Past the limit. The host's timers re-arm only once its threads get to them, which on a
    // loaded machine (or while the encoder is still being chosen) can take a few more ticks.
    step(10);
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (endedSessions() == 0 && std::chrono::steady_clock::now() < giveUp) step(1);
    ASSERT_TRUE(waitForEnded(1, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counts(), (std::vector<int>{1, -1}));
}

TEST_F(SessionE2E, RefusedKnocksGetNothingAfterTheHello) {
    startHost();
    core::log::CaptureSink logs;
    // Nothing paired yet: the knock is answered, the Noise message is not.
    {
        TestClient stranger;
        stranger.connect(port);
        EXPECT_EQ(stranger.handshake(600ms), TestClient::HandshakeResult::noNoise2);
        EXPECT_EQ(logs.count("[HostServer] refusing session: no paired devices."), 1u);
    }
    // Another key is paired, not this one.
    TestClient paired;
    paired.pairInto(keyFolder);
    {
        TestClient stranger;
        stranger.connect(port);
        EXPECT_EQ(stranger.handshake(600ms), TestClient::HandshakeResult::noNoise2);
        EXPECT_TRUE(logs.contains("[HostServer] refusing session: unpaired client key " +
                                  stranger.fingerprint().substr(0, 12)));
    }
    // A knock naming the paired key, but Noise run with another (unpaired) key.
    {
        TestClient impostor;
        impostor.connect(port);
        EXPECT_EQ(impostor.handshake(600ms, paired.publicKey()),
                  TestClient::HandshakeResult::noNoise2);
    }
    // A knock one byte short gets no hello at all.
    {
        TestClient shortKnock;
        shortKnock.connect(port);
        core::Bytes knock{'Q', 'X', 'G', '0'};
        const auto pub = shortKnock.publicKey();
        knock.insert(knock.end(), pub.begin(), pub.end() - 1);
        shortKnock.sendRaw(knock);
        EXPECT_FALSE(shortKnock.receiveRaw(500ms));
    }
    // The paired key itself is admitted.
    paired.connect(port);
    EXPECT_EQ(paired.handshake(), TestClient::HandshakeResult::ok);
    EXPECT_EQ(paired.hostKey(), platform::crypto::x25519::publicKey(hostKey));
    paired.startSession();
    paired.sendHello();
    EXPECT_TRUE(paired.waitForControl<ControlMessage::welcome>(5s));
    EXPECT_EQ(counts(), std::vector<int>{1});
    paired.send(ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
    EXPECT_TRUE(waitForEnded(1));
}

TEST_F(SessionE2E, BareExecutableWithoutTheOverrideIsRefusedWithPermissionDenied) {
    startHost({.allowUnsigned = false});
    client = connectClient();
    ASSERT_TRUE(client);
    auto goodbye = client->waitForControl<ControlMessage::goodbye>(5s);
    ASSERT_TRUE(goodbye);
    EXPECT_EQ(goodbye->reason, protocol::DisconnectReason::permissionDenied);
    ASSERT_TRUE(waitForEnded(1));
    EXPECT_EQ(counts(), (std::vector<int>{1, -1}));
    EXPECT_TRUE(client->controls<ControlMessage::welcome>().empty());
    EXPECT_TRUE(client->frames().empty());
}

TEST_F(SessionE2E, PairingThroughThePairingServiceAdmitsTheClient) {
    startHost({.acceptPairing = true});
    ASSERT_TRUE(server->pairingPort());
    const auto hostPublic = platform::crypto::x25519::publicKey(hostKey);
    TestClient stranger;
    EXPECT_FALSE(stranger.pairThroughService(*server->pairingPort(), "wrong words entirely"));
    TestClient c;
    const auto host =
        c.pairThroughService(*server->pairingPort(), protocol::PairingPhrase::derive(hostPublic));
    ASSERT_TRUE(host);
    EXPECT_EQ(*host, hostPublic);
    // The host stores the key once the pairing connection has finished.
    ASSERT_TRUE(
        c.waitFor([&] { return !protocol::KeychainStore::loadAllPeers(keyFolder).empty(); }, 5s));
    c.connect(port);
    ASSERT_EQ(c.handshake(), TestClient::HandshakeResult::ok);
    c.startSession();
    c.sendHello();
    EXPECT_TRUE(c.waitForControl<ControlMessage::welcome>(5s));
    // The one that failed to pair stays refused.
    stranger.connect(port);
    EXPECT_EQ(stranger.handshake(600ms), TestClient::HandshakeResult::noNoise2);
    c.send(ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
    EXPECT_TRUE(waitForEnded(1));
}

TEST_F(SessionE2E, SelectDisplaySwitchesTheStreamToThatMonitor) {
    scene->addMonitor("E2E-LEFT", 0, 0, 320, 480);
    scene->addMonitor("E2E-RIGHT", 320, 0, 320, 480);
    drawPattern();
    startHost();
    ASSERT_GE(displays.size(), 2u);
    client = connectClient();
    ASSERT_TRUE(client);
    auto welcome = client->waitForControl<ControlMessage::welcome>(5s);
    ASSERT_TRUE(welcome);
    ASSERT_EQ(welcome->profile.displays.size(), displays.size());
    ASSERT_TRUE(client->waitFor([&] { return !client->frames().empty(); }, 10s));
    const std::uint16_t first = client->frames().front().header.displayID;
    EXPECT_EQ(first, displays[0].id & 0xFFFF);
    const auto target = std::find_if(displays.begin(), displays.end(), [&](const auto& d) {
        return (d.id & 0xFFFF) != first && d.pixelSize.width == 320;
    });
    ASSERT_NE(target, displays.end());
    const std::uint16_t wanted = static_cast<std::uint16_t>(target->id & 0xFFFF);

    client->send(ControlMessage::selectDisplay{wanted, {320, 480, 1}});
    auto switched = [&] {
        for (const auto& f : client->frames())
            if (f.header.displayID == wanted) return true;
        return false;
    };
    for (int i = 0; i < 100 && !switched(); ++i) {
        nudge();
        client->waitFor(switched, 50ms);
    }
    ASSERT_TRUE(switched());
    const auto frames = client->frames();
    const auto it = std::find_if(frames.begin(), frames.end(),
                                 [&](const auto& f) { return f.header.displayID == wanted; });
    // A fresh pipeline: its counter starts again and its first frame is a keyframe of that monitor.
    EXPECT_EQ(it->header.frameID, 0u);
    ASSERT_TRUE(it->envelope.isKeyframe);
    testsupport::VideoDecoder decoder(it->envelope.codec);
    const auto pictures = decoder.decode(it->envelope);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 320);
    EXPECT_EQ(pictures[0].height, 480);
    // The bar at x = 320 on the screen (magenta) is at the picture's left edge.
    const auto magenta = rgbAt(pictures[0], 40, 120);
    EXPECT_NEAR(magenta[0], 235, 10);
    EXPECT_NEAR(magenta[1], 16, 10);
    EXPECT_NEAR(magenta[2], 235, 10);
    for (auto f = it; f != frames.end(); ++f) EXPECT_EQ(f->header.displayID, wanted);
}

TEST_F(SessionE2E, GoodbyeBeforeHelloStillGetsTheWelcomeThenEnds) {
    startHost();
    client = connectClient(/*sendHello=*/false);
    ASSERT_TRUE(client);
    client->send(ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
    EXPECT_TRUE(client->waitForControl<ControlMessage::welcome>(5s));
    ASSERT_TRUE(waitForEnded(1));
    EXPECT_EQ(counts(), (std::vector<int>{1, -1}));
}

TEST_F(SessionE2E, AMonitorAddedDuringTheSessionIsAnnounced) {
    startHost();
    client = connectClient();
    ASSERT_TRUE(client);
    // The watcher starts after the welcome and before the first frame's pipeline.
    ASSERT_TRUE(client->waitFor([&] { return !client->frames().empty(); }, 10s));
    scene->addMonitor("E2E-ADDED", 0, 0, 320, 240);
    auto changed = client->waitForControl<ControlMessage::displaysChanged>(
        5s, [](const auto& m) { return m.displays.size() == 2; });
    ASSERT_TRUE(changed);
    const auto added =
        std::find_if(changed->displays.begin(), changed->displays.end(),
                     [](const auto& d) { return d.width == 320 && d.height == 240; });
    ASSERT_NE(added, changed->displays.end());
    EXPECT_EQ(added->refreshRate, 60.0f);
    // The stream stays on the display it had.
    for (const auto& f : client->frames()) EXPECT_EQ(f.header.displayID, displays[0].id & 0xFFFF);
}
