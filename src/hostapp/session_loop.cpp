#include "hostapp/session_loop.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "core/async_stream.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "hostapp/file_transfer_receiver.hpp"
#include "hostkit/audio_capture_engine.hpp"
#include "hostkit/capture_engine.hpp"
#include "hostkit/clipboard_monitor.hpp"
#include "hostkit/cursor_tracker.hpp"
#include "hostkit/input_injector.hpp"
#include "hostkit/system_display_source.hpp"
#include "protocol/binary_coder.hpp"
#include "protocol/file_transfer_message.hpp"
#include "protocol/input_message.hpp"
#include "transport/video_frame_envelope.hpp"
#include "transport/video_slicer.hpp"

namespace nimbrel::hostapp {

namespace asio = boost::asio;
using protocol::Channel;
using protocol::ControlMessage;
using core::Bytes;

// ---- SessionBox ----

void SessionBox::setDisconnected() {
    {
        std::lock_guard lock(mutex_);
        disconnected_ = true;
    }
    helloOrDisconnect_.resolve(true);
}

void SessionBox::signalHello() {
    {
        std::lock_guard lock(mutex_);
        helloReceived_ = true;
    }
    helloOrDisconnect_.resolve(true);
}

asio::awaitable<void> SessionBox::waitForHello() {
    (void)co_await helloOrDisconnect_.wait(asio::use_awaitable);
}

bool SessionBox::isDisconnected() const {
    std::lock_guard lock(mutex_);
    return disconnected_;
}

void SessionBox::requestKeyframe() {
    std::lock_guard lock(mutex_);
    pendingKeyframe_ = true;
}

bool SessionBox::takePendingKeyframe() {
    std::lock_guard lock(mutex_);
    return std::exchange(pendingKeyframe_, false);
}

void SessionBox::requestDisplaySwitch(std::uint16_t displayID) {
    std::lock_guard lock(mutex_);
    pendingDisplaySwitch_ = displayID;
}

std::optional<std::uint16_t> SessionBox::takePendingDisplaySwitch() {
    std::lock_guard lock(mutex_);
    return std::exchange(pendingDisplaySwitch_, std::nullopt);
}

void SessionBox::setLiveDisplays(std::vector<hostkit::DisplayDescriptor> displays) {
    std::lock_guard lock(mutex_);
    liveDisplays_ = std::move(displays);
}

std::vector<hostkit::DisplayDescriptor> SessionBox::liveDisplays() const {
    std::lock_guard lock(mutex_);
    return liveDisplays_;
}

void SessionBox::setAudioMuted(bool muted) {
    std::lock_guard lock(mutex_);
    audioMuted_ = muted;
}

bool SessionBox::audioMuted() const {
    std::lock_guard lock(mutex_);
    return audioMuted_;
}

// ---- conversions and helpers ----

protocol::DisplayDescriptor toProtocolDisplay(const hostkit::DisplayDescriptor& d) {
    protocol::DisplayDescriptor p;
    p.id = static_cast<std::uint16_t>(d.id & 0xFFFF);
    auto truncate = [](double v) -> std::uint32_t {
        if (!(v > 0)) return 0;
        if (v >= 4294967295.0) return 0xFFFFFFFFu;
        return static_cast<std::uint32_t>(v);
    };
    p.width = truncate(d.pixelSize.width);
    p.height = truncate(d.pixelSize.height);
    p.refreshRate = static_cast<float>(60.0 * d.scaleFactor);
    p.name = d.name;
    return p;
}

static std::string lowerCase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool isScreenCapturePermissionError(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const hostkit::CaptureError& e) {
        if (e.kind == hostkit::CaptureError::Case::streamStartFailed && e.cause)
            return isScreenCapturePermissionError(e.cause);
        return false;
    } catch (const hostkit::PipelineError& e) {
        if (e.kind == hostkit::PipelineError::Case::captureError && e.payload)
            return isScreenCapturePermissionError(e.payload);
        const std::string text = lowerCase(e.what());
        return text.find("declined") != std::string::npos ||
               text.find("not authorized") != std::string::npos;
    } catch (const std::exception& e) {
        const std::string text = lowerCase(e.what());
        return text.find("declined") != std::string::npos ||
               text.find("not authorized") != std::string::npos;
    } catch (...) {
        return false;
    }
}

static std::string errorText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

namespace {

std::uint64_t monotonicMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          core::SteadyClock::now().time_since_epoch())
                                          .count());
}

struct Senders {
    std::shared_ptr<transport::UDPSession> session;
    void control(const ControlMessage& m) const {
        Bytes bytes;
        try {
            bytes = protocol::BinaryEncoder::encode(m);
        } catch (const std::exception&) {
            return;  // a message that cannot be encoded is not sent
        }
        session->send(std::move(bytes), Channel::control);
    }
    void bulk(Bytes b) const { session->send(std::move(b), Channel::bulk); }
};

