#pragma once
// The objects of a session without a desktop: an input backend that counts events, a pasteboard
// that never changes, and session services built from them with a fake capture and encoder per
// pipeline, safe to use from many sessions on many threads at once.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostapp/file_transfer_receiver.hpp"
#include "hostapp/session_loop.hpp"
#include "hostkit/capture_pipeline.hpp"
#include "hostkit/clipboard_monitor.hpp"
#include "hostkit/cursor_tracker.hpp"
#include "hostkit/input_injector.hpp"
#include "hostkit/system_display_source.hpp"
#include "support/hostkit_fakes.hpp"

namespace nimbrel::testing {

class CountingInputBackend : public hostkit::InputBackend {
  public:
    void postEvent(const hostkit::SyntheticEvent& e) override {
        ++events;
        if (e.type == hostkit::SyntheticEventType::keyDown) ++keyDowns;
    }
    std::optional<hostkit::Rect> displayBounds(std::uint32_t) override {
        return hostkit::Rect{0, 0, 640, 480};
    }
    std::optional<hostkit::Point> pointerLocation() override { return hostkit::Point{1, 1}; }
    bool isTrusted() override { return true; }
    std::atomic<int> events{0};
    std::atomic<int> keyDowns{0};
};

class QuietPasteboard : public hostkit::Pasteboard {
  public:
    std::int64_t changeCount() override { return 1; }
    std::vector<std::string> types() override { return {}; }
    std::shared_ptr<const core::Bytes> data(const std::string&) override { return nullptr; }
    void write(const std::string&, core::Bytes) override {}
};

inline hostkit::DisplayDescriptor fakeDisplay(std::uint32_t id, double scale = 1.0) {
    hostkit::DisplayDescriptor d;
    d.id = id;
    d.pixelSize = {640.9, 480.2};
    d.logicalSize = {640, 480};
    d.scaleFactor = scale;
    d.name = "Screen " + std::to_string(id);
    return d;
}

// Services of a signed host with no display source, cursor tracker or audio; every pipeline gets
// a capture service and encoder of its own.
inline hostapp::SessionServices fakeSessionServices(
    std::shared_ptr<core::Clock> clock, std::shared_ptr<hostkit::InputBackend> backend) {
    hostapp::SessionServices s;
    s.clock = clock;
    s.makeInjector = [clock, backend](boost::asio::any_io_executor ex, std::uint32_t id) {
        return hostkit::InputInjector::make(ex, id, {std::chrono::seconds(2)}, backend, clock);
    };
    s.makeClipboardMonitor = [clock](boost::asio::any_io_executor ex) {
        return hostkit::ClipboardMonitor::make(ex, std::make_shared<QuietPasteboard>(), clock);
    };
    s.makeFileReceiver = [](boost::asio::any_io_executor ex) {
        hostapp::FileTransferReceiver::Options o;
        o.destinationFolder = [] {
            return std::filesystem::temp_directory_path() / "nimbrel-loop-unused";
        };
        o.reveal = [](const std::filesystem::path&) {};
        return hostapp::FileTransferReceiver::create(ex, o);
    };
    s.makeDisplaySource = [] { return nullptr; };
    s.makeCursorTracker = [](boost::asio::any_io_executor) { return nullptr; };
    s.makePipeline = [clock](boost::asio::any_io_executor ex,
                             const hostkit::PipelineConfiguration& c) {
        return hostkit::CapturePipeline::make(
            ex, c,
            {std::make_shared<FakeCaptureService>(),
             fakeEncoderFactory(std::make_shared<FakeCompressionSession::Log>()), clock});
    };
    s.identity = [] {
        hostapp::HostIdentity id;
        id.kind = hostapp::HostIdentity::Kind::stableApp;
        id.executablePath = "/x/nimbrel-host";
        return id;
    };
    s.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    s.accessibilityTrusted = [] { return true; };
    s.macAddress = [] { return std::optional<std::string>("00:1a:2b:3c:4d:5e"); };
    s.wakeOnLAN = [](boost::asio::any_io_executor, std::string) {};
    s.wakeLimiter = std::make_shared<hostapp::WakeRateLimiter>();
    s.hostScreenFrame = [](std::uint32_t) { return hostkit::Rect{0, 0, 640, 480}; };
    s.targetFPS = [] { return 0.0; };
    s.captureSystemAudio = [] { return false; };
    // Roomy: tests of the budget give their own.
    s.sendBudget = std::make_shared<transport::SendBudget>(256u * 1024 * 1024);
    return s;
}

}  // namespace nimbrel::testing
