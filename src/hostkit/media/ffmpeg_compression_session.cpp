#include "hostkit/media/ffmpeg_compression_session.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "hostkit/media/nal_units.hpp"
#include "hostkit/queued_compression_session.hpp"

namespace nimbrel::hostkit::media {

int softwareEncoderThreads(int width, int height, int cores) {
    constexpr std::int64_t kPixelsPerThread = 518'400;  // a quarter of 1920x1080
    constexpr int kMostThreads = 4;
    const std::int64_t pixels = std::int64_t(std::max(width, 0)) * std::max(height, 0);
    const std::int64_t wanted = (pixels + kPixelsPerThread - 1) / kPixelsPerThread;
    return static_cast<int>(
        std::clamp<std::int64_t>(wanted, 1, std::clamp(cores, 1, kMostThreads)));
}

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
    return std::max(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), 1);
}

std::vector<Rect> mergeRegions(std::vector<Rect> rects, std::size_t maxRegions) {
    std::erase_if(rects, [](const Rect& r) { return r.isEmpty(); });
    if (maxRegions == 0) return {};
    if (rects.size() > 4 * maxRegions) {
        // Too many to pair up cheaply: one bounding box.
        Rect all;
        for (const Rect& r : rects) all = all.united(r);
        return {all};
    }
    while (rects.size() > maxRegions) {
        std::size_t bi = 0, bj = 1;
        double best = std::numeric_limits<double>::max();
        for (std::size_t i = 0; i < rects.size(); ++i)
            for (std::size_t j = i + 1; j < rects.size(); ++j) {
                const double growth =
                    rects[i].united(rects[j]).area() - rects[i].area() - rects[j].area();
                if (growth < best) {
                    best = growth;
                    bi = i;
                    bj = j;
                }
            }
        rects[bi] = rects[bi].united(rects[bj]);
        rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(bj));
    }
    return rects;
}

namespace {

// 4:2:0 coding needs even sizes and crops only in steps of two pixels, so an odd screen is coded
// one column or row larger, the extra one a copy of the last.
int evenUp(int v) {
    return v + (v & 1);
}

// `img` on a picture of `w` x `h` (each at most one larger): luma gets the replicated column and
// row; the chroma planes already cover the larger size.
AVFrame* paddedCopy(const VideoImage& img, AVPixelFormat format, int w, int h) {
    AVFrame* f = av_frame_alloc();
    if (!f) return nullptr;
    f->format = format;
    f->width = w;
    f->height = h;
    if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    const std::size_t iw = static_cast<std::size_t>(img.width);
    for (int y = 0; y < h; ++y) {
        const int row = std::min(y, img.height - 1);
        const std::uint8_t* src = img.planes[0] + static_cast<std::ptrdiff_t>(row) * img.strides[0];
        std::uint8_t* dst = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
        std::memcpy(dst, src, iw);
        if (w > img.width) dst[iw] = src[iw - 1];
    }
    const int ch = (img.height + 1) / 2;
    const std::size_t chromaBytes =
        static_cast<std::size_t>((img.width + 1) / 2) * (format == AV_PIX_FMT_NV12 ? 2 : 1);
    for (int p = 1; p < img.planeCount; ++p)
        for (int y = 0; y < ch; ++y)
            std::memcpy(f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p],
                        img.planes[p] + static_cast<std::ptrdiff_t>(y) * img.strides[p],
                        chromaBytes);
    return f;
}

class FfmpegSession : public QueuedCompressionSession {
  public:
    // `worker` false: a session for timing only, fed through encodeSeconds().
    FfmpegSession(const CompressionSettings& s, const FfmpegEncoderOptions& o,
                  const std::string& name, std::shared_ptr<core::Clock> clock, bool worker = true)
        : clock_(std::move(clock)),
          settings_(s),
          hardware_(name.find("_vaapi") != std::string::npos),
          codedWidth_(evenUp(s.width)),
          codedHeight_(evenUp(s.height)) {
        try {
            open(s, o, name);
        } catch (...) {
            release();
            throw;
        }
        start_ = clock_->now();
        if (worker) startWorker();
    }

