#include "hostapp/session_loop.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <stdexcept>

#include "core/async_stream.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/off_thread.hpp"
#include "core/run_on.hpp"
#include "core/task.hpp"
#include "hostapp/file_transfer_receiver.hpp"
#include "hostapp/session_dispatch.hpp"
#include "hostkit/audio_capture_engine.hpp"
#include "hostkit/capture_engine.hpp"
#include "hostkit/clipboard_monitor.hpp"
#include "hostkit/cursor_tracker.hpp"
#include "hostkit/input_injector.hpp"
#include "hostkit/system_display_source.hpp"
#include "protocol/binary_coder.hpp"
#include "transport/video_frame_envelope.hpp"

namespace nimbrel::hostapp {

namespace asio = boost::asio;
using core::Bytes;
using protocol::Channel;
using protocol::ControlMessage;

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

using core::errorText;

namespace {

asio::awaitable<void> watchDisplays(hostkit::SystemDisplaySource* source,
                                    std::shared_ptr<SessionBox> box, HostSession::Senders send,
                                    std::vector<protocol::DisplayDescriptor> told) {
    auto changes = source->displayChanges;
    while (auto list = co_await changes.next()) {
        if (box->isDisconnected()) co_return;
        box->setLiveDisplays(*list);
        std::vector<protocol::DisplayDescriptor> converted;
        for (const auto& d : *list) converted.push_back(toProtocolDisplay(d));
        // Several notifications of one change list the same displays: the client hears of a
        // change once.
        if (converted == told) continue;
        told = converted;
        send.control(ControlMessage::displaysChanged{std::move(converted)});
    }
}

asio::awaitable<void> forwardCursor(core::AsyncStream<ControlMessage> messages,
                                    HostSession::Senders send) {
    while (auto m = co_await messages.next()) send.control(*m);
}

asio::awaitable<void> audioTask(std::shared_ptr<hostkit::CapturePipeline> pipeline,
                                std::shared_ptr<SessionBox> box,
                                std::shared_ptr<transport::UDPSession> session,
                                std::shared_ptr<core::Clock> clock) {
    auto stream = co_await pipeline->captureAudioStream();
    if (!stream) co_return;
    hostkit::AudioCaptureEngine engine;
    // The buffers' times are instants of the session's clock; the start must be on the same one.
    const auto sessionStartMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch())
            .count());
    while (auto buffer = co_await stream->next()) {
        if (box->isDisconnected() || box->audioMuted()) continue;
        for (auto& packet : engine.encode(*buffer, sessionStartMs))
            session->send(std::move(packet), Channel::audio);
    }
}

}  // namespace

// ---- HostSession ----

HostSession::HostSession(std::shared_ptr<transport::UDPSession> transport,
                         std::vector<hostkit::DisplayDescriptor> allDisplays, OnCount onCount,
                         SessionServices services)
    : transport_(std::move(transport)),
      strand_(transport_->executor()),
      allDisplays_(std::move(allDisplays)),
      onCount_(std::move(onCount)),
      services_(std::move(services)),
      send_{transport_} {
    if (!services_.clock) throw std::invalid_argument("a session needs a clock");
    if (!services_.sendBudget) throw std::invalid_argument("a session needs a send budget");
}

// The members go in reverse order of construction: the tasks before the parts they use. The
// pipeline was stopped by the period that ran it.
HostSession::~HostSession() = default;

asio::awaitable<void> HostSession::stopPipeline() {
    audio_.cancel();
    if (auto pipeline = std::exchange(pipeline_, nullptr)) co_await pipeline->stop();
}

