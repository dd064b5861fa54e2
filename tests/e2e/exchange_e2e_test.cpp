// What a session carries besides the picture: files from the client, the clipboard both ways,
// typed keys and system audio.
#include <pulse/simple.h>

#include <atomic>
#include <numbers>

#include "e2e/host_fixture.hpp"
#include "hostkit/x11/x11_clipboard.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/settings/paths.hpp"
#include "support/tone_player.hpp"
#include "support/tone_power.hpp"
// Xlib's macros must come after every other header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace nimbrel;
using namespace nimbrel::e2e;
using protocol::ControlMessage;
using protocol::FileTransferMessage;
using testsupport::TestClient;

namespace {

// Offers, requests and the desktop clipboard all use this one type string, so a received item can
// be compared with it directly.
constexpr const char* kText = "public.utf8-plain-text";

using ExchangeE2E = HostFixture;

core::Bytes bytesOf(const std::string& s) {
    return core::Bytes(s.begin(), s.end());
}

core::Bytes sampleFile(std::size_t size) {
    core::Bytes data(size);
    // The content is the same on every run. i * 131 alone would repeat every 256 bytes; adding i /
    // 7 breaks that, so misplaced data is more likely to show. At i = 7 the sum is 917 + 1 = 918,
    // which gives the byte 150.
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>((i * 131 + i / 7) & 0xFF);
    return data;
}

std::optional<std::string> readFile(const fs::path& p) {
    return platform::readWholeFile(p);
}

// Sends a whole file the way a client does: offer, then (after the accept) chunks that each fit
// one bulk datagram, then complete. Returns the accept's resume offset, or nothing.
std::optional<std::uint64_t> sendFile(TestClient& client, std::uint32_t id, const std::string& name,
                                      const core::Bytes& offered, const core::Bytes& sent) {
    // The digest and the size describe offered while the chunks come from sent. Passing two
    // different buffers plays a file that was damaged on the way.
    const auto digest = platform::crypto::sha256(offered);
    client.send(FileTransferMessage::offer{
        id, name, offered.size(), std::vector<std::uint8_t>(digest.begin(), digest.end())});
    std::optional<std::uint64_t> resume;
    client.waitFor(
        [&] {
            // Accepts are matched by transfer id, because the list also holds the messages of
            // earlier transfers.
            for (const auto& m : client.fileTransferMessages())
                if (auto* a = m.as<FileTransferMessage::accept>(); a && a->transferID == id) {
                    resume = a->resumeOffset;
                    return true;
                }
            return false;
        },
        5s);
    // Without an accept within 5 s no chunk and no complete are sent.
    if (!resume) return std::nullopt;
    constexpr std::size_t kChunk = 1000;
    // Sending begins where the host asked to resume. 40,000 bytes from offset 0 make 40 chunks;
    // min() shortens the last one when the size is no multiple of 1000, and an empty remainder
    // sends just the complete.
    for (std::size_t off = *resume; off < sent.size(); off += kChunk) {
        const std::size_t n = std::min(kChunk, sent.size() - off);
        client.send(FileTransferMessage::chunk{
            id, off,
            std::vector<std::uint8_t>(sent.begin() + static_cast<std::ptrdiff_t>(off),
                                      sent.begin() + static_cast<std::ptrdiff_t>(off + n))});
    }
    client.send(FileTransferMessage::complete{id});
    return resume;
}

using nimbrel::testsupport::powerAt;
using nimbrel::testsupport::TonePlayer;

}  // namespace