    // Wall time of encoding `frame` at `pts` (microseconds) up to its packet, or nothing when the
    // encoder fails. Only for a session made without its worker.
    std::optional<double> encodeSeconds(AVFrame* frame, std::int64_t pts, bool keyframe) {
        if (!pkt_) pkt_ = av_packet_alloc();
        if (!pkt_) return std::nullopt;
        frame->pts = pts;
        frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const auto begin = clock_->now();
        if (avcodec_send_frame(ctx_, frame) < 0) return std::nullopt;
        bool got = false;
        while (avcodec_receive_packet(ctx_, pkt_) >= 0) {
            got = true;
            av_packet_unref(pkt_);
        }
        if (!got) return std::nullopt;  // zero latency: every frame yields its packet at once
        return std::chrono::duration<double>(clock_->now() - begin).count();
    }

    void open(const CompressionSettings& s, const FfmpegEncoderOptions& o,
              const std::string& name) {
        const bool hevc = s.codec == VideoCodec::hevc;
        const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
        if (!codec)
            throw EncodeError(EncodeError::Case::sessionCreationFailed, AVERROR_ENCODER_NOT_FOUND);
        ctx_ = avcodec_alloc_context3(codec);
        if (!ctx_) throw EncodeError(EncodeError::Case::sessionCreationFailed, AVERROR(ENOMEM));
        ctx_->width = codedWidth_;
        ctx_->height = codedHeight_;
        ctx_->time_base = AVRational{1, 1'000'000};
        ctx_->framerate = AVRational{60, 1};
        ctx_->pix_fmt = s.pixelFormat == PixelFormat::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        if (hardware_) {
            // Surfaces are NV12; frames are uploaded one by one.
            int rc = av_hwdevice_ctx_create(&hwDevice_, AV_HWDEVICE_TYPE_VAAPI,
                                            o.renderNode.c_str(), nullptr, 0);
            if (rc < 0) throw EncodeError(EncodeError::Case::sessionCreationFailed, rc);
            hwFrames_ = av_hwframe_ctx_alloc(hwDevice_);
            if (!hwFrames_)
                throw EncodeError(EncodeError::Case::sessionCreationFailed, AVERROR(ENOMEM));
            auto* fc = reinterpret_cast<AVHWFramesContext*>(hwFrames_->data);
            fc->format = AV_PIX_FMT_VAAPI;
            fc->sw_format = AV_PIX_FMT_NV12;
            fc->width = codedWidth_;
            fc->height = codedHeight_;
            fc->initial_pool_size = 8;
            rc = av_hwframe_ctx_init(hwFrames_);
            if (rc < 0) throw EncodeError(EncodeError::Case::sessionCreationFailed, rc);
            ctx_->pix_fmt = AV_PIX_FMT_VAAPI;
            ctx_->hw_frames_ctx = av_buffer_ref(hwFrames_);
        }
        ctx_->max_b_frames = 0;
        ctx_->gop_size = s.maxKeyFrameInterval;
        ctx_->bit_rate = s.averageBitRate;
        if (s.dataRateLimitBytes > 0 && s.dataRateLimitSeconds > 0) {
            ctx_->rc_max_rate =
                static_cast<std::int64_t>(s.dataRateLimitBytes * 8 / s.dataRateLimitSeconds);
            ctx_->rc_buffer_size = static_cast<int>(
                std::min<std::int64_t>(s.dataRateLimitBytes * 8, std::numeric_limits<int>::max()));
        }
        ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ctx_->color_primaries = AVCOL_PRI_BT709;
        ctx_->color_trc = AVCOL_TRC_BT709;
        ctx_->colorspace = AVCOL_SPC_BT709;
        ctx_->color_range = AVCOL_RANGE_MPEG;
        const int threads = o.threads > 0
                                ? o.threads
                                : softwareEncoderThreads(codedWidth_, codedHeight_, usableCores());
        if (!hardware_) ctx_->thread_count = threads;
        AVDictionary* opts = nullptr;
        if (hardware_) {
            // One frame in the hardware queue at a time: output follows input at once.
            av_dict_set(&opts, "async_depth", "1", 0);
            if (!hevc) av_dict_set(&opts, "aud", "0", 0);
        } else {
            av_dict_set(&opts, "preset", o.preset.c_str(), 0);
            av_dict_set(&opts, "tune", "zerolatency", 0);
            av_dict_set(&opts, "forced-idr", "1", 0);
            // One frame thread: with more, x265 holds each frame until the next one comes in,
            // and an unchanging screen sends no next frame for seconds. Rows still run in parallel.
            // Variance adaptive quantisation on: the encoders read region hints only with it.
            // x265 takes its worker count from its pool, not from the thread count.
            if (hevc)
                av_dict_set(&opts, "x265-params",
                            ("scenecut=0:bframes=0:info=0:aud=0:repeat-headers=0:log-level=error:"
                             "frame-threads=1:aq-mode=1:aq-strength=1.0:pools=" +
                             std::to_string(threads))
                                .c_str(),
                            0);
            else {
                // High profile, as the stream is announced: the ultrafast preset alone drops to
                // Constrained Baseline. The 8x8 transform is the one High tool taken (cheap, and
                // it sharpens text); entropy coding stays CAVLC, which High allows.
                av_dict_set(&opts, "profile", "high", 0);
                av_dict_set(&opts, "x264-params",
                            "scenecut=0:bframes=0:aud=0:repeat-headers=0:aq-mode=1:8x8dct=1", 0);
            }
        }
        const int rc = avcodec_open2(ctx_, codec, &opts);
        av_dict_free(&opts);
        if (rc < 0) throw EncodeError(EncodeError::Case::sessionCreationFailed, rc);
        if (ctx_->extradata && ctx_->extradata_size > 0)
            parameterSets_ = parameterSetsFromExtradata(
                s.codec, {ctx_->extradata, static_cast<std::size_t>(ctx_->extradata_size)});
        if (parameterSets_.size() != (hevc ? 3u : 2u))
            throw EncodeError(EncodeError::Case::sessionCreationFailed, AVERROR_BUG);
    }

