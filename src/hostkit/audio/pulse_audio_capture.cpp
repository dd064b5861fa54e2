/*
 * Records system audio from PulseAudio and hands it to a sink in fixed-size, time-stamped buffers.
 * One thread alternates between step(), which acts on the state of the connection and on what is
 * due, and one round of the libpulse main loop, which sleeps until there is traffic or nextWake().
 * An attempt goes from waiting through connecting to streaming, and trouble in a later phase leads
 * through fail() back to waiting. Other threads touch only stopping_ and the loop's wake-up until
 * the thread has been joined.
 */
#include "hostkit/audio/pulse_audio_capture.hpp"

#include <poll.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cstring>

#include "core/log.hpp"

namespace nimbrel::hostkit::audio {

namespace {

// 480 frames of 2 four-byte floats make 3840 bytes, which is 10 ms at the 384000 bytes per second
// below.
constexpr std::size_t kBufferBytes =
    PulseAudioCapture::kFramesPerBuffer * PulseAudioCapture::kChannels * sizeof(float);
constexpr std::size_t kBytesPerSecond =
    PulseAudioCapture::kSampleRate * PulseAudioCapture::kChannels * sizeof(float);
constexpr auto kBufferDuration = std::chrono::microseconds(
    1'000'000LL * PulseAudioCapture::kFramesPerBuffer / PulseAudioCapture::kSampleRate);

// Needs a live context, but the returned string is a copy: fail() closes the connection first and
// logs the text afterwards.
std::string contextError(pa_context* c) {
    return pa_strerror(pa_context_errno(c));
}

std::string noAnswerWithin() {
    return "no answer from the audio server within " +
           std::to_string(PulseAudioCapture::kServerDeadline.count()) + " ms";
}

}  // namespace

PulseAudioCapture::PulseAudioCapture(Sink sink, std::shared_ptr<core::Clock> clock,
                                     std::string source)
    : sink_(std::move(sink)),
      clock_(std::move(clock)),
      source_(source.empty() ? "@DEFAULT_MONITOR@" : std::move(source)) {
    loop_ = pa_mainloop_new();
    // Without a loop no thread is started, and stop() then has nothing to wake, join or free.
    if (!loop_) {
        core::log::warn("[CapturePipeline] system audio unavailable (no main loop)");
        return;
    }
    // The loop clears its wake-up just before it polls, so a stop asked between the thread's last
    // look and that moment would only be seen at the poll's time-out: the poll itself looks again.
    pa_mainloop_set_poll_func(
        loop_,
        [](pollfd* fds, unsigned long n, int timeout, void* self) {
            if (static_cast<PulseAudioCapture*>(self)->stopping_.load()) timeout = 0;
            return ::poll(fds, n, timeout);
        },
        this);
    nextAttempt_ = clock_->now();
    thread_ = std::thread([this] { run(); });
}

PulseAudioCapture::~PulseAudioCapture() {
    stop();
}

void PulseAudioCapture::stop() {
    stopping_.store(true);
    // The thread only ever waits in the loop's poll, which this interrupts: nothing it does waits
    // for the audio server.
    if (loop_) pa_mainloop_wakeup(loop_);
    // The join must come before the loop is freed, because the thread's last act,
    // closeConnection(), still works on objects tied to the loop. A second call, such as the
    // destructor's, finds neither thread nor loop.
    if (thread_.joinable()) thread_.join();
    if (loop_) {
        pa_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

void PulseAudioCapture::run() {
    while (!stopping_.load()) {
        step();
        if (stopping_.load()) break;
        // An overdue time gives a negative wait, which libpulse would take as sleeping without
        // limit, so it is raised to 0. The upper bound keeps the count at 1000000 microseconds at
        // most, which fits an int.
        const auto wait = std::clamp<core::Duration>(nextWake() - clock_->now(), core::Duration(0),
                                                     std::chrono::milliseconds(1000));
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
        if (pa_mainloop_prepare(loop_, static_cast<int>(us)) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0) {
            // This ending is final: the loop is not made again, so no more audio comes from this
            // object.
            core::log::warn("[CapturePipeline] system audio stopped: its main loop failed");
            break;
        }
    }
    closeConnection();
}

core::TimePoint PulseAudioCapture::nextWake() const {
    switch (phase_) {
        case Phase::waiting:
            return nextAttempt_;
        case Phase::connecting:
            return deadline_;
        case Phase::streaming:
            return check_ ? deadline_ : lastHeard_ + kQuietBeforeCheck;
    }
    return nextAttempt_;
}

// The context is checked before the stream, since a stream is of use only on a good context. After
// fail() nothing more may be done in the pass, because context_ and stream_ are gone by then.
void PulseAudioCapture::step() {
    const auto now = clock_->now();
    if (phase_ == Phase::waiting) {
        if (now >= nextAttempt_) startAttempt();
        return;
    }
    const pa_context_state_t cs = pa_context_get_state(context_);
    if (!PA_CONTEXT_IS_GOOD(cs)) {
        // The second argument is worked out before fail() resets phase_: a break while streaming
        // reconnects at once, a failed attempt waits for the pause.
        fail(contextError(context_), phase_ == Phase::streaming);
        return;
    }
    if (cs == PA_CONTEXT_READY && !stream_) {
        openStream();
        // openStream() reports its own failure through fail(), which leaves stream_ null.
        if (!stream_) return;
    }
    if (stream_) {
        const pa_stream_state_t ss = pa_stream_get_state(stream_);
        if (!PA_STREAM_IS_GOOD(ss)) {
            fail(contextError(context_), phase_ == Phase::streaming);
            return;
        }
        if (ss == PA_STREAM_READY && phase_ == Phase::connecting) {
            phase_ = Phase::streaming;
            lastHeard_ = now;
            // Only a stream that really started resets the pause, so a server that accepts
            // connections but starts no stream is still tried at growing intervals.
            pause_ = kFirstRetryPause;
            if (unavailable_) core::log::line("[CapturePipeline] system audio is back");
            unavailable_ = false;
        }
    }
    if (phase_ == Phase::connecting) {
        if (now >= deadline_) fail(noAnswerWithin(), false);
        return;
    }
    readAvailable();
    if (phase_ != Phase::streaming) return;
    // A finished check counts as a sign of life just as audio does, so a suspended source stays
    // connected and the server is asked again after another 500 ms of quiet.
    if (check_ && pa_operation_get_state(check_) != PA_OPERATION_RUNNING) {
        pa_operation_unref(check_);
        check_ = nullptr;
        lastHeard_ = now;
    }
    if (check_) {
        // The stream went quiet and the server has not answered since: it hangs.
        if (now >= deadline_) fail(noAnswerWithin(), true);
    } else if (now - lastHeard_ >= kQuietBeforeCheck) {
        // Quiet is allowed (a suspended source); a server that does not answer is not.
        check_ = pa_context_get_server_info(
            context_, [](pa_context*, const pa_server_info*, void*) {}, nullptr);
        if (!check_) {
            fail(contextError(context_), true);
            return;
        }
        // A server that hangs is thus given up about 2.5 s after its last audio: 500 ms of quiet,
        // then 2000 ms for the answer.
        deadline_ = now + kServerDeadline;
    }
}

void PulseAudioCapture::startAttempt() {
    phase_ = Phase::connecting;
    // Set once per attempt: connecting and starting the stream share these 2000 ms, and
    // openStream() does not extend them.
    deadline_ = clock_->now() + kServerDeadline;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Nimbrel");
    if (!context_) {
        fail("cannot make a connection", false);
        return;
    }
    // No autospawn: starting an audio server is a blocking child process, not ours to run.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        fail(contextError(context_), false);
}

void PulseAudioCapture::openStream() {
    pa_sample_spec format{};
    format.format = PA_SAMPLE_FLOAT32LE;
    format.rate = kSampleRate;
    format.channels = kChannels;
    stream_ = pa_stream_new(context_, "system audio", &format, nullptr);
    if (!stream_) {
        fail(contextError(context_), false);
        return;
    }
    pa_buffer_attr attr{};
    // All ones leaves the maximum length to the server. The fragment size asks for audio in pieces
    // of one buffer, and PA_STREAM_ADJUST_LATENCY lets the source's latency be set to match.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(kBufferBytes);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
        fail(contextError(context_), false);
}

void PulseAudioCapture::readAvailable() {
    std::size_t waiting = pa_stream_readable_size(stream_);
    if (waiting == static_cast<std::size_t>(-1)) return;  // a broken stream shows in its state
    while (waiting > 0) {
        const void* data = nullptr;
        std::size_t n = 0;
        // With n at 0 there is no fragment to release, so this must leave before pa_stream_drop().
        if (pa_stream_peek(stream_, &data, &n) < 0 || n == 0) return;
        lastHeard_ = clock_->now();
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        std::size_t used = 0;
        // A hole (no data) is skipped, as lost audio is.
        while (data && used < n) {
            if (!filling_) {
                filling_ = std::make_shared<AudioSampleBuffer>();
                filling_->sampleRate = kSampleRate;
                filling_->channels = kChannels;
                filling_->samples.resize(kBufferBytes / sizeof(float));
                filledBytes_ = 0;
            }
            // Fragments and buffers need not line up: a fragment of 4800 bytes fills an empty
            // buffer with 3840 and leaves 960 in the next one, which stays in filling_ until more
            // arrives.
            const std::size_t take = std::min(n - used, kBufferBytes - filledBytes_);
            std::memcpy(reinterpret_cast<std::uint8_t*>(filling_->samples.data()) + filledBytes_,
                        bytes + used, take);
            filledBytes_ += take;
            used += take;
            // The count in waiting still includes this whole fragment, so the part already used is
            // taken off.
            if (filledBytes_ == kBufferBytes) deliver(waiting - std::min(waiting, used));
        }
        pa_stream_drop(stream_);
        waiting -= std::min(waiting, n);
        if (stopping_.load()) return;
    }
}

void PulseAudioCapture::deliver(std::size_t bytesStillWaiting) {
    // The buffer's last sample arrived a little before what still waits behind it; its first one
    // a buffer earlier. Times never go back, also across a burst after a stall.
    auto captureTime =
        clock_->now() -
        std::chrono::microseconds(1'000'000LL * static_cast<long long>(bytesStillWaiting) /
                                  static_cast<long long>(kBytesPerSecond)) -
        kBufferDuration;
    // With 5760 bytes behind it, a buffer is stamped 15 + 10 = 25 ms before now. lastCaptureTime_
    // is kept across reconnects, so the order holds from one connection to the next.
    if (lastCaptureTime_ && captureTime < *lastCaptureTime_) captureTime = *lastCaptureTime_;
    lastCaptureTime_ = captureTime;
    filling_->captureTime = captureTime;
    filledBytes_ = 0;
    if (!stopping_.load()) sink_(std::move(filling_));
    filling_.reset();
}

void PulseAudioCapture::fail(const std::string& why, bool retryAtOnce) {
    closeConnection();
    if (!unavailable_)
        core::log::warn("[CapturePipeline] system audio unavailable (" + why +
                        "); retrying until the audio server is back");
    unavailable_ = true;
    phase_ = Phase::waiting;
    const auto now = clock_->now();
    if (retryAtOnce) {
        nextAttempt_ = now;
    } else {
        // Failed attempts in a row wait 100, 200, 400, 800 and then 1000 ms each.
        nextAttempt_ = now + pause_;
        pause_ = std::min(pause_ * 2, kLongestRetryPause);
    }
}

// Each part may be missing, since an attempt can fail at any point and run() calls this once more
// at its end.
void PulseAudioCapture::closeConnection() {
    if (check_) {
        pa_operation_cancel(check_);
        pa_operation_unref(check_);
        check_ = nullptr;
    }
    // Disconnecting closes the socket at once and ends the stream with it; nothing is sent that
    // would need an answer.
    if (context_) pa_context_disconnect(context_);
    if (stream_) {
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_unref(context_);
        context_ = nullptr;
    }
    // A half-filled buffer is dropped, so that audio from before and after a break is not joined
    // in one buffer.
    filling_.reset();
    filledBytes_ = 0;
}

namespace {

// A recorder as a capture stream: stopped by stop() or on destruction.
class PulseAudioStream : public CaptureStream {
  public:
    PulseAudioStream(PulseAudioCapture::Sink sink, std::shared_ptr<core::Clock> clock,
                     const std::string& source)
        : capture_(std::move(sink), std::move(clock), source) {}
    void stop() override { capture_.stop(); }

  private:
    PulseAudioCapture capture_;
};

}  // namespace

SystemAudioFactory pulseAudioFactory(std::shared_ptr<core::Clock> clock, std::string source) {
    // The factory can be called repeatedly: each capture gets its own recorder, thread and
    // connection, and shares only the clock.
    return [clock = std::move(clock), source = std::move(source)](
               PulseAudioCapture::Sink sink) -> std::unique_ptr<CaptureStream> {
        return std::make_unique<PulseAudioStream>(std::move(sink), clock, source);
    };
}

}  // namespace nimbrel::hostkit::audio