TEST_F(ExchangeE2E, SentFileArrivesVerifiedAndATamperedOneIsRemovedWithAbort) {
    const fs::path inbox = dir / "inbox";
    fs::create_directories(inbox);
    // The destination is stored as a file URL, before the host starts and before any offer is
    // made.
    platform::UserDefaults::standard().setString("nimbrel.fileTransferDestination",
                                                 "file://" + inbox.string());
    startHost();
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForControl<ControlMessage::welcome>(5s));

    // A name with folder parts is stored under its last component, inside the folder.
    const core::Bytes data = sampleFile(40'000);
    ASSERT_EQ(sendFile(*client, 11, "../../notes/report.bin", data, data),
              std::optional<std::uint64_t>(0));
    const fs::path arrived = inbox / "report.bin";
    // The file is complete under its final name only after the check, so its appearance there is
    // what the test waits for.
    ASSERT_TRUE(client->waitFor([&] { return fs::exists(arrived); }, 5s));
    EXPECT_EQ(readFile(arrived), std::string(data.begin(), data.end()));
    for (const auto& e : fs::directory_iterator(inbox))
        EXPECT_EQ(e.path().string().find(".nimbrel-partial"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(dir / "notes"));

    // The same name again, one byte changed on the way: removed, and the client is told.
    core::Bytes tampered = data;
    // Flipping one bit leaves the length as it was, so the size cannot give the damage away; the
    // digest has to.
    tampered[12'345] ^= 0x40;
    // This asks only whether the offer was accepted. An optional that holds offset 0 still counts
    // as true.
    ASSERT_TRUE(sendFile(*client, 12, "report.bin", data, tampered));
    auto aborted = [&] {
        for (const auto& m : client->fileTransferMessages())
            if (auto* a = m.as<FileTransferMessage::abort>(); a && a->transferID == 12) return true;
        return false;
    };
    ASSERT_TRUE(client->waitFor(aborted, 5s));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(inbox))
        names.push_back(e.path().filename().string());
    // The folder is listed after the abort has arrived, and the file from the first transfer must
    // be the only entry.
    EXPECT_EQ(names, std::vector<std::string>{"report.bin"}) << "no numbered copy, no partial file";
    EXPECT_EQ(readFile(arrived), std::string(data.begin(), data.end()))
        << "the first file is untouched";
    // The abort must name transfer 12 alone; the finished transfer 11 may not be called off
    // afterwards.
    for (const auto& m : client->fileTransferMessages())
        EXPECT_FALSE(m.as<FileTransferMessage::abort>() && m.transferID() == 11);
}

TEST_F(ExchangeE2E, ClipboardTextTravelsBothWays) {
    startHost();
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForControl<ControlMessage::welcome>(5s));
    // The desktop side is a clipboard object of the test's own on the same X display, so the text
    // has to pass through the X server to reach the host.
    hostkit::x11::X11Clipboard desktop(core::Clock::system(), display());

    // Host to client: an offer, the client's request, the item on bulk.
    desktop.write(kText, bytesOf("copied on the host \xc3\xa9"));
    auto offer = client->waitForControl<ControlMessage::clipboardOffer>(5s, [](const auto& o) {
        return std::find(o.types.begin(), o.types.end(), kText) != o.types.end();
    });
    ASSERT_TRUE(offer);
    // The request repeats the generation from the offer, which ties the item that comes back to
    // this very copy.
    client->send(ControlMessage::clipboardRequest{kText, offer->generation});
    ASSERT_TRUE(client->waitFor([&] { return !client->clipboardItems().empty(); }, 5s));
    const auto item = client->clipboardItems().front();
    EXPECT_EQ(item.type, kText);
    EXPECT_EQ(item.generation, offer->generation);
    EXPECT_EQ(item.data, bytesOf("copied on the host \xc3\xa9"));

    // Client to host: the client offers, the host asks, the client answers, the desktop has it.
    client->offerClipboard(kText, bytesOf("copied on the client"), 41);
    auto request = client->waitForControl<ControlMessage::clipboardRequest>(5s);
    ASSERT_TRUE(request);
    // The host has to hand back the generation the client chose, here 41.
    EXPECT_EQ(request->generation, 41u);
    std::optional<core::Bytes> onHost;
    // The wait's own result is ignored on purpose: onHost keeps the last value seen, and the
    // comparison below then prints it if the text never arrived.
    client->waitFor(
        [&] {
            const auto held = desktop.data(kText);
            onHost = held ? std::optional(*held) : std::nullopt;
            return onHost == bytesOf("copied on the client");
        },
        5s);
    EXPECT_EQ(onHost, bytesOf("copied on the client"));
}