asio::awaitable<void> HostSession::body() {
    const auto ex = strand_;
    const auto& allDisplays = allDisplays_;
    const auto& services = services_;
    const auto& session = transport_;
    const auto& send = send_;
    if (!services.accessibilityTrusted()) {
        // Input is injected through the X server's XTEST extension; without an X server there is
        // no extension to ask for, and saying so would send the user the wrong way.
        const bool serverGone =
            services.displayServerReachable && !services.displayServerReachable();
        core::log::warn(serverGone ? kInputNoXServerLine : kInputNoXTestLine);
    }

    injector_ = services.makeInjector(ex, allDisplays.front().id);
    box_ = std::make_shared<SessionBox>(allDisplays);
    monitor_ = services.makeClipboardMonitor(ex);
    receiver_ = services.makeFileReceiver(ex);
    auto box = box_;
    receiver_->setSendBulk([send](Bytes b) { send.bulk(std::move(b)); });
    receiver_->setOwner(services.clientFingerprint);
    // On the session's strand, like the monitor.
    monitor_->setBulkBacklog([weak = std::weak_ptr(session)]() -> std::size_t {
        auto s = weak.lock();
        return s ? s->pendingBytes(Channel::bulk) : 0;
    });
    monitor_->start([send](ControlMessage m) { send.control(m); },
                    [send](Bytes b) { send.bulk(std::move(b)); });

    dispatch_.emplace();
    session->shareSendBudget(services.sendBudget);
    session->start(dispatch_->receiveCallback(), [box, weak = std::weak_ptr(session)](
                                                     std::optional<transport::TransportError> e) {
        // A client that stops acknowledging is told why its session ends; one that went silent
        // has nobody left to tell.
        if (e && e->peerStoppedAcknowledging()) {
            core::log::warn("[NimbrelHost] ending the session: " + std::string(e->what()));
            if (auto s = weak.lock())
                s->sendLastWord(protocol::BinaryEncoder::encode(ControlMessage{
                                    ControlMessage::goodbye{protocol::DisconnectReason::timeout}}),
                                Channel::control);
        }
        box->setDisconnected();
    });
    dispatch_->start(ex, send, box, injector_, monitor_, receiver_, services);
    if (onCount_) onCount_(+1);
    counted_ = true;

    const HostIdentity identity = services.identity();
    if (identity.kind != HostIdentity::Kind::stableApp &&
        services.getenv("NIMBREL_ALLOW_UNSIGNED") != std::optional<std::string>("1")) {
        core::log::warn(
            "[NimbrelHost] refusing capture: this copy lacks the bundle's stable identity.\n"
            "[NimbrelHost]   " +
            identity.issue().value_or(identity.summary()) +
            "\n[NimbrelHost]   Launch NimbrelHost.app with scripts/run-host.sh, or set "
            "NIMBREL_ALLOW_UNSIGNED=1 for UI-only testing.");
        send.control(ControlMessage::goodbye{protocol::DisconnectReason::permissionDenied});
        co_return;
    }

    {
        auto timer = services.clock->makeTimer(ex);
        timer->expiresAfter(kHelloTimeout);
        timer->asyncWait([box](boost::system::error_code ec) {
            if (!ec) box->expireHelloWait();
        });
        const bool answered = co_await box->waitForHello();
        timer->cancel();
        if (!answered) {
            send.control(ControlMessage::goodbye{protocol::DisconnectReason::timeout});
            co_return;
        }
    }
    std::vector<protocol::DisplayDescriptor> welcomed;
    for (const auto& d : allDisplays) welcomed.push_back(toProtocolDisplay(d));
    {
        protocol::HostProfile profile;
        profile.displays = welcomed;
        profile.hostVersion = kHostVersion;
        profile.featureBits = 0;
        profile.protocolVersion = 1;
        send.control(ControlMessage::welcome{std::move(profile)});
    }
    if (auto mac = services.macAddress()) send.control(ControlMessage::hostMACInfo{*mac});

    displaySource_ = services.makeDisplaySource();
    if (displaySource_)
        watcher_ = core::Task::spawn(
            ex, watchDisplays(displaySource_.get(), box, send, std::move(welcomed)));

    hostkit::PipelineConfiguration config;
    const double fps = services.targetFPS();
    // Absent, zero, negative or not a number: the default rate.
    config.targetFPS = (std::isfinite(fps) && fps > 0) ? fps : 60;
    config.codec = hostkit::VideoCodec::hevc;
    config.targetBitrate = kSessionBitrate;
    config.maxSkipDuration = std::chrono::seconds(5);
    config.captureSystemAudio = services.captureSystemAudio();

    tracker_ = services.makeCursorTracker(ex);
    if (tracker_) {
        tracker_->onMessage = [messages = cursorMessages_](ControlMessage m) {
            messages.yield(std::move(m));
        };
        forwarder_ = core::Task::spawn(ex, forwardCursor(cursorMessages_, send));
    }

    std::uint32_t preferred = allDisplays.front().id;
    std::uint32_t previous = 0;
    std::optional<hostkit::Size> trackedSize;
    int goneRetries = 0;  // starts in a row that found their display gone
    for (;;) {
        if (box->isDisconnected()) co_return;
        const auto live = box->liveDisplays();
        if (live.empty()) {
            core::log::warn("[NimbrelHost] no display left to stream; the session ends");
            send.control(ControlMessage::goodbye{protocol::DisconnectReason::protocolError});
            co_return;
        }
        auto chosenIt = std::find_if(live.begin(), live.end(),
                                     [&](const auto& d) { return d.id == preferred; });
        const hostkit::DisplayDescriptor chosen = chosenIt != live.end() ? *chosenIt : live.front();
        injector_->setActiveDisplay(chosen.id);
        // A display that changed size has a new frame for the cursor as well.
        if ((chosen.id != previous || trackedSize != chosen.pixelSize) && tracker_) {
            tracker_->stop();
            tracker_->start(static_cast<std::uint16_t>(chosen.id & 0xFFFF),
                            services.hostScreenFrame(chosen.id));
        }
        trackedSize = chosen.pixelSize;
        const std::uint32_t active = chosen.id;
        box->setStreamedDisplay(chosen);

        pipeline_ = services.makePipeline(ex, config);
        auto pipeline = pipeline_;
        std::optional<core::AsyncStream<hostkit::EncodeResult>> frames;
        std::exception_ptr startError;
        try {
            frames.emplace(co_await pipeline->start(chosen));
        } catch (...) {
            startError = std::current_exception();
        }
        if (startError && services.currentDisplays && goneRetries < 3) {
            // The display went away between the last list and this start: move on to what is
            // there now instead of ending the session.
            std::vector<hostkit::DisplayDescriptor> now;
            try {
                now = services.currentDisplays();
            } catch (const std::exception&) {
                now.clear();
            }
            const bool gone =
                !now.empty() && std::none_of(now.begin(), now.end(),
                                             [&](const auto& d) { return d.id == chosen.id; });
            if (gone) {
                ++goneRetries;
                box->setStreamedDisplay(std::nullopt);
                box->setLiveDisplays(std::move(now));
                co_await stopPipeline();
                previous = active;
                continue;
            }
        }
        if (startError) {
            const bool permission = isScreenCapturePermissionError(startError);
            core::log::error("[NimbrelHost] capture failed to start on display " +
                             std::to_string(chosen.id) + ": " + errorText(startError));
            // The relaunch advice only helps with a refused grant; anything else would send the
            // user the wrong way.
            if (permission)
                core::log::error(
                    "[NimbrelHost] If screen access was just allowed in the X server's access "
                    "control (xhost, XAUTHORITY), QUIT AND RELAUNCH Quorrel Host \u2014 the X "
                    "server checks it when the host connects.");
            else if (services.displayServerReachable && !services.displayServerReachable())
                core::log::warn("[NimbrelHost] the X server went away; the session ends");
            co_await stopPipeline();
            send.control(ControlMessage::goodbye{permission
                                                     ? protocol::DisconnectReason::permissionDenied
                                                     : protocol::DisconnectReason::protocolError});
            co_return;
        }
        // A disconnect ends the wait for the next encoder result at once, not at the next frame
        // (up to the longest skip away on a still screen); so does a change of the display.
        box->setOnDisconnect([frames = *frames] { frames.finish(); });
        box->setOnRestart([frames = *frames] { frames.finish(); });
        goneRetries = 0;
        co_await pipeline->requestKeyframe();
        audio_ = core::Task::spawn(ex, audioTask(pipeline, box, session, services.clock));

        std::uint32_t frameCounter = 0;
        std::int64_t consecutiveFailures = 0;
        bool switching = false;
        for (;;) {
            auto element = co_await frames->next();
            if (box->isDisconnected()) {
                co_await stopPipeline();
                co_return;
            }
            if (box->takePendingRestart()) {
                // The streamed display changed size or is gone: a new pipeline (new encoder, a
                // keyframe at the new size) on it, or on the primary display when it is gone.
                box->setOnDisconnect(nullptr);
                box->setOnRestart(nullptr);
                box->setStreamedDisplay(std::nullopt);
                co_await stopPipeline();
                previous = active;
                switching = true;
                break;
            }
            if (!element) {
                // The capture ended by itself: the X server went away. The client hears it now
                // rather than from the silence.
                core::log::warn("[NimbrelHost] capture of display " + std::to_string(active) +
                                " ended: the X server went away");
                co_await stopPipeline();
                send.control(ControlMessage::goodbye{protocol::DisconnectReason::protocolError});
                co_return;
            }
            if (auto requested = box->takePendingDisplaySwitch()) {
                preferred = active;
                for (const auto& d : box->liveDisplays())
                    if ((d.id & 0xFFFF) == *requested) {
                        preferred = d.id;
                        break;
                    }
                box->setOnDisconnect(nullptr);
                box->setOnRestart(nullptr);
                box->setStreamedDisplay(std::nullopt);
                co_await stopPipeline();
                previous = active;
                switching = true;
                break;
            }
            if (auto* failure = std::get_if<std::exception_ptr>(&*element)) {
                if (consecutiveFailures % 60 == 0)
                    core::log::warn("[NimbrelHost] frame encode failed (" +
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
            const auto captureUs =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               frame.captureTime.time_since_epoch())
                                               .count());
            const auto encodeUs = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(frame.encodeDuration)
                    .count() %
                1'000'000);
            transport::VideoFrame video;
            video.frameID = frameCounter;
            video.displayID = static_cast<std::uint16_t>(active & 0xFFFF);
            video.isKeyframe = frame.isKeyframe;
            video.captureTimestamp = captureUs;
            video.encodeDurationUs = encodeUs;
            video.codec = frame.sampleBuffer->codec == hostkit::VideoCodec::hevc
                              ? transport::VideoFrameEnvelope::Codec::hevc
                              : transport::VideoFrameEnvelope::Codec::h264;
            video.nalLengthSize = 4;
            // Parameter sets travel on keyframes only, and an empty one carries nothing.
            std::vector<Bytes> nonEmptySets;
            if (frame.isKeyframe) {
                const auto& sets = frame.sampleBuffer->parameterSets;
                if (std::any_of(sets.begin(), sets.end(),
                                [](const Bytes& p) { return p.empty(); })) {
                    for (const auto& ps : sets)
                        if (!ps.empty()) nonEmptySets.push_back(ps);
                    video.parameterSets = nonEmptySets;
                } else {
                    video.parameterSets = sets;
                }
            }
            video.data = frame.sampleBuffer->data;
            video.parityCount = 0;
            // Frames up to the slicer's own limit go out whole (no parity); anything larger
            // cannot be carried, so the client gets a fresh keyframe instead.
            if (session->sendVideoFrame(video) == transport::FrameSendResult::tooLarge) {
                co_await pipeline->requestKeyframe();
                continue;
            }
            if (box->takePendingKeyframe()) co_await pipeline->requestKeyframe();
            ++frameCounter;
            consecutiveFailures = 0;
        }
        if (!switching) co_return;
    }
}

