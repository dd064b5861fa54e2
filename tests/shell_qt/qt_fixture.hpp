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
#include "support/shell_fakes.hpp"

namespace nimbrel::shellqttest {

using namespace nimbrel::shell;
using namespace nimbrel::shelltest;

class ViewFixture : public ::testing::Test, public HostStateFakes {
  protected:
    void TearDown() override {
        if (state) state->shutdown();
        state.reset();
        settle();
    }

    // The fakes' services, with the pairing code's clock in the test's hands.
    HostStateServices services() {
        HostStateServices s = HostStateFakes::services();
        s.clock = clock;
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

    std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
    std::shared_ptr<HostState> state;
};

// The visible texts of a menu, one per entry ("-" for a separator), submenus not opened.
inline std::vector<std::string> texts(const QMenu& menu) {
    std::vector<std::string> out;
    for (const QAction* a : menu.actions())
        out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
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
