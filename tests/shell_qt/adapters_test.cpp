// The Qt adapters under the model: the main-thread executor, one instance per user and display,
// quitting on signals, and the desktop entry the bundle carries.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.hpp"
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
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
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
    EXPECT_EQ(ex->pending(), 64u);
    EXPECT_EQ(ex->dropped(), 10000u - 64u);
    EXPECT_EQ(sink.count("main-thread queue full"), 1u);
    ASSERT_TRUE(spinUntil([&] { return ran == 64; }));
    // Room again: later posts run.
    ex->post([&] { ++ran; });
    ASSERT_TRUE(spinUntil([&] { return ran == 65; }));
}

TEST(MainThreadExecutor, PostsAfterTheContextIsGoneAreDropped) {
    auto context = std::make_unique<QObject>();
    auto ex = std::make_shared<QtMainThreadExecutor>(context.get());
    bool ran = false;
    ex->post([&] { ran = true; });
    context.reset();
    ex->post([&] { ran = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(PollTimer, TicksUntilStopped) {
    QtPollTimer timer;
    int ticks = 0;
    timer.start(std::chrono::milliseconds(5), [&] { ++ticks; });
    ASSERT_TRUE(spinUntil([&] { return ticks >= 2; }));
    timer.stop();
    const int atStop = ticks;
    QThread::msleep(30);
    QCoreApplication::processEvents();
    EXPECT_EQ(ticks, atStop);
}

TEST(SingleInstance, ASecondStartAsksTheFirstToShowSetupAndAThirdAfterItEndsTakesOver) {
    nimbrel::testsupport::TempDir dir{"nimbrel-qtad"};
    int shown = 0;
    auto first = std::make_unique<SingleInstance>(dir.path, "nimbrel-host-_0", [&] { ++shown; });
    ASSERT_EQ(first->role(), SingleInstance::Role::primary);

    // The second start blocks on its socket, so it runs on another thread while this one serves.
    std::optional<SingleInstance::Role> role;
    bool answered = false;
    std::atomic<bool> done{false};
    std::thread second([&] {
        SingleInstance s(dir.path, "nimbrel-host-_0", {}, 3000);
        role = s.role();
        answered = s.primaryAnswered();
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done.load(); }));
    second.join();
    EXPECT_EQ(role, SingleInstance::Role::secondary);
    EXPECT_TRUE(answered);
    EXPECT_EQ(shown, 1);

    // Another display's host is no second start.
    SingleInstance other(dir.path, "nimbrel-host-_1", {});
    EXPECT_EQ(other.role(), SingleInstance::Role::primary);

    first.reset();
    // The socket file the first one leaves is stale; the next start is the primary again.
    std::ofstream(dir.path / "nimbrel-host-_0.socket") << "stale";
    SingleInstance third(dir.path, "nimbrel-host-_0", [&] { ++shown; });
    EXPECT_EQ(third.role(), SingleInstance::Role::primary);
}

// A relaunched copy starts while the copy that started it still holds the lock and ends a
// moment later: waiting for the lock, it becomes the one host instead of leaving none.
TEST(SingleInstance, ACopyThatWaitsForTheLockTakesOverWhenTheHolderEnds) {
    nimbrel::testsupport::TempDir dir{"nimbrel-qtad"};
    auto holder = std::make_unique<SingleInstance>(dir.path, "nimbrel-host-_0", [] {});
    ASSERT_EQ(holder->role(), SingleInstance::Role::primary);
    std::optional<SingleInstance::Role> role;
    std::atomic<bool> done{false};
    std::thread successor([&] {
        SingleInstance s(dir.path, "nimbrel-host-_0", {}, 3000, 5000);
        role = s.role();
        done = true;
    });
    // The holder ends half a second later, as a relaunch does.
    QThread::msleep(500);
    EXPECT_FALSE(done.load()) << "the successor waits instead of giving up";
    holder.reset();
    ASSERT_TRUE(spinUntil([&] { return done.load(); }));
    successor.join();
    EXPECT_EQ(role, SingleInstance::Role::primary);
}

TEST(SingleInstance, AStrangerOnTheSocketIsHungUpOnWithoutShowingAnything) {
    nimbrel::testsupport::TempDir dir{"nimbrel-qtad"};
    int shown = 0;
    SingleInstance first(dir.path, "nimbrel-host", [&] { ++shown; });
    std::atomic<bool> done{false};
    std::thread stranger([&] {
        QLocalSocket s;
        s.connectToServer(QString::fromStdString((dir.path / "nimbrel-host.socket").string()));
        if (s.waitForConnected(2000)) {
            s.write(QByteArray(200, 'x'));
            s.waitForBytesWritten(2000);
            s.waitForDisconnected(2000);
        }
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done.load(); }));
    stranger.join();
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(SingleInstance::defaultName(":0.0"), "nimbrel-host-_0.0");
    EXPECT_EQ(SingleInstance::defaultName("host/unix:1"), "nimbrel-host-host_unix_1");
    EXPECT_EQ(SingleInstance::defaultName(nullptr), "nimbrel-host");
}

TEST(QuitSignals, SigtermAndSigintReachTheGuiThread) {
    std::vector<int> received;
    {
        QuitSignals signals([&](int sig) { received.push_back(sig); });
        ::raise(SIGTERM);
        ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
        ::raise(SIGINT);
        ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
    }
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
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
