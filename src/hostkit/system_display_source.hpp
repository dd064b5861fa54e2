#pragma once
// Lists the displays again after every reconfiguration and publishes each list on a stream.
// One worker does the listing: a burst of reconfiguration events becomes one listing of the
// latest state, and lists reach the stream in the order they were taken.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/async_stream.hpp"
#include "hostkit/display_descriptor.hpp"

namespace nimbrel::hostkit {

// Tells the source that the display configuration changed (X RandR events in production).
class ReconfigurationNotifier {
  public:
    virtual ~ReconfigurationNotifier() = default;
    // `onChange` may be called from any thread until stop() returns.
    virtual void start(std::function<void()> onChange) = 0;
    virtual void stop() = 0;
};

class SystemDisplaySource {
  public:
    SystemDisplaySource(std::shared_ptr<DisplayEnumerating> enumerator,
                        std::unique_ptr<ReconfigurationNotifier> notifier);
    ~SystemDisplaySource();
    SystemDisplaySource(const SystemDisplaySource&) = delete;
    SystemDisplaySource& operator=(const SystemDisplaySource&) = delete;

    // The enumerator's current list; errors propagate unchanged.
    std::vector<DisplayDescriptor> displays();
    // The first listed display for any profile; noDisplaysAvailable when there is none.
    DisplayDescriptor prepare(const ClientDisplayProfile& profile);
    void release() {}

    // One list per (coalesced) reconfiguration, an empty list when listing fails; ends when the
    // source is destroyed.
    const core::AsyncStream<std::vector<DisplayDescriptor>> displayChanges;

    // Entry point of the reconfiguration callback; safe from any thread.
    void reconfigured();

  private:
    void workerLoop();

    std::shared_ptr<DisplayEnumerating> enumerator_;
    std::unique_ptr<ReconfigurationNotifier> notifier_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace nimbrel::hostkit
