/*
 * Runs work on a Qt event loop: one class queues posted functions for a context object's thread,
 * up to a limit, and the other calls a function at an interval.
 */
#include "shell/qt/qt_services.hpp"

#include <QCoreApplication>
#include <chrono>

#include "core/log.hpp"

namespace nimbrel::shell::qt {

QtMainThreadExecutor::QtMainThreadExecutor(QObject* context, std::size_t limit)
    : context_(context), limit_(limit) {}

void QtMainThreadExecutor::post(std::function<void()> fn) {
    // fetch_add returns the count before this post: with a limit of 2, a third waiting post reads
    // 2, gives its slot back and is dropped.
    if (pending_.fetch_add(1) >= limit_) {
        pending_.fetch_sub(1);
        dropped_.fetch_add(1);
        // Log the first drop of each run of drops, not every one.
        if (!dropLogged_.exchange(true))
            core::log::warn("[NimbrelHost] main-thread queue full; dropping posted work");
        return;
    }
    QObject* context = context_.data();
    if (!context) {
        pending_.fetch_sub(1);
        return;
    }
    // The call holds the executor, so its counter outlives every queued call.
    QMetaObject::invokeMethod(
        context,
        [self = shared_from_this(), fn = std::move(fn)] {
            // Frees the slot before fn runs, so work that posts again does not count itself
            // against the limit.
            self->pending_.fetch_sub(1);
            self->dropLogged_.store(false);
            fn();
        },
        Qt::QueuedConnection);
}

QtPollTimer::QtPollTimer() : timer_(std::make_unique<QTimer>()) {
    timer_->setTimerType(Qt::CoarseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] {
        if (tick_) tick_();
    });
}

void QtPollTimer::start(core::Duration interval, std::function<void()> tick) {
    tick_ = std::move(tick);
    // The cast truncates, so an interval under one millisecond becomes 0.
    timer_->start(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
}

void QtPollTimer::stop() {
    timer_->stop();
    tick_ = nullptr;
}

}  // namespace nimbrel::shell::qt
