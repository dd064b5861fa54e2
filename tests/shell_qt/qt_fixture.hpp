#pragma once
// The host model on fakes for the Qt views: a main thread and background drained by hand, no
// poll (tests call the model's poll steps themselves), settings in a private folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <filesystem>

#include "core/clock.hpp"
#include "shell/shell_fakes.hpp"

namespace nimbrel::shellqttest {

using namespace nimbrel::shell;
using namespace nimbrel::shelltest;

class IdleTimer : public PollTimer {
public:
    void start(core::Duration, std::function<void()>) override {}
    void stop() override {}
};

class ViewFixture : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("nimbrel-qtviews-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        settings = std::make_shared<platform::UserDefaults>(folder / "defaults.json");
    }
    void TearDown() override {
        if (state) state->shutdown();
        state.reset();
        settle();
        std::filesystem::remove_all(folder);
    }

    HostStateServices services() {
        HostStateServices s;
        s.mainThread = main;
        s.background = background;
        s.pollTimer = std::make_shared<IdleTimer>();
        s.settings = settings;
        s.permissions = permissions;
        s.screens = screens;
        s.identity = identity;
        s.keys = keys;
        s.pairedDevices = devices;
        s.servers = servers;
        s.loginAgent = loginAgent;
        s.banner = banner;
        s.relay = relay;
        s.machineName = [] { return std::string("studio"); };
        s.clock = clock;
        s.defaultFileTransferDestination = "/home/u/Downloads";
        return s;
    }

    // Builds the model; with `settleKeyLoad` the key loads and the server starts.
    void start(bool settleKeyLoad = true) {
        state = HostState::create(services());
        if (settleKeyLoad) settle();
    }

    // Runs the model's queues and Qt's queued calls until nothing is left.
    void settle() {
        for (int i = 0; i < 100; ++i) {
            QCoreApplication::processEvents();
            std::size_t ran = background->drain() + main->drain();
            QCoreApplication::processEvents();
            if (ran == 0) return;
        }
        FAIL() << "the model does not settle";
    }

    std::filesystem::path folder;
    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> background = std::make_shared<ManualExecutor>();
    std::shared_ptr<platform::UserDefaults> settings;
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>();
    std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>();
    std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
    std::shared_ptr<MemoryPairedDevices> devices = std::make_shared<MemoryPairedDevices>();
    std::shared_ptr<FakeServers> servers = std::make_shared<FakeServers>();
    std::shared_ptr<FakeLoginAgent> loginAgent = std::make_shared<FakeLoginAgent>();
    std::shared_ptr<FakeBanner> banner = std::make_shared<FakeBanner>();
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
    std::shared_ptr<HostState> state;
};

// The visible texts of a menu, one per entry ("-" for a separator), submenus not opened.
inline std::vector<std::string> texts(const QMenu& menu) {
    std::vector<std::string> out;
    for (const QAction* a : menu.actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    return out;
}

inline QAction* find(const QMenu& menu, const QString& text) {
    for (QAction* a : menu.actions())
        if (a->text() == text) return a;
    return nullptr;
}

inline QMenu* submenu(const QMenu& menu, const QString& text) {
    QAction* a = find(menu, text);
    return a ? a->menu() : nullptr;
}

}  // namespace nimbrel::shellqttest
