/*
 * Turns captured float audio into AAC packets wrapped for sending. The first usable buffer fixes
 * the sample rate and channel count and makes the encoder. encode() then splits each buffer into
 * per-channel queues, feeds the encoder whole frames from them and keeps the remainder for the
 * next call. The mutex covers a whole call, because the queues, the reused frame and the encoder
 * must advance together.
 */
#include "hostkit/audio_capture_engine.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "protocol/audio_packet.hpp"

namespace nimbrel::hostkit {

AudioCaptureEngine::~AudioCaptureEngine() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

std::uint32_t AudioCaptureEngine::timestampFor(core::TimePoint captureTime,
                                               std::uint64_t sessionStartMs) {
    const auto sinceEpoch = captureTime.time_since_epoch();
    // Tested before the cast, which would turn a negative count into a huge unsigned one. A
    // capture at 5250 ms in a session started at 5000 ms gives 250.
    if (sinceEpoch <= core::Duration::zero()) return 0;
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count());
    if (ms <= sessionStartMs) return 0;
    return static_cast<std::uint32_t>(ms - sessionStartMs);  // wraps after about 49.7 days
}

bool AudioCaptureEngine::makeEncoder(int sampleRate, int channels) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return false;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return false;
    ctx->sample_rate = sampleRate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = kBitRate;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->time_base = {1, sampleRate};
    // encode() cuts the queues in steps of kFrameSize, so an encoder that wants another frame size
    // is refused here.
    if (avcodec_open2(ctx, codec, nullptr) < 0 || ctx->frame_size != kFrameSize) {
        avcodec_free_context(&ctx);
        return false;
    }
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (!frame || !packet) {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
        return false;
    }
    frame->nb_samples = kFrameSize;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = sampleRate;
    if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0 ||
        av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
        return false;
    }
    // The members are set only after every step has succeeded, so a failure leaves ctx_ null and
    // the next usable buffer tries again.
    ctx_ = ctx;
    frame_ = frame;
    packet_ = packet;
    sampleRate_ = sampleRate;
    channels_ = channels;
    fifo_.assign(static_cast<std::size_t>(channels), {});
    return true;
}

std::vector<core::Bytes> AudioCaptureEngine::encode(const CapturedAudioBuffer& buffer,
                                                    std::uint64_t sessionStartMs) {
    std::lock_guard lock(mutex_);
    std::vector<core::Bytes> out;
    const auto& sb = buffer.sampleBuffer;
    // The packet carries the channel count in 8 bits, hence the limit of 255.
    if (!sb || sb->channels <= 0 || sb->channels > 255 || sb->sampleRate <= 0) return out;
    const std::size_t ch = static_cast<std::size_t>(sb->channels);
    const std::size_t frames = sb->samples.size() / ch;
    if (frames == 0) return out;
    if (!ctx_ && !makeEncoder(sb->sampleRate, sb->channels)) return out;
    // Samples of another layout cannot be read with this encoder's stride; drop them rather than
    // garble the stream.
    if (sb->channels != channels_ || sb->sampleRate != sampleRate_) return out;

    const float* in = sb->samples.data();
    for (std::size_t c = 0; c < ch; ++c) {
        auto& plane = fifo_[c];
        const std::size_t base = plane.size();
        plane.resize(base + frames);
        // Interleaved samples become one run per channel: in stereo, frame 3 is read from in[6]
        // and in[7].
        for (std::size_t i = 0; i < frames; ++i) plane[base + i] = in[i * ch + c];
    }

    // Every packet from this call gets the capture time of the buffer that completed it, not that
    // of its own first sample.
    const std::uint32_t timestamp = timestampFor(sb->captureTime, sessionStartMs);
    std::size_t consumed = 0;
    const std::size_t available = fifo_[0].size();
    // With buffers of 480 frames the third brings the queue to 1440: one frame of 1024 is encoded
    // and 416 samples per channel stay.
    while (available - consumed >= kFrameSize) {
        // The encoder may still hold a reference to the frame's data from the last send, which
        // must not be overwritten.
        if (av_frame_make_writable(frame_) < 0) break;
        for (std::size_t c = 0; c < ch; ++c) {
            auto* dst = reinterpret_cast<float*>(frame_->extended_data[c]);
            std::copy_n(fifo_[c].data() + consumed, kFrameSize, dst);
        }
        // Counted before the send, so a frame the encoder rejects is dropped and not offered
        // again.
        consumed += kFrameSize;
        if (avcodec_send_frame(ctx_, frame_) < 0) break;
        while (avcodec_receive_packet(ctx_, packet_) == 0) {
            if (packet_->size > 0 && packet_->size <= 0xFFFF) {
                protocol::AudioPacket p;
                p.timestampMs = timestamp;
                p.sampleRate = static_cast<std::uint32_t>(sampleRate_);
                p.channels = static_cast<std::uint8_t>(channels_);
                p.codec = protocol::AudioPacket::Codec::aac;
                p.payload.assign(packet_->data, packet_->data + packet_->size);
                out.push_back(p.encode());
            }
            av_packet_unref(packet_);
        }
    }
    // Also reached after a break above. All queues are cut by the same amount and stay equally
    // long, which taking the length from fifo_[0] relies on.
    if (consumed > 0)
        for (auto& plane : fifo_)
            plane.erase(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(consumed));
    return out;
}

}  // namespace nimbrel::hostkit