TEST_F(ExchangeE2E, TypedKeyAndTextReachTheFocusedWindow) {
    Display* dpy = XOpenDisplay(display().c_str());
    ASSERT_NE(dpy, nullptr);
    XSetWindowAttributes a{};
    // Override-redirect keeps a window manager from placing or framing the window.
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask;
    const Window win =
        XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 640, 480, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy, win);
    // The server has to have mapped the window before it gets the focus, since focusing a window
    // that is not viewable is an X error.
    XSync(dpy, False);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    // The second sync makes sure the focus is set before the host starts and any key is sent.
    XSync(dpy, False);

    startHost();
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitForControl<ControlMessage::welcome>(5s));
    client->send(protocol::InputMessage::key{0x04, true, {}});  // the H key
    client->send(protocol::InputMessage::key{0x04, false, {}});
    client->send(protocol::InputMessage::text{"i!"});

    std::string typed;
    int released = 0;
    client->waitFor(
        [&] {
            // XPending() does not block when the queue is empty, so the condition returns and the
            // 5 s limit holds.
            while (XPending(dpy)) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.type == MappingNotify) {
                    // A program that types characters may change the keyboard mapping. Without
                    // this refresh Xlib would translate later key codes with the old table.
                    XRefreshKeyboardMapping(&ev.xmapping);
                } else if (ev.type == KeyPress) {
                    char buf[8] = {};
                    KeySym ks = 0;
                    // The return value is the number of bytes, and buf gets no terminating zero. A
                    // modifier such as Shift gives 0 bytes and so adds nothing to typed.
                    const int n = XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
                    typed.append(buf, static_cast<std::size_t>(std::max(n, 0)));
                } else if (ev.type == KeyRelease) {
                    ++released;
                }
            }
            // Three characters mean at least three releases. A Shift for the "!" would add one
            // more, so the count is a lower bound here and in the check below.
            return typed.size() >= 3 && released >= 3;
        },
        5s);
    // The key, then the typed text, in the order sent.
    EXPECT_EQ(typed, "hi!");
    EXPECT_GE(released, 3);
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
}

TEST_F(ExchangeE2E, AudioPacketsDecodeToThePlayedTone) {
    nimbrel::testing::PulseAudioServer pulse;
    setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    // Server, variable and tone come before the host, so there is a sound to capture when the
    // session starts.
    TonePlayer tone(1000);
    startHost({.systemAudio = true});
    client = connectClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->waitFor([&] { return client->audioPackets().size() >= 60; }, 10s));
    // This copy is taken before the mute, so the gap made below cannot disturb the timestamps or
    // the decoded tone.
    const auto packets = client->audioPackets();
    // Muted, the packets stop; unmuted, they come again.
    client->send(ControlMessage::audioMute{true});
    // The mute needs a moment to reach the host. Only packets that come after these 300 ms count
    // against it.
    std::this_thread::sleep_for(300ms);
    const std::size_t mutedAt = client->audioPackets().size();
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(client->audioPackets().size(), mutedAt + 2) << "at most a buffer already in hand";
    client->send(ControlMessage::audioMute{false});
    EXPECT_TRUE(client->waitFor([&] { return client->audioPackets().size() >= mutedAt + 20; }, 5s));
    // The session ends before the audio server does.
    client->send(ControlMessage::goodbye{protocol::DisconnectReason::userRequested});
    waitForEnded(1);

    const auto& first = packets.front();
    EXPECT_EQ(first.codec, transport::AudioPacket::Codec::aac);
    EXPECT_EQ(first.sampleRate, 48000u);
    EXPECT_EQ(first.channels, 2);
    // Milliseconds since the session's audio start, on one clock with the capture times.
    for (std::size_t i = 1; i < packets.size(); ++i)
        EXPECT_GE(packets[i].timestampMs, packets[i - 1].timestampMs);
    EXPECT_GT(packets.back().timestampMs, 0u);
    EXPECT_LT(packets.back().timestampMs, 60'000u);

    testsupport::AacDecoder decoder(static_cast<int>(first.sampleRate), first.channels);
    std::vector<float> mono;
    for (const auto& p : packets) {
        const auto pcm = decoder.decode(p);
        // The samples of the two channels alternate, so every second value is one channel. The
        // bound i + 1 drops an incomplete pair at the end.
        for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) mono.push_back(pcm[i]);
    }
    // 48,000 * 3 / 10 is 14,400 samples, or 0.3 s. With fewer, the iterator arithmetic on the next
    // line would reach back before the start of the vector.
    ASSERT_GE(mono.size(), 48000u * 3 / 10);
    // Only the end is measured, so a silent or unsettled beginning does not count. In 0.3 s each
    // frequency tested fits a whole number of periods (300 at 1000 Hz, 270 at 900 Hz), so a steady
    // tone hardly leaks into its neighbours.
    const std::vector<float> tail(mono.end() - 48000 * 3 / 10, mono.end());
    const double tonePower = powerAt(tail, 48000, 1000);
    EXPECT_GT(tonePower, 1.0);
    // A factor of 100 in power is 20 dB. The loop covers close neighbours as well as half and
    // double the frequency, so noise or a tone at the wrong speed would fail.
    for (double other : {500.0, 900.0, 1100.0, 2000.0})
        EXPECT_GT(tonePower, 100 * powerAt(tail, 48000, other)) << other;
    // The variable belongs to the whole process, and later tests must not look for a server that
    // is gone.
    unsetenv("PULSE_SERVER");
}
