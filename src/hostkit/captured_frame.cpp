/*
 * Lays out each 4:2:0 image in a single buffer and recycles a fixed number of them. make()
 * allocates them all up front, and acquire() lends one out as a shared_ptr whose deleter calls
 * giveBack(), so no pixel memory is allocated per frame.
 */
#include "hostkit/captured_frame.hpp"

namespace nimbrel::hostkit {

void VideoImage::allocate(int w, int h, PixelFormat f) {
    width = w;
    height = h;
    format = f;
    // Chroma sides round up to cover an odd last column or row: 5x3 takes 15 luma bytes and two
    // 3x2 chroma planes of 6, 27 in all.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const std::size_t ySize = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::size_t cSize = static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch);
    storage.assign(ySize + 2 * cSize, 0);
    planes[0] = storage.data();
    strides[0] = w;
    if (f == PixelFormat::nv12) {
        planeCount = 2;
        planes[1] = storage.data() + ySize;
        strides[1] = 2 * cw;
        planes[2] = nullptr;
        strides[2] = 0;
    } else {
        planeCount = 3;
        planes[1] = storage.data() + ySize;
        strides[1] = cw;
        planes[2] = storage.data() + ySize + cSize;
        strides[2] = cw;
    }
}

std::shared_ptr<FramePool> FramePool::make(std::size_t capacity, int width, int height,
                                           PixelFormat format) {
    std::shared_ptr<FramePool> pool(new FramePool(capacity));
    for (std::size_t i = 0; i < capacity; ++i) {
        auto img = std::make_unique<VideoImage>();
        img->allocate(width, height, format);
        pool->free_.push_back(std::move(img));
    }
    return pool;
}

std::shared_ptr<VideoImage> FramePool::acquire() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return nullptr;
    VideoImage* raw = free_.back().release();
    free_.pop_back();
    // The buffer keeps the pool alive, so images may outlive the capture that made them.
    return std::shared_ptr<VideoImage>(
        raw, [pool = shared_from_this()](VideoImage* img) { pool->giveBack(img); });
}

void FramePool::giveBack(VideoImage* image) {
    std::lock_guard lock(mutex_);
    // The image returns with its old pixels and times, so the next user must overwrite them.
    free_.emplace_back(image);
}

std::size_t FramePool::available() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

}  // namespace nimbrel::hostkit
