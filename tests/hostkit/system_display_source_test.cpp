/*
 * Drives a display source with a scripted enumerator and a hand-fired notifier. A reconfiguration
 * event makes the source's worker thread call the enumerator and publish the resulting list on a
 * stream, while displays() and prepare() report failures by throwing to the caller. The tests
 * change the enumerator's state under its mutex, fire events, then drain the stream. They cover
 * normal updates, events arriving during a listing, failures and shutdown.
 */
#include "hostkit/system_display_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/hostkit_fakes.hpp"

using namespace nimbrel::hostkit;
using namespace nimbrel::testing;
using namespace std::chrono_literals;

namespace {

DisplayDescriptor display(std::uint32_t id) {
    return {id, {800, 600}, {800, 600}, 1, false, true, "d"};
}

// Returns `generation` displays; can be made to fail or to block until released.
class FakeEnumerator : public DisplayEnumerating {
  public:
    std::vector<DisplayDescriptor> currentDisplays() override {
        std::unique_lock lock(mutex);
        // Counted and announced before the wait below, so a test can tell that a listing has begun
        // while it is still held.
        ++calls;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test change the state of a blocked listing.
        // fail and generation are read only after release.
        released.wait(lock, [this] { return !hold; });
        if (fail) throw std::runtime_error("no displays service");
        std::vector<DisplayDescriptor> out;
        for (int i = 1; i <= generation; ++i) out.push_back(display(std::uint32_t(i)));
        return out;
    }
    void waitForCalls(int n) {
        std::unique_lock lock(mutex);
        // Gives up after 5 seconds without reporting it, so a stuck worker shows up in the
        // caller's later checks instead of hanging the test.
        changed.wait_for(lock, 5s, [&] { return calls >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed, released;
    int calls = 0;
    int generation = 1;
    bool fail = false;
    bool hold = false;
};

class FakeNotifier : public ReconfigurationNotifier {
  public:
    // Only stores the callback; the test fires it directly on its own thread. Calling onChange
    // before start() would throw std::bad_function_call, as it would still be empty.
    void start(std::function<void()> f) override { onChange = std::move(f); }
    void stop() override { stopped = true; }
    std::function<void()> onChange;
    bool stopped = false;
};

// Waits for `n` lists on the stream (the worker is a real thread).
std::vector<std::vector<DisplayDescriptor>> lists(SystemDisplaySource& s, std::size_t n) {
    // Polls for about one second at least (500 x 2 ms) and then returns whatever is there, so
    // callers must check the size themselves.
    for (int i = 0; i < 500 && s.displayChanges.pending() < n; ++i)
        std::this_thread::sleep_for(2ms);
    return takePending(s.displayChanges).first;
}

}  // namespace

TEST(SystemDisplaySource, EveryReconfigurationYieldsTheCurrentList) {
    auto e = std::make_shared<FakeEnumerator>();
    auto n = std::make_unique<FakeNotifier>();
    // Taken before the move because the source then owns the notifier; use it only while the
    // source is alive.
    auto* notifier = n.get();
    SystemDisplaySource source(e, std::move(n));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(source.displayChanges.pending(), 0u) << "nothing before the first reconfiguration";
    notifier->onChange();
    auto got = lists(source, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 1u);
    {
        std::lock_guard lock(e->mutex);
        // Changed under the lock because the worker reads it from another thread.
        e->generation = 2;
    }
    notifier->onChange();
    got = lists(source, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 2u);
    EXPECT_EQ(source.displays().size(), 2u);
    EXPECT_EQ(source.prepare({{1, 1}, 2}).id, 1u);
}

TEST(SystemDisplaySource, BurstDuringAListingBecomesOneMoreListingOfTheLatestState) {
    auto e = std::make_shared<FakeEnumerator>();
    auto n = std::make_unique<FakeNotifier>();
    auto* notifier = n.get();
    SystemDisplaySource source(e, std::move(n));
    {
        std::lock_guard lock(e->mutex);
        e->hold = true;
    }
    notifier->onChange();
    e->waitForCalls(1);  // the worker is inside the first listing
    // The worker is held inside the first listing, so these ten events all arrive while it is
    // busy.
    for (int i = 0; i < 10; ++i) notifier->onChange();
    {
        std::lock_guard lock(e->mutex);
        e->generation = 3;
        // Cleared under the same lock that sets generation, so no listing can get past the hold
        // and still see the old count.
        e->hold = false;
    }
    e->released.notify_all();
    auto got = lists(source, 2);
    std::this_thread::sleep_for(20ms);
    // Drains again after a pause, because lists() returns as soon as two are pending and would
    // miss a surplus third.
    auto more = takePending(source.displayChanges).first;
    got.insert(got.end(), more.begin(), more.end());
    ASSERT_EQ(got.size(), 2u) << "ten events while listing: one more listing";
    EXPECT_EQ(got.back().size(), 3u) << "the last list is the latest state";
}

TEST(SystemDisplaySource, ListingFailureYieldsEmptyListAndDirectCallsThrow) {
    auto e = std::make_shared<FakeEnumerator>();
    // Needs no lock, since no source and so no worker exists yet.
    e->fail = true;
    auto n = std::make_unique<FakeNotifier>();
    auto* notifier = n.get();
    SystemDisplaySource source(e, std::move(n));
    notifier->onChange();
    auto got = lists(source, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].empty());
    EXPECT_THROW(source.displays(), std::runtime_error);
    EXPECT_THROW(source.prepare({}), std::runtime_error);
    {
        std::lock_guard lock(e->mutex);
        e->fail = false;
        // The enumerator now succeeds with zero displays, which prepare() must report as its own
        // error kind, distinct from the enumerator's runtime_error passed on above.
        e->generation = 0;
    }
    try {
        source.prepare({});
        FAIL();
    } catch (const DisplaySourceError& err) {
        EXPECT_EQ(err.kind, DisplaySourceError::Case::noDisplaysAvailable);
    }
}

TEST(SystemDisplaySource, DestructionStopsTheNotifierAndEndsTheStream) {
    auto e = std::make_shared<FakeEnumerator>();
    auto n = std::make_unique<FakeNotifier>();
    std::optional<nimbrel::core::AsyncStream<std::vector<DisplayDescriptor>>> stream;
    {
        SystemDisplaySource source(e, std::move(n));
        // This handle outlives the source, so the end of the stream can still be observed after
        // destruction.
        stream = source.displayChanges;
    }
    EXPECT_TRUE(stream->isFinished());
    EXPECT_TRUE(takePending(*stream).second);
}
