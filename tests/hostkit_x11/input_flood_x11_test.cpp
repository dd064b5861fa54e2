// A session typing text the keyboard cannot carry, at flood rate, on a private Xvfb: the X server
// and its other clients go on working.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "hostkit/input_injector.hpp"
#include "hostkit/x11/x11_displays.hpp"
#include "hostkit/x11/x11_event_poster.hpp"
#include "support/service_process.hpp"

using namespace nimbrel;
using namespace nimbrel::hostkit;
using namespace std::chrono_literals;
using protocol::InputMessage;

namespace {

// An unrelated X client: makes a round trip every few milliseconds and counts the keymap notices
// every client gets, on a thread of its own.
class FloodObserver {
  public:
    explicit FloodObserver(const std::string& display)
        : thread_([this, display] { run(display); }) {
        while (!ready_) std::this_thread::sleep_for(1ms);
    }
    ~FloodObserver() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int notices() const { return notices_; }
    std::chrono::microseconds slowestRoundTrip() const {
        return std::chrono::microseconds(slowestUs_.load());
    }
    void resetSlowest() { slowestUs_ = 0; }

  private:
    void run(const std::string& display) {
        // Plain xcb: a client that does not speak XKB gets every core keymap notice.
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        ready_ = true;
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return;
        }
        while (!stop_) {
            const auto t0 = std::chrono::steady_clock::now();
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count();
            if (us > slowestUs_) slowestUs_ = us;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
                if ((ev->response_type & 0x7f) == XCB_MAPPING_NOTIFY) ++notices_;
                std::free(ev);
            }
            std::this_thread::sleep_for(5ms);
        }
        xcb_disconnect(c);
    }

    std::atomic<bool> ready_{false}, stop_{false};
    std::atomic<int> notices_{0};
    std::atomic<long long> slowestUs_{0};
    std::thread thread_;
};

// Waits until everything queued on the injector's strand has run.
bool floodTestSettled(InputInjector& injector, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (injector.queuedWork() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    std::promise<void> done;
    boost::asio::post(injector.strand(), [&] { done.set_value(); });
    return done.get_future().wait_until(deadline) == std::future_status::ready;
}

}  // namespace

TEST(InputFloodX11, TextOffTheKeyboardCannotFreezeTheServer) {
    nimbrel::testing::XvfbServer xvfb;
    const std::uint32_t displayID = x11::listMonitors(xvfb.display()).at(0).id;
    FloodObserver observer(xvfb.display());

    // Another session, idle while the flood runs.
    const auto clock = nimbrel::core::Clock::system();
    auto bystander = std::make_shared<x11::X11EventPoster>(clock, xvfb.display());
    auto poster = std::make_shared<x11::X11EventPoster>(clock, xvfb.display());
    auto injector =
        InputInjector::make(InputInjector::sharedInputExecutor(), displayID, {2s}, poster, clock);

    // 40 messages of 380 characters, none of them on the keyboard and no two alike.
    constexpr int kMessages = 40, kPerMessage = 380;
    char32_t next = 0x4E00;  // CJK ideographs
    const auto t0 = std::chrono::steady_clock::now();
    for (int m = 0; m < kMessages; ++m) {
        std::u32string text;
        for (int i = 0; i < kPerMessage; ++i) text.push_back(next++);
        std::string utf8;
        for (char32_t c : text) {
            utf8.push_back(char(0xE0 | (c >> 12)));
            utf8.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(char(0x80 | (c & 0x3F)));
        }
        injector->inject(InputMessage::text{utf8});
    }
    ASSERT_TRUE(floodTestSettled(*injector, 30s)) << "the injector is still typing";
    const auto busy = std::chrono::steady_clock::now() - t0;

    // The desktop kept answering throughout, and answers at once now.
    EXPECT_LT(observer.slowestRoundTrip(), 2s) << "an X client waited that long during the flood";
    observer.resetSlowest();
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(observer.slowestRoundTrip(), 1s);
    EXPECT_LT(busy, 10s) << "the flood held its own injector";

    // Keymap changes were few: at most one per new binding, and beyond the budget characters
    // drop (15,200 of them would otherwise have been as many changes).
    const int notices = observer.notices();
    const double seconds = std::chrono::duration<double>(busy).count();
    const double budget = x11::X11EventPoster::kUnmappedPerSecond;
    // At most one change per new binding; a quarter more, and a few, for the server's own.
    EXPECT_LE(notices, int(1.25 * (budget + budget * seconds)) + 10)
        << "mapping notices every client had to handle";
    EXPECT_GT(poster->unmappedDropped(), 10000u);
    // Its own changes are not read back (the server may still announce a keymap switch of the
    // test device once or twice).
    EXPECT_LE(poster->keymapReloads(), 2u);
    std::printf("flood: %.2f s, %d mapping notices, %llu characters dropped\n", seconds, notices,
                static_cast<unsigned long long>(poster->unmappedDropped()));

    // The idle session reads the keymap once for the whole batch of notices.
    SyntheticEvent move;
    move.location = {10, 10};
    bystander->postEvent(move);
    EXPECT_LE(bystander->keymapReloads(), 1u);

    // The session's end clears its bindings in as few requests, and says how much it dropped.
    core::log::CaptureSink logs;
    injector->sessionDidEnd();
    ASSERT_TRUE(floodTestSettled(*injector, 10s));
    bool reported = false;
    for (const auto& l : logs.lines())
        reported =
            reported || l.find("characters not on the keyboard dropped") != std::string::npos;
    EXPECT_TRUE(reported);
    std::this_thread::sleep_for(100ms);
    observer.stop();
    EXPECT_LE(observer.notices() - notices, 64) << "one per run of spare keycodes at most";
}