    void release() {
        if (ctx_) avcodec_free_context(&ctx_);
        av_buffer_unref(&hwFrames_);
        av_buffer_unref(&hwDevice_);
    }

    ~FfmpegSession() override { invalidate(); }

    PixelFormat pixelFormat() const override { return settings_.pixelFormat; }

    void invalidate() override {
        QueuedCompressionSession::invalidate();
        pending_.clear();
        av_packet_free(&pkt_);
        release();
    }

  protected:
    int accept(const VideoImage& image) const override {
        if (image.width != settings_.width || image.height != settings_.height ||
            image.format != settings_.pixelFormat)
            return AVERROR(EINVAL);
        return 0;
    }

    void encodeJob(Job& job) override {
        if (!pkt_) pkt_ = av_packet_alloc();
        job.rois = mergeRegions(std::move(job.rois), 16);
        encodeOne(job, pkt_);
    }

    void flushCodec() override {
        if (!pkt_) pkt_ = av_packet_alloc();
        avcodec_send_frame(ctx_, nullptr);
        drain(pkt_);
        for (auto& [pts, f] : pending_) f.output(0, nullptr);
        pending_.clear();
    }

  private:
    struct InFlight {
        std::int64_t ptsUs;
        CompressionOutput output;
    };

    void encodeOne(Job& job, AVPacket* pkt) {
        const VideoImage& img = *job.image;
        const AVPixelFormat format =
            img.format == PixelFormat::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        AVFrame* f = nullptr;
        if (codedWidth_ != img.width || codedHeight_ != img.height) {
            f = paddedCopy(img, format, codedWidth_, codedHeight_);
        } else if ((f = av_frame_alloc())) {
            f->format = format;
            f->width = img.width;
            f->height = img.height;
            for (int i = 0; i < img.planeCount; ++i) {
                f->data[i] = img.planes[i];
                f->linesize[i] = img.strides[i];
            }
            // The frame borrows the pooled image; the buffer returns it when the encoder lets go.
            auto* keep = new std::shared_ptr<const VideoImage>(job.image);
            f->buf[0] = av_buffer_create(
                const_cast<std::uint8_t*>(img.storage.data()), img.storage.size(),
                [](void* opaque, std::uint8_t*) {
                    delete static_cast<std::shared_ptr<const VideoImage>*>(opaque);
                },
                keep, AV_BUFFER_FLAG_READONLY);
        }
        if (!f) {
            job.output(AVERROR(ENOMEM), nullptr);
            return;
        }
        // Encoder time runs on the wall of this session: idle frames share an older image, and
        // rate control needs real frame spacing.
        std::int64_t pts =
            std::chrono::duration_cast<std::chrono::microseconds>(clock_->now() - start_).count();
        if (pts <= lastPts_) pts = lastPts_ + 1;
        lastPts_ = pts;
        f->pts = pts;
        if (job.force) f->pict_type = AV_PICTURE_TYPE_I;
        // x265 recycles its picture buffers and copies quant offsets into a recycled one without
        // checking that it has room for them: one made for a frame without hints crashes the
        // encoder when reused for a frame with hints. So every HEVC frame carries offsets; a frame
        // without hints gets one neutral region over the whole picture.
        const bool neutral = job.rois.empty() && settings_.codec == VideoCodec::hevc;
        if (neutral) job.rois.push_back(Rect{0, 0, double(f->width), double(f->height)});
        if (!job.rois.empty()) {
            AVFrameSideData* sd = av_frame_new_side_data(
                f, AV_FRAME_DATA_REGIONS_OF_INTEREST, job.rois.size() * sizeof(AVRegionOfInterest));
            if (sd) {
                auto* roi = reinterpret_cast<AVRegionOfInterest*>(sd->data);
                for (std::size_t i = 0; i < job.rois.size(); ++i) {
                    const Rect& r = job.rois[i];
                    roi[i].self_size = sizeof(AVRegionOfInterest);
                    roi[i].left = static_cast<int>(r.x);
                    roi[i].top = static_cast<int>(r.y);
                    roi[i].right = static_cast<int>(r.x + r.width);
                    roi[i].bottom = static_cast<int>(r.y + r.height);
                    roi[i].qoffset = neutral ? AVRational{0, 1} : AVRational{-1, 10};
                }
            }
        }
        pending_.emplace(pts, InFlight{job.ptsUs, std::move(job.output)});
        job.image.reset();
        int rc = 0;
        if (hardware_) {
            AVFrame* hw = upload(f, rc);
            av_frame_free(&f);
            f = hw;
        }
        if (rc >= 0) rc = avcodec_send_frame(ctx_, f);
        av_frame_free(&f);
        if (rc < 0) {
            auto it = pending_.find(pts);
            if (it != pending_.end()) {
                auto out = std::move(it->second.output);
                pending_.erase(it);
                out(rc, nullptr);
            }
            return;
        }
        drain(pkt);
    }