struct Received {
    Channel channel;
    Bytes payload;
};

void dispatchReceived(asio::any_io_executor ex, const Received& r, const Senders& send, SessionBox& box,
                      hostkit::InputInjector& injector, hostkit::ClipboardMonitor& monitor,
                      FileTransferReceiver& receiver, const SessionServices& services) {
    switch (r.channel) {
        case Channel::input: {
            try {
                auto msg = protocol::BinaryDecoder::decode<protocol::InputMessage>(r.payload);
                // Input never reaches a log, neither its kind nor its content.
                injector.inject(std::move(msg));
            } catch (const std::exception&) {
                std::string bytes = "[";
                for (std::size_t i = 0; i < std::min<std::size_t>(4, r.payload.size()); ++i) {
                    if (i) bytes += ", ";
                    bytes += std::to_string(r.payload[i]);
                }
                bytes += "]";
                core::log::line("[NimbrelHost] input decode FAILED, payload " +
                                std::to_string(r.payload.size()) + " bytes: " + bytes);
            }
            return;
        }
        case Channel::control: {
            ControlMessage msg;
            try {
                msg = protocol::BinaryDecoder::decode<ControlMessage>(r.payload);
            } catch (const std::exception&) {
                return;  // keep-alives and unknown tags alike
            }
            if (msg.as<ControlMessage::hello>()) {
                box.signalHello();
            } else if (auto* s = msg.as<ControlMessage::selectDisplay>()) {
                box.requestDisplaySwitch(s->displayID);
            } else if (msg.as<ControlMessage::goodbye>()) {
                box.setDisconnected();
            } else if (msg.as<ControlMessage::requestKeyframe>()) {
                box.requestKeyframe();
            } else if (auto* o = msg.as<ControlMessage::clipboardOffer>()) {
                monitor.handleClientOffer(o->types, o->generation);
            } else if (auto* q = msg.as<ControlMessage::clipboardRequest>()) {
                monitor.handleClientRequest(q->type, q->generation);
            } else if (auto* p = msg.as<ControlMessage::ping>()) {
                send.control(ControlMessage::pong{p->id, p->sentAt, monotonicMicros()});
            } else if (auto* m = msg.as<ControlMessage::audioMute>()) {
                box.setAudioMuted(m->muted);
            } else if (auto* w = msg.as<ControlMessage::wakeHost>()) {
                if (services.wakeOnLAN) services.wakeOnLAN(ex, w->macAddress);
            }
            return;
        }
        case Channel::bulk:
            if (!r.payload.empty() && protocol::FileTransferMessage::isFileTransferBulk(r.payload[0]))
                receiver.handleBulkData(r.payload);
            else
                monitor.handleIncomingBulkData(r.payload);
            return;
        case Channel::video:
        case Channel::audio:
            return;
    }
}

asio::awaitable<void> dispatchLoop(core::AsyncStream<Received> inbox, Senders send,
                                   std::shared_ptr<SessionBox> box,
                                   std::shared_ptr<hostkit::InputInjector> injector,
                                   std::shared_ptr<hostkit::ClipboardMonitor> monitor,
                                   std::shared_ptr<FileTransferReceiver> receiver,
                                   SessionServices services) {
    const auto ex = co_await asio::this_coro::executor;
    while (auto item = co_await inbox.next()) {
        dispatchReceived(ex, *item, send, *box, *injector, *monitor, *receiver, services);
    }
}

asio::awaitable<void> watchDisplays(hostkit::SystemDisplaySource* source,
                                    std::shared_ptr<SessionBox> box, Senders send) {
    auto changes = source->displayChanges;
    while (auto list = co_await changes.next()) {
        if (box->isDisconnected()) co_return;
        box->setLiveDisplays(*list);
        std::vector<protocol::DisplayDescriptor> converted;
        for (const auto& d : *list) converted.push_back(toProtocolDisplay(d));
        send.control(ControlMessage::displaysChanged{std::move(converted)});
    }
}

asio::awaitable<void> forwardCursor(core::AsyncStream<ControlMessage> messages, Senders send) {
    while (auto m = co_await messages.next()) send.control(*m);
}

asio::awaitable<void> audioTask(std::shared_ptr<hostkit::CapturePipeline> pipeline,
                                std::shared_ptr<SessionBox> box,
                                std::shared_ptr<transport::UDPSession> session) {
    auto stream = co_await pipeline->captureAudioStream();
    if (!stream) co_return;
    hostkit::AudioCaptureEngine engine;
    // The buffers' times are steady-clock instants; the start must be on the same clock.
    const auto sessionStartMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            core::SteadyClock::now().time_since_epoch())
            .count());
    while (auto buffer = co_await stream->next()) {
        if (box->isDisconnected() || box->audioMuted()) continue;
        for (auto& packet : engine.encode(*buffer, sessionStartMs))
            session->send(std::move(packet), Channel::audio);
    }
}

}  // namespace

