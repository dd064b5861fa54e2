/*
 * Runs three one-shot diagnoses through the functions in DiagnosisServices and turns what they
 * find into a result text and an exit status. The identity and pointer checks run on the calling
 * thread and return their status. The capture check races a watchdog thread instead: whichever
 * side takes outcomeMutex first reports and ends the process.
 */
#include "hostapp/self_tests.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/console.hpp"
#include "hostapp/entry_point.hpp"
#include "hostkit/input_injector.hpp"
#include "platform/settings/paths.hpp"
#include "protocol/input_message.hpp"

namespace nimbrel::hostapp {

namespace {

// The first outcome ends the process; a later one (the watchdog, say) has no effect.
std::mutex outcomeMutex;

// _Exit runs no destructors or exit handlers and need not flush stdio, hence the fflush first.
// Callers hold outcomeMutex, which is then never released, so the losing side stays blocked until
// the process is gone.
[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::_Exit(status);
}

void sleepMonotonic(std::chrono::milliseconds d) {
    // An interrupted sleep goes on at once, as the diagnosis only needs "about" this long.
    std::this_thread::sleep_for(d);
}

}  // namespace

int runIdentityCheck(const DiagnosisServices& services) {
    const IdentityReportInputs in = currentIdentityReportInputs(services.screenCapturePreflight(),
                                                                services.inputInjectionTrusted());
    emitResult(identityReport(in), kIdentityResultFile);
    // The report is written either way; the status depends only on whether the identity has an
    // issue.
    return in.identity.issue() ? 1 : 0;
}

int runCaptureSelfTest(const DiagnosisServices& services) {
    const auto& clock = services.clock;
    const auto start = clock->now();
    // Started before the first display call, so a hang in listing or grabbing still ends with
    // status 4 after ten seconds. It captures no locals and is never joined.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::lock_guard lock(outcomeMutex);
        core::console::print("CAPTURE FAIL: timed out");
        platform::atomicWriteFile(kCaptureResultFile, std::string_view("CAPTURE FAIL: timeout"),
                                  0644);
        finish(4);
    }).detach();

    // Does not return, as finish() ends the process. The checks below rely on that:
    // monitors.front() is reached only with a non-empty list. With writeFile false, as for
    // statuses 2 and 3, the line goes to the console only.
    auto outcome = [&](const std::string& line, bool writeFile, int status) {
        std::lock_guard lock(outcomeMutex);
        if (writeFile)
            emitResult(line, kCaptureResultFile);
        else
            core::console::print(line);
        finish(status);
    };

    std::vector<DiagnosisServices::Display> monitors;
    try {
        monitors = services.displays();
    } catch (const std::exception& e) {
        outcome(std::string("CAPTURE FAIL: ") + e.what(), true, 1);
    }
    if (monitors.empty()) outcome("CAPTURE FAIL: no shareable display", false, 2);
    const auto& m = monitors.front();
    const auto image = services.grabScreen(m.x, m.y, m.width, m.height);
    if (image.error) outcome("CAPTURE FAIL: " + *image.error, true, 1);
    if (image.width == 0 || image.height == 0)
        outcome("CAPTURE FAIL: SCK returned no image", false, 3);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
    outcome("CAPTURE PASS: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                " in " + std::to_string(ms) + " ms, display " + std::to_string(m.id),
            true, 0);
    return 0;
}

int runPointerSelfTest(const DiagnosisServices& services) {
    const bool trusted = services.inputInjectionTrusted();
    // An unknown position reads as a default Point, so the report still gets its numbers.
    auto location = [&services] {
        auto p = services.pointerLocation();
        return p ? *p : hostkit::Point{};
    };
    const auto before = location();

    std::uint32_t mainDisplay = 0;
    try {
        auto monitors = services.displays();
        if (!monitors.empty()) mainDisplay = monitors.front().id;
    } catch (const std::exception&) {
    }
    boost::asio::io_context io;
    {
        const auto& clock = services.clock;
        auto injector =
            hostkit::InputInjector::make(io.get_executor(), mainDisplay, {std::chrono::seconds(2)},
                                         services.inputBackend(), clock);
        injector->inject(protocol::InputMessage::pointerRelative{120, 90, protocol::ButtonMask{}});
        // What the injector queues on io runs only inside this call, for at most 350 ms. A move
        // applied unscaled gives a distance of 150, from hypot(120, 90).
        io.run_for(std::chrono::milliseconds(350));
    }
    const auto after = location();
    const double distance = std::hypot(after.x - before.x, after.y - before.y);

    // The target is offset from the first position, not from where the injected move ended, so the
    // warp is tested independently of injection. The warp gets whole pixels: a target x of 260.5
    // is sent as 260 but reported unrounded.
    const double targetX = before.x + 160, targetY = before.y + 120;
    services.warpPointer(static_cast<int>(targetX), static_cast<int>(targetY));
    sleepMonotonic(std::chrono::milliseconds(250));
    const auto warped = location();

    const std::string text =
        std::string("AXTrusted=") + (trusted ? "true" : "false") + "\n" +
        "before=" + formatPoint(before.x, before.y) + "\n" +
        "after=" + formatPoint(after.x, after.y) + " distance=" + formatNumber(distance) + "\n" +
        "warped=" + formatPoint(warped.x, warped.y) + " target=" + formatPoint(targetX, targetY);
    emitResult(text, kPointerResultFile);
    return 0;
}

}  // namespace nimbrel::hostapp