    // The frame as an NV12 surface (with its pts, picture type and region hints), or nothing
    // with `rc` set.
    AVFrame* upload(const AVFrame* src, int& rc) {
        AVFrame* nv12 = av_frame_alloc();
        nv12->format = AV_PIX_FMT_NV12;
        nv12->width = src->width;
        nv12->height = src->height;
        rc = av_frame_get_buffer(nv12, 0);
        if (rc >= 0 && src->format == AV_PIX_FMT_NV12) {
            rc = av_frame_copy(nv12, src);
        } else if (rc >= 0) {
            for (int y = 0; y < src->height; ++y)
                std::memcpy(nv12->data[0] + y * nv12->linesize[0],
                            src->data[0] + y * src->linesize[0],
                            static_cast<std::size_t>(src->width));
            for (int y = 0; y < (src->height + 1) / 2; ++y) {
                std::uint8_t* uv = nv12->data[1] + y * nv12->linesize[1];
                const std::uint8_t* u = src->data[1] + y * src->linesize[1];
                const std::uint8_t* v = src->data[2] + y * src->linesize[2];
                for (int x = 0; x < (src->width + 1) / 2; ++x) {
                    uv[2 * x] = u[x];
                    uv[2 * x + 1] = v[x];
                }
            }
        }
        AVFrame* hw = nullptr;
        if (rc >= 0) {
            hw = av_frame_alloc();
            rc = av_hwframe_get_buffer(hwFrames_, hw, 0);
            if (rc >= 0) rc = av_hwframe_transfer_data(hw, nv12, 0);
            if (rc >= 0) rc = av_frame_copy_props(hw, src);
            if (rc < 0) av_frame_free(&hw);
        }
        av_frame_free(&nv12);
        return hw;
    }

