/*
 * Turns reconfiguration callbacks into display lists on a stream. reconfigured only sets a flag
 * under the mutex and wakes the worker, which queries the enumerator and yields the result;
 * displays and prepare query it directly on the caller's thread.
 */
#include "hostkit/system_display_source.hpp"

namespace nimbrel::hostkit {

SystemDisplaySource::SystemDisplaySource(std::shared_ptr<DisplayEnumerating> enumerator,
                                         std::unique_ptr<ReconfigurationNotifier> notifier)
    : enumerator_(std::move(enumerator)), notifier_(std::move(notifier)) {
    // The notifier first: when it cannot start, no thread has been made yet.
    if (notifier_) notifier_->start([this] { reconfigured(); });
    worker_ = std::thread([this] { workerLoop(); });
}

SystemDisplaySource::~SystemDisplaySource() {
    // Callbacks must end before the members they use go away, and the worker must be joined before
    // the stream is finished, so that no list is yielded after its end.
    if (notifier_) notifier_->stop();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
    displayChanges.finish();
}

std::vector<DisplayDescriptor> SystemDisplaySource::displays() {
    return enumerator_->currentDisplays();
}

DisplayDescriptor SystemDisplaySource::prepare(const ClientDisplayProfile&) {
    auto list = enumerator_->currentDisplays();
    if (list.empty()) throw DisplaySourceError(DisplaySourceError::Case::noDisplaysAvailable);
    return list.front();
}

void SystemDisplaySource::reconfigured() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    wake_.notify_one();
}

void SystemDisplaySource::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return pending_ || stopping_; });
        if (stopping_) return;
        // Events that arrive while we list set pending_ again and cause one more listing.
        pending_ = false;
        // Listing runs unlocked so that reconfigured never has to wait for the enumerator.
        lock.unlock();
        std::vector<DisplayDescriptor> list;
        try {
            list = enumerator_->currentDisplays();
        } catch (...) {
            list.clear();
        }
        displayChanges.yield(std::move(list));
        lock.lock();
    }
}

}  // namespace nimbrel::hostkit