asio::awaitable<void> runSession(std::shared_ptr<transport::UDPSession> session,
                                 std::vector<hostkit::DisplayDescriptor> allDisplays,
                                 OnCount onCount, SessionServices services) {
    if (allDisplays.empty()) {
        session->close();
        co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    if (!services.accessibilityTrusted()) {
        core::log::line(
            "[NimbrelHost] \u26a0\ufe0f Accessibility NOT granted \u2014 CGEventPost will be "
            "silently dropped. Grant access in System Settings \u2192 Privacy & Security \u2192 "
            "Accessibility.");
    }

    auto injector = services.makeInjector(ex, allDisplays.front().id);
    auto box = std::make_shared<SessionBox>(allDisplays);
    auto monitor = services.makeClipboardMonitor(ex);
    auto receiver = services.makeFileReceiver(ex);
    const Senders send{session};
    receiver->setSendBulk([send](Bytes b) { send.bulk(std::move(b)); });
    monitor->start([send](ControlMessage m) { send.control(m); },
                   [send](Bytes b) { send.bulk(std::move(b)); });

    core::AsyncStream<Received> inbox;
    session->start([inbox](Channel c, Bytes p) { inbox.yield(Received{c, std::move(p)}); },
                   [box](std::optional<transport::TransportError>) { box->setDisconnected(); });
    core::Task dispatch = core::Task::spawn(
        ex, dispatchLoop(inbox, send, box, injector, monitor, receiver, services));
    if (onCount) onCount(+1);

    // Everything below ends in the one teardown, whichever way the session leaves.
    std::unique_ptr<hostkit::SystemDisplaySource> displaySource;
    std::shared_ptr<hostkit::CursorTracker> tracker;
    core::AsyncStream<ControlMessage> cursorMessages;
    core::Task watcher, forwarder, audio;
    bool tornDown = false;
    auto teardown = [&] {
        if (std::exchange(tornDown, true)) return;
        audio.cancel();
        watcher.cancel();
        monitor->stop();
        session->close();
        inbox.finish();
        injector->sessionDidEnd();
        if (tracker) tracker->stop();
        cursorMessages.finish();
        forwarder.cancel();
        if (onCount) onCount(-1);
    };
    struct Guard {
        std::function<void()> f;
        ~Guard() { f(); }
    } guard{teardown};

    const HostIdentity identity = services.identity();
    if (identity.kind != HostIdentity::Kind::stableApp &&
        services.getenv("NIMBREL_ALLOW_UNSIGNED") != std::optional<std::string>("1")) {
        core::log::line(
            "[NimbrelHost] refusing capture: this copy cannot hold a TCC grant.\n[NimbrelHost]   " +
            identity.issue().value_or(identity.summary()) +
            "\n[NimbrelHost]   Launch NimbrelHost.app with scripts/run-host.sh, or set "
            "NIMBREL_ALLOW_UNSIGNED=1 for UI-only testing.");
        send.control(ControlMessage::goodbye{protocol::DisconnectReason::permissionDenied});
        co_return;
    }

    co_await box->waitForHello();
    {
        protocol::HostProfile profile;
        for (const auto& d : allDisplays) profile.displays.push_back(toProtocolDisplay(d));
        profile.hostVersion = kHostVersion;
        profile.featureBits = 0;
        profile.protocolVersion = 1;
        send.control(ControlMessage::welcome{std::move(profile)});
    }
    if (auto mac = services.macAddress()) send.control(ControlMessage::hostMACInfo{*mac});

    displaySource = services.makeDisplaySource();
    if (displaySource) watcher = core::Task::spawn(ex, watchDisplays(displaySource.get(), box, send));

    hostkit::PipelineConfiguration config;
    const double fps = services.targetFPS();
    // Absent, zero, negative or not a number: the default rate.
    config.targetFPS = (std::isfinite(fps) && fps > 0) ? fps : 60;
    config.codec = hostkit::VideoCodec::hevc;
    config.targetBitrate = kSessionBitrate;
    config.maxSkipDuration = std::chrono::seconds(5);
    config.captureSystemAudio = services.captureSystemAudio();

    tracker = services.makeCursorTracker(ex);
    if (tracker) {
        tracker->onMessage = [cursorMessages](ControlMessage m) { cursorMessages.yield(std::move(m)); };
        forwarder = core::Task::spawn(ex, forwardCursor(cursorMessages, send));
    }

    std::uint32_t preferred = allDisplays.front().id;
    std::uint32_t previous = 0;
    for (;;) {
        if (box->isDisconnected()) co_return;
        const auto live = box->liveDisplays();
        if (live.empty()) co_return;
        auto chosenIt = std::find_if(live.begin(), live.end(),
                                     [&](const auto& d) { return d.id == preferred; });
        const hostkit::DisplayDescriptor chosen = chosenIt != live.end() ? *chosenIt : live.front();
        injector->setActiveDisplay(chosen.id);
        if (chosen.id != previous && tracker) {
            tracker->stop();
            tracker->start(static_cast<std::uint16_t>(chosen.id & 0xFFFF),
                           services.hostScreenFrame(chosen.id));
        }
        const std::uint32_t active = chosen.id;

        auto pipeline = services.makePipeline(ex, config);
        std::optional<core::AsyncStream<hostkit::EncodeResult>> frames;
        std::exception_ptr startError;
        try {
            frames.emplace(co_await pipeline->start(chosen));
        } catch (...) {
            startError = std::current_exception();
        }
        if (startError) {
            core::log::line("[NimbrelHost] capture failed to start on display " +
                            std::to_string(chosen.id) + ": " + errorText(startError));
            core::log::line(
                "[NimbrelHost] If Screen Recording was just granted, QUIT AND RELAUNCH Quorrel "
                "Host \u2014 macOS only applies that grant to a new process.");
            co_await pipeline->stop();
            send.control(ControlMessage::goodbye{isScreenCapturePermissionError(startError)
                                                     ? protocol::DisconnectReason::permissionDenied
                                                     : protocol::DisconnectReason::protocolError});
            co_return;
        }
        co_await pipeline->requestKeyframe();
        audio = core::Task::spawn(ex, audioTask(pipeline, box, session));

        std::uint32_t frameCounter = 0;
        std::int64_t consecutiveFailures = 0;
        bool switching = false;
        for (;;) {
            auto element = co_await frames->next();
            if (!element || box->isDisconnected()) {
                co_await pipeline->stop();
                co_return;
            }
            if (auto requested = box->takePendingDisplaySwitch()) {
                preferred = active;
                for (const auto& d : box->liveDisplays())
                    if ((d.id & 0xFFFF) == *requested) {
                        preferred = d.id;
                        break;
                    }
                co_await pipeline->stop();
                audio.cancel();
                previous = active;
                switching = true;
                break;
            }
            if (auto* failure = std::get_if<std::exception_ptr>(&*element)) {
                if (consecutiveFailures % 60 == 0)
                    core::log::line("[NimbrelHost] frame encode failed (" +
                                    std::to_string(consecutiveFailures + 1) +
                                    " consecutive): " + errorText(*failure));
                ++consecutiveFailures;
                continue;
            }
            const auto& frame = std::get<hostkit::EncodedFrame>(*element);
            if (!frame.sampleBuffer || frame.sampleBuffer->data.empty()) {
                consecutiveFailures = 0;
                continue;
            }
            transport::VideoFrameEnvelope envelope;
            envelope.isKeyframe = frame.isKeyframe;
            envelope.codec = frame.sampleBuffer->codec == hostkit::VideoCodec::hevc
                                 ? transport::VideoFrameEnvelope::Codec::hevc
                                 : transport::VideoFrameEnvelope::Codec::h264;
            envelope.nalLengthSize = 4;
            if (frame.isKeyframe) {
                for (const auto& ps : frame.sampleBuffer->parameterSets)
                    if (!ps.empty()) envelope.parameterSets.push_back(ps);
            }
            envelope.data = frame.sampleBuffer->data;
            Bytes wire;
            try {
                wire = envelope.encode();
            } catch (const std::exception&) {
                wire.clear();
            }
            // Frames up to the slicer's own limit go out whole (no parity); anything larger
            // cannot be carried, so the client gets a fresh keyframe instead.
            if (wire.empty() || wire.size() > transport::VideoSlicer::maxFrameDataLength) {
                co_await pipeline->requestKeyframe();
                continue;
            }
            const auto captureUs = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(
                    frame.captureTime.time_since_epoch())
                    .count());
            const auto encodeUs = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(frame.encodeDuration).count() %
                1'000'000);
            auto slices = transport::VideoSlicer::encode(
                wire, frameCounter, static_cast<std::uint16_t>(active & 0xFFFF), envelope.isKeyframe,
                captureUs, encodeUs, 0);
            for (const auto& s : slices) session->send(s.wireBytes(), Channel::video);
            if (box->takePendingKeyframe()) co_await pipeline->requestKeyframe();
            ++frameCounter;
            consecutiveFailures = 0;
        }
        if (!switching) co_return;
    }
}

}  // namespace nimbrel::hostapp
