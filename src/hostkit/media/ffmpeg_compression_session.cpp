#include "hostkit/media/ffmpeg_compression_session.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "hostkit/media/nal_units.hpp"

namespace nimbrel::hostkit::media {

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

struct Job {
    bool flush = false;
    std::shared_ptr<const VideoImage> image;
    std::int64_t ptsUs = 0;
    bool force = false;
    std::vector<Rect> rois;
    CompressionOutput output;
};

class FfmpegSession : public CompressionSession {
public:
    FfmpegSession(const CompressionSettings& s, const FfmpegEncoderOptions& o) : settings_(s) {
        const bool hevc = s.codec == VideoCodec::hevc;
        const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
        if (!codec) throw EncodeError(EncodeError::Case::sessionCreationFailed, AVERROR_ENCODER_NOT_FOUND);
        ctx_ = avcodec_alloc_context3(codec);
        if (!ctx_) throw EncodeError(EncodeError::Case::sessionCreationFailed, AVERROR(ENOMEM));
        ctx_->width = s.width;
        ctx_->height = s.height;
        ctx_->time_base = AVRational{1, 1'000'000};
        ctx_->framerate = AVRational{60, 1};
        ctx_->pix_fmt = s.pixelFormat == PixelFormat::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
        ctx_->max_b_frames = 0;
        ctx_->gop_size = s.maxKeyFrameInterval;
        ctx_->bit_rate = s.averageBitRate;
        if (s.dataRateLimitBytes > 0 && s.dataRateLimitSeconds > 0) {
            ctx_->rc_max_rate = static_cast<std::int64_t>(s.dataRateLimitBytes * 8 / s.dataRateLimitSeconds);
            ctx_->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(
                s.dataRateLimitBytes * 8, std::numeric_limits<int>::max()));
        }
        ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ctx_->color_primaries = AVCOL_PRI_BT709;
        ctx_->color_trc = AVCOL_TRC_BT709;
        ctx_->colorspace = AVCOL_SPC_BT709;
        ctx_->color_range = AVCOL_RANGE_MPEG;
        ctx_->thread_count = o.threads;
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "preset", o.preset.c_str(), 0);
        av_dict_set(&opts, "tune", "zerolatency", 0);
        av_dict_set(&opts, "forced-idr", "1", 0);
        // One frame thread: with more, x265 holds each frame until the next one comes in, and
        // an unchanging screen sends no next frame for seconds. Rows still encode in parallel.
        if (hevc)
            av_dict_set(&opts, "x265-params",
                        "scenecut=0:bframes=0:info=0:aud=0:repeat-headers=0:log-level=error:"
                        "frame-threads=1",
                        0);
        else
            av_dict_set(&opts, "x264-params", "scenecut=0:bframes=0:aud=0:repeat-headers=0", 0);
        const int rc = avcodec_open2(ctx_, codec, &opts);
        av_dict_free(&opts);
        if (rc < 0) {
            avcodec_free_context(&ctx_);
            throw EncodeError(EncodeError::Case::sessionCreationFailed, rc);
        }
        if (ctx_->extradata && ctx_->extradata_size > 0)
            parameterSets_ = parameterSetsFromExtradata(
                s.codec, {ctx_->extradata, static_cast<std::size_t>(ctx_->extradata_size)});
        if (parameterSets_.size() != (hevc ? 3u : 2u)) {
            avcodec_free_context(&ctx_);
            throw EncodeError(EncodeError::Case::sessionCreationFailed, AVERROR_BUG);
        }
        start_ = core::SteadyClock::now();
        thread_ = std::thread([this] { run(); });
    }

    ~FfmpegSession() override { invalidate(); }

    PixelFormat pixelFormat() const override { return settings_.pixelFormat; }

    int encodeFrame(std::shared_ptr<const VideoImage> image, std::int64_t ptsUs, std::int64_t,
                    bool forceKeyframe, const std::vector<Rect>& rois,
                    CompressionOutput output) override {
        if (!image || image->width != settings_.width || image->height != settings_.height ||
            image->format != settings_.pixelFormat)
            return AVERROR(EINVAL);
        std::lock_guard lock(mutex_);
        if (closed_) return AVERROR_EOF;
        Job job;
        job.image = std::move(image);
        job.ptsUs = ptsUs;
        job.force = forceKeyframe;
        job.rois = mergeRegions(rois, 16);
        job.output = std::move(output);
        jobs_.push_back(std::move(job));
        wake_.notify_all();
        return 0;
    }

    void completeFrames() override {
        std::unique_lock lock(mutex_);
        if (closed_ || !thread_.joinable()) return;
        Job job;
        job.flush = true;
        jobs_.push_back(std::move(job));
        wake_.notify_all();
        idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
        closed_ = true;
    }

    void invalidate() override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            stopping_ = true;
            jobs_.clear();  // pending frames are dropped unreported
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        pending_.clear();
        if (ctx_) avcodec_free_context(&ctx_);
    }