    void drain(AVPacket* pkt) {
        for (;;) {
            const int rc = avcodec_receive_packet(ctx_, pkt);
            if (rc < 0) return;
            auto sample = std::make_shared<EncodedSample>();
            sample->codec = settings_.codec;
            sample->parameterSets = parameterSets_;
            sample->data =
                toLengthPrefixed(settings_.codec, {pkt->data, static_cast<std::size_t>(pkt->size)});
            sample->notSync = (pkt->flags & AV_PKT_FLAG_KEY) == 0;
            // Frames before this one that produced nothing were dropped by the encoder.
            for (auto it = pending_.begin(); it != pending_.end() && it->first < pkt->pts;) {
                auto out = std::move(it->second.output);
                it = pending_.erase(it);
                out(0, nullptr);
            }
            auto it = pending_.find(pkt->pts);
            if (it != pending_.end()) {
                sample->presentationTimeUs = it->second.ptsUs;
                auto out = std::move(it->second.output);
                pending_.erase(it);
                out(0, std::move(sample));
            }
            av_packet_unref(pkt);
        }
    }

    const std::shared_ptr<core::Clock> clock_;
    CompressionSettings settings_;
    const bool hardware_;
    // The picture as coded: the screen size rounded up to even.
    const int codedWidth_;
    const int codedHeight_;
    AVCodecContext* ctx_ = nullptr;
    AVBufferRef* hwDevice_ = nullptr;
    AVBufferRef* hwFrames_ = nullptr;
    std::vector<std::vector<std::uint8_t>> parameterSets_;
    core::TimePoint start_;
    std::int64_t lastPts_ = -1;
    std::map<std::int64_t, InFlight> pending_;  // encoder thread only
    AVPacket* pkt_ = nullptr;                   // encoder thread only
};

}  // namespace

namespace {

// A scrolling page of text-like strokes: moving, textured content of the kind the host sends,
// so the encoder gets no easier frames than a real screen gives it.
void paintCalibrationFrame(AVFrame* f, int index) {
    const int scroll = index * 8;
    for (int y = 0; y < f->height; ++y) {
        std::uint8_t* row = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
        const unsigned line = static_cast<unsigned>(y + scroll);
        const bool inkRow = (line % 18) < 11;
        for (int x = 0; x < f->width; ++x) {
            unsigned h = (line / 2) * 2654435761u ^ static_cast<unsigned>(x / 3) * 40503u;
            h ^= h >> 13;
            row[x] = inkRow && (h & 7) < 3 ? static_cast<std::uint8_t>(40 + (h >> 8) % 60) : 235;
        }
    }
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < (f->height + 1) / 2; ++y)
            std::memset(f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p],
                        p == 1 ? 120 + (y + index) % 16 : 128,
                        static_cast<std::size_t>((f->width + 1) / 2));
}

struct Calibration {
    bool sustains = false;
    double medianSeconds = 0;
};

// Sessions starting now (holdEncoderTiming).
std::atomic<int> gTimingHolds{0};

// Thrown by a background timing that stood aside for a starting session.
struct TimingStoodAside {};