void HostSession::end() {
    // Nothing queued reaches the injector after its release-all: the box is marked disconnected
    // first, so the dispatch drops what is still queued.
    if (box_) {
        box_->setOnDisconnect(nullptr);
        box_->setOnRestart(nullptr);
        box_->setDisconnected();
    }
    audio_.cancel();
    watcher_.cancel();
    if (monitor_) monitor_->stop();
    transport_->close();
    if (dispatch_) dispatch_->stop();
    if (injector_) injector_->sessionDidEnd();
    if (tracker_) tracker_->stop();
    cursorMessages_.finish();
    forwarder_.cancel();
    if (counted_ && onCount_) onCount_(-1);
    counted_ = false;
}

asio::awaitable<void> HostSession::run() {
    std::exception_ptr failure;
    try {
        co_await body();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The client hears why its session ends instead of waiting for the idle limit.
        core::log::error("[NimbrelHost] session failed: " + errorText(failure));
        send_.control(ControlMessage::goodbye{protocol::DisconnectReason::protocolError});
        try {
            co_await stopPipeline();
        } catch (...) {
            core::log::warn("[NimbrelHost] capture did not stop cleanly: " +
                            errorText(std::current_exception()));
        }
    }
    end();
    // The dispatch holds the parts it hands payloads to: once it is over, the last references
    // are this object's, and the parts go where it goes.
    if (dispatch_) co_await dispatch_->ended();
}

