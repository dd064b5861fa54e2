// The Qt adapters under the model: the main-thread executor, the tray's socket for later starts,
// quitting on signals, and the desktop entry the bundle carries.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.hpp"
#include "shell/instance_lock.hpp"
#include "shell/qt/qt_services.hpp"
#include "shell/qt/quit_signals.hpp"
#include "shell/qt/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace nimbrel::shell::qt;
namespace fs = std::filesystem;

// Processes events until `done` holds or about five seconds have gone by.
template <class F>
bool spinUntil(F done) {
    // Must run on the thread whose events are awaited. The predicate is called many times, so it
    // should have no side effects.
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 5000) {
        // Returns early when nothing is pending; the short sleep after it keeps the wait from
        // spinning at full speed.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    // Asked once more, because the last round of events may have met the condition just as the
    // time ran out.
    return done();
}

TEST(MainThreadExecutor, RunsPostsFromOtherThreadsOnTheGuiThreadInOrder) {
    QObject context;
    auto ex = std::make_shared<QtMainThreadExecutor>(&context);
    std::vector<int> order;
    std::vector<bool> onGui;
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i)
            ex->post([&, i] {
                order.push_back(i);
                onGui.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
            });
    });
    producer.join();
    // The producer has finished, but this thread has not processed events yet, so all 100 tasks
    // are still queued.
    EXPECT_TRUE(order.empty()) << "nothing runs before the event loop does";
    ASSERT_TRUE(spinUntil([&] { return order.size() == 100; }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(std::count(onGui.begin(), onGui.end(), true), 100);
    EXPECT_EQ(ex->pending(), 0u);
}

TEST(MainThreadExecutor, AFloodBeyondTheLimitIsDroppedAndLoggedOnce) {
    nimbrel::core::log::CaptureSink sink;
    QObject context;
    auto ex = std::make_shared<QtMainThreadExecutor>(&context, 64);
    int ran = 0;
    std::thread producer([&] {
        for (int i = 0; i < 10000; ++i) ex->post([&] { ++ran; });
    });
    producer.join();
    // This thread processes no events during the flood, so nothing drains and the counts are
    // exact: 64 of 10000 posts are kept and 9936 dropped, with a single log line for all of them.
    EXPECT_EQ(ex->pending(), 64u);
    EXPECT_EQ(ex->dropped(), 10000u - 64u);
    EXPECT_EQ(sink.count("main-thread queue full"), 1u);
    ASSERT_TRUE(spinUntil([&] { return ran == 64; }));
    // Room again: later posts run.
    ex->post([&] { ++ran; });
    // Running the 64 tasks freed their places, so this post is accepted and brings the count to
    // 65.
    ASSERT_TRUE(spinUntil([&] { return ran == 65; }));
}

TEST(MainThreadExecutor, PostsAfterTheContextIsGoneAreDropped) {
    auto context = std::make_unique<QObject>();
    auto ex = std::make_shared<QtMainThreadExecutor>(context.get());
    bool ran = false;
    ex->post([&] { ran = true; });
    // Destroys the context with one task still queued, so both cases are covered: a task posted
    // before the loss and one posted after it.
    context.reset();
    ex->post([&] { ran = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(PollTimer, TicksUntilStopped) {
    QtPollTimer timer;
    int ticks = 0;
    timer.start(std::chrono::milliseconds(5), [&] { ++ticks; });
    // Waiting for two ticks shows that the timer repeats and doesn't fire just once.
    ASSERT_TRUE(spinUntil([&] { return ticks >= 2; }));
    timer.stop();
    const int atStop = ticks;
    // Six intervals pass without events being processed; a timer still running would then deliver
    // a tick in the next call and change the count.
    QThread::msleep(30);
    QCoreApplication::processEvents();
    EXPECT_EQ(ticks, atStop);
}

// A later start (shell's askRunningTray, no Qt on its side) reaches the running tray: setup or
// pairing as asked, each request answered; a socket file left by an earlier tray is stale.
TEST(SingleInstance, ALaterStartsRequestReachesTheTrayAsAskedAndAStrangerIsHungUpOn) {
    nimbrel::testsupport::TempDir dir{"nimbrel-qtad"};
    // An ordinary file occupies the socket's path, so listening succeeds only if the tray replaces
    // it.
    std::ofstream(dir.path / "nimbrel-host.socket") << "stale";
    std::vector<SingleInstance::Request> shown;
    SingleInstance tray(dir.path, SingleInstance::kDefaultName,
                        [&](SingleInstance::Request r) { shown.push_back(r); });
    ASSERT_TRUE(tray.listening());
    EXPECT_EQ(tray.socketPath(), dir.path / "nimbrel-host.socket");

    struct Case {
        const char* what;
        std::string request;
        bool answered;
        // Cumulative, since shown is not cleared between cases: a refused request must leave the
        // list as the case before left it.
        std::vector<SingleInstance::Request> shownAfter;
    };
    using R = SingleInstance::Request;
    const Case cases[] = {
        {"pairing", std::string(nimbrel::shell::kShowPairingRequest), true, {R::showPairing}},
        {"setup",
         std::string(nimbrel::shell::kShowSetupRequest),
         true,
         {R::showPairing, R::showSetup}},
        {"an unknown request", "show-everything\n", false, {R::showPairing, R::showSetup}},
        {"a stranger's flood", std::string(200, 'x'), false, {R::showPairing, R::showSetup}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The asking side blocks, so it runs on another thread while this one serves.
        std::atomic<bool> done{false};
        bool answered = false;
        std::thread later([&] {
            // answered needs no atomic of its own, because it is read only after join().
            answered = nimbrel::shell::askRunningTray(tray.socketPath(), c.request, 2000);
            done = true;
        });
        ASSERT_TRUE(spinUntil([&] { return done.load(); }));
        later.join();
        EXPECT_EQ(answered, c.answered);
        EXPECT_EQ(shown, c.shownAfter);
    }
}

TEST(QuitSignals, SigtermAndSigintReachTheGuiThread) {
    std::vector<int> received;
    {
        // From here until the end of the block SIGTERM no longer has its default action, which
        // would end the test process at the first raise().
        QuitSignals signals([&](int sig) { received.push_back(sig); });
        ::raise(SIGTERM);
        // Waiting for the first signal before raising the second fixes the order that is compared
        // below.
        ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
        ::raise(SIGINT);
        ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
    }
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
    // With a null new action, sigaction() only reports the current handler and changes nothing.
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the default comes back with the object";
}

// The bundle's desktop entry starts the bundle's own executable, even from a folder whose name
// needs quoting, and passes desktop-file-validate.
TEST(DesktopEntry, BuildAppWritesAValidEntryAndIcon) {
    nimbrel::testsupport::TempDir dir{"nimbrel-qtad"};
    const fs::path exe = dir.path / "exe";
    std::ofstream(exe) << "#!/bin/sh\n";
    fs::permissions(exe, fs::perms::owner_all);
    // Space, dollar sign and double quote all need care in an Exec line. There is no single quote,
    // because the shell command below wraps each path in single quotes to pass it literally.
    const fs::path out = dir.path / "a $b \"c";
    const std::string cmd = std::string("'") + NIMBREL_SOURCE_DIR + "/scripts/build-app.sh' '" +
                            exe.string() + "' '" + out.string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const fs::path resources = out / "NimbrelHost.app" / "Contents" / "Resources";
    const fs::path entry = resources / "com.nimbrel.host.desktop";
    EXPECT_TRUE(fs::exists(resources / "com.nimbrel.host.svg"));
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
    std::ifstream in(entry);
    std::string line, execLine;
    while (std::getline(in, line))
        if (line.rfind("Exec=", 0) == 0) execLine = line;
    EXPECT_EQ(execLine, "Exec=\"" + dir.path.string() +
                            "/a \\\\$b \\\\\"c/NimbrelHost.app/Contents/MacOS/NimbrelHost\"");
}

}  // namespace