// Times the software encoder `name` on `settings`: a keyframe, then up to six frames of motion,
// stopping early once three of them missed the interval or one took four intervals (the answer
// is known by then, and the session waits for it). A background timing stops before any frame
// while a session starts.
Calibration calibrate(const CompressionSettings& settings, const FfmpegEncoderOptions& options,
                      const std::string& name, std::shared_ptr<core::Clock> clock,
                      bool background) {
    const double interval = 1.0 / std::max(1.0, settings.expectedFrameRate);
    FfmpegSession session(settings, options, name, std::move(clock), false);
    AVFrame* f = av_frame_alloc();
    if (!f) throw EncodeError(EncodeError::Case::sessionCreationFailed, AVERROR(ENOMEM));
    f->format = AV_PIX_FMT_YUV420P;
    f->width = evenUp(settings.width);
    f->height = evenUp(settings.height);
    std::vector<double> times;
    int slow = 0;
    bool failed = av_frame_get_buffer(f, 0) < 0;
    for (int i = 0; i < 7 && !failed && slow < 3; ++i) {
        if (background && gTimingHolds.load() > 0) {
            av_frame_free(&f);
            session.invalidate();
            throw TimingStoodAside{};
        }
        paintCalibrationFrame(f, i);
        auto t = session.encodeSeconds(f, static_cast<std::int64_t>(i * interval * 1e6), i == 0);
        if (!t)
            failed = true;
        else if (i > 0) {
            times.push_back(*t);
            if (*t > interval) ++slow;
            if (*t > 4 * interval) slow = 3;
        }
    }
    av_frame_free(&f);
    session.invalidate();
    if (failed || times.empty())
        throw EncodeError(EncodeError::Case::sessionCreationFailed, AVERROR_EXTERNAL);
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    return {median <= interval, median};
}

// One calibration per encoder, size and rate in a process: later sessions reuse the answer.
// Nothing while another thread is still timing the same (the host times its screens in the
// background when it starts): the caller does not wait for it.
struct CalibrationKey {
    std::string name;
    int width, height;
    double frameRate;
    std::string preset;
    auto operator<=>(const CalibrationKey&) const = default;
};
std::mutex gCalibrationMutex;
std::map<CalibrationKey, std::optional<Calibration>> gCalibrations;  // absent value: running
// Entries seen as running that the host's background timing has yet to start (reserveFfmpeg...).
std::set<CalibrationKey> gReserved;

CalibrationKey calibrationKey(const CompressionSettings& settings,
                              const FfmpegEncoderOptions& options, const std::string& name) {
    return {name, settings.width, settings.height, settings.expectedFrameRate, options.preset};
}

std::optional<Calibration> calibrated(const CompressionSettings& settings,
                                      const FfmpegEncoderOptions& options, const std::string& name,
                                      const std::shared_ptr<core::Clock>& clock,
                                      const std::optional<std::stop_token>& background) {
    const CalibrationKey key = calibrationKey(settings, options, name);
    {
        std::lock_guard lock(gCalibrationMutex);
        // A reservation is the background timing's own to run.
        const bool mine = background && gReserved.erase(key) > 0;
        if (auto it = gCalibrations.find(key); it != gCalibrations.end() && !mine)
            return it->second;
        gCalibrations.emplace(key, std::nullopt);
    }
    Calibration c;
    try {
        for (;;) {
            // Seen as running meanwhile: sessions that start take the next codec at once.
            while (background && gTimingHolds.load() > 0) {
                if (background->stop_requested()) throw TimingStoodAside{};
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            try {
                c = calibrate(settings, options, name, clock, background.has_value());
                break;
            } catch (const TimingStoodAside&) {
            }
        }
    } catch (const TimingStoodAside&) {
        std::lock_guard lock(gCalibrationMutex);
        gCalibrations.erase(key);
        return std::nullopt;
    } catch (...) {
        // Not kept: the next session tries again and reports the failure.
        std::lock_guard lock(gCalibrationMutex);
        gCalibrations.erase(key);
        throw;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "[NimbrelHost] %s encodes %dx%d in %.1f ms a frame (%.1f ms at %.0f fps)%s",
                  name.c_str(), settings.width, settings.height, c.medianSeconds * 1e3,
                  1e3 / std::max(1.0, settings.expectedFrameRate), settings.expectedFrameRate,
                  c.sustains ? "" : ": too slow, HEVC is unavailable");
    core::log::line(line);
    std::lock_guard lock(gCalibrationMutex);
    gCalibrations[key] = c;
    return c;
}

}  // namespace

std::optional<bool> softwareHevcKeepsUp(const CompressionSettings& settings,
                                        const FfmpegEncoderOptions& options) {
    std::lock_guard lock(gCalibrationMutex);
    const auto it = gCalibrations.find(calibrationKey(settings, options, "libx265"));
    if (it == gCalibrations.end() || !it->second) return std::nullopt;
    return it->second->sustains;
}