namespace {

asio::awaitable<void> runSessionOnStrand(std::shared_ptr<transport::UDPSession> session,
                                         std::vector<hostkit::DisplayDescriptor> allDisplays,
                                         OnCount onCount, SessionServices services) {
    if (allDisplays.empty()) {
        session->close();
        co_return;
    }
    // A new session streams the displays as they are now, not as they were at server start.
    if (services.currentDisplays) {
        try {
            if (auto now = services.currentDisplays(); !now.empty()) allDisplays = std::move(now);
        } catch (const std::exception&) {
            // The server does not answer: the capture start says so.
        }
    }
    auto host = std::make_shared<HostSession>(std::move(session), std::move(allDisplays),
                                              std::move(onCount), std::move(services));
    co_await host->run();
    // The parts go in reverse order of construction; some join threads as they go, so they go
    // on a thread of their own, never on an io thread.
    std::function<void()> release = [host = std::move(host)]() mutable { host.reset(); };
    auto released = core::offThread(std::move(release));
    co_await std::move(released);
}

}  // namespace

asio::awaitable<void> runSession(std::shared_ptr<transport::UDPSession> session,
                                 std::vector<hostkit::DisplayDescriptor> allDisplays,
                                 OnCount onCount, SessionServices services) {
    // The session is one object on one strand: its loop, dispatch, senders and tasks run on the
    // transport's own strand, so a cancellation or a callback never races the coroutine it
    // concerns.
    auto strand = session->executor();
    co_await core::runOn(strand, runSessionOnStrand(std::move(session), std::move(allDisplays),
                                                    std::move(onCount), std::move(services)));
}

}  // namespace nimbrel::hostapp