private:
    struct InFlight {
        std::int64_t ptsUs;
        CompressionOutput output;
    };

    void run() {
        AVPacket* pkt = av_packet_alloc();
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                busy_ = true;
            }
            if (job.flush) {
                avcodec_send_frame(ctx_, nullptr);
                drain(pkt);
                for (auto& [pts, f] : pending_) f.output(0, nullptr);
                pending_.clear();
            } else {
                encodeOne(job, pkt);
            }
            {
                std::lock_guard lock(mutex_);
                busy_ = false;
            }
            idle_.notify_all();
        }
        av_packet_free(&pkt);
    }

    void encodeOne(Job& job, AVPacket* pkt) {
        AVFrame* f = av_frame_alloc();
        const VideoImage& img = *job.image;
        f->format = img.format == PixelFormat::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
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
            [](void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<const VideoImage>*>(opaque); },
            keep, AV_BUFFER_FLAG_READONLY);
        // Encoder time runs on the wall of this session: idle frames share an older image, and
        // rate control needs real frame spacing.
        std::int64_t pts = std::chrono::duration_cast<std::chrono::microseconds>(
                               core::SteadyClock::now() - start_).count();
        if (pts <= lastPts_) pts = lastPts_ + 1;
        lastPts_ = pts;
        f->pts = pts;
        if (job.force) f->pict_type = AV_PICTURE_TYPE_I;
        // x265 recycles its picture buffers and copies quant offsets into a recycled one without
        // checking that it has room for them: one made for a frame without hints crashes the
        // encoder when reused for a frame with hints. So every HEVC frame carries offsets; a frame
        // without hints gets one neutral region over the whole picture.
        const bool neutral = job.rois.empty() && settings_.codec == VideoCodec::hevc;
        if (neutral) job.rois.push_back(Rect{0, 0, double(img.width), double(img.height)});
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
        const int rc = avcodec_send_frame(ctx_, f);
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

    void drain(AVPacket* pkt) {
        for (;;) {
            const int rc = avcodec_receive_packet(ctx_, pkt);
            if (rc < 0) return;
            auto sample = std::make_shared<EncodedSample>();
            sample->codec = settings_.codec;
            sample->parameterSets = parameterSets_;
            sample->data = toLengthPrefixed(settings_.codec, {pkt->data, static_cast<std::size_t>(pkt->size)});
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

    CompressionSettings settings_;
    AVCodecContext* ctx_ = nullptr;
    std::vector<std::vector<std::uint8_t>> parameterSets_;
    core::TimePoint start_;
    std::int64_t lastPts_ = -1;
    std::map<std::int64_t, InFlight> pending_;  // encoder thread only
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    bool closed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<CompressionSession> makeFfmpegCompressionSession(const CompressionSettings& settings,
                                                                 const FfmpegEncoderOptions& options) {
    return std::make_unique<FfmpegSession>(settings, options);
}

}  // namespace nimbrel::hostkit::media