bool softwareHevcTimingRunning(const CompressionSettings& settings,
                               const FfmpegEncoderOptions& options) {
    std::lock_guard lock(gCalibrationMutex);
    const auto it = gCalibrations.find(calibrationKey(settings, options, "libx265"));
    return it != gCalibrations.end() && !it->second;
}

std::shared_ptr<void> holdEncoderTiming() {
    ++gTimingHolds;
    return std::shared_ptr<void>(nullptr, [](void*) { --gTimingHolds; });
}

std::optional<VideoCodec> videoCodecNamed(std::string_view name) {
    if (name == "hevc") return VideoCodec::hevc;
    if (name == "h264") return VideoCodec::h264;
    return std::nullopt;
}

namespace {
bool hardwareUsable(const FfmpegEncoderOptions& options) {
    return options.allowHardware && ::access(options.renderNode.c_str(), R_OK | W_OK) == 0;
}
bool timed(const CompressionSettings& settings, const FfmpegEncoderOptions& options,
           const std::string& name) {
    return settings.codec == VideoCodec::hevc && options.calibrateSoftwareHevc &&
           !options.forcedCodec && name.find("_vaapi") == std::string::npos;
}
}  // namespace

void reserveFfmpegEncoderTiming(const CompressionSettings& settings,
                                const FfmpegEncoderOptions& options) {
    std::lock_guard lock(gCalibrationMutex);
    for (const auto& name : encoderCandidates(settings.codec, hardwareUsable(options))) {
        if (!timed(settings, options, name)) continue;
        const CalibrationKey key = calibrationKey(settings, options, name);
        if (gCalibrations.emplace(key, std::nullopt).second) gReserved.insert(key);
    }
}

void dropFfmpegEncoderTimingReservations() {
    std::lock_guard lock(gCalibrationMutex);
    for (const auto& key : gReserved) gCalibrations.erase(key);
    gReserved.clear();
}

void prepareFfmpegEncoder(const CompressionSettings& settings, std::shared_ptr<core::Clock> clock,
                          const FfmpegEncoderOptions& options,
                          std::optional<std::stop_token> background) {
    for (const auto& name : encoderCandidates(settings.codec, hardwareUsable(options))) {
        if (!timed(settings, options, name)) continue;
        try {
            calibrated(settings, options, name, clock, background);
        } catch (const std::exception&) {
            // Making the session runs it again and reports the failure.
        }
    }
}

std::unique_ptr<CompressionSession> makeFfmpegCompressionSession(
    const CompressionSettings& settings, std::shared_ptr<core::Clock> clock,
    const FfmpegEncoderOptions& options) {
    if (options.forcedCodec && *options.forcedCodec != settings.codec)
        throw EncodeError(EncodeError::Case::codecUnavailable);
    // The encoders' per-session statistics are not ours to print; errors still are.
    static const bool quiet = [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
        return true;
    }();
    (void)quiet;
    const bool hardware = hardwareUsable(options);
    std::optional<EncodeError> last;
    for (const auto& name : encoderCandidates(settings.codec, hardware)) {
        try {
            if (timed(settings, options, name)) {
                // Still being timed: not known to keep up yet, so the session takes the next
                // codec at once rather than wait.
                const auto c = calibrated(settings, options, name, clock, std::nullopt);
                if (!c || !c->sustains) throw EncodeError(EncodeError::Case::codecUnavailable);
            }
            return std::make_unique<FfmpegSession>(settings, options, name, clock);
        } catch (const EncodeError& e) {
            last = e;  // the driver lacks the codec, or the software encoder is missing
        }
    }
    throw *last;
}

std::vector<std::string> encoderCandidates(VideoCodec codec, bool hardware) {
    std::vector<std::string> names;
    if (hardware) names.push_back(codec == VideoCodec::hevc ? "hevc_vaapi" : "h264_vaapi");
    names.push_back(codec == VideoCodec::hevc ? "libx265" : "libx264");
    return names;
}

}  // namespace nimbrel::hostkit::media
