// nimbrel-host: the host program.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/linux_backends.hpp"
#include "hostapp/entry_point.hpp"
#include "hostapp/self_tests.hpp"
#include "shell/headless_host.hpp"
#include "shell/qt/single_instance.hpp"
#include "shell/qt/tray_app.hpp"

int main(int argc, char** argv) {
    using namespace nimbrel::hostapp;
    const std::vector<std::string> args(argv, argv + argc);
    nimbrel::app::configureLogging();
    switch (entryMode(args)) {
        case EntryMode::identityCheck:
            return runIdentityCheck(nimbrel::app::linuxDiagnosisServices());
        case EntryMode::captureSelfTest:
            return runCaptureSelfTest(nimbrel::app::linuxDiagnosisServices());
        case EntryMode::pointerSelfTest:
            return runPointerSelfTest(nimbrel::app::linuxDiagnosisServices());
        case EntryMode::application:
            break;
    }
    const bool pair = pairingRequested(args);
    const nimbrel::shell::HostStateServicesFactory services =
        [pair](std::shared_ptr<nimbrel::shell::Executor> mainThread) {
            return nimbrel::app::linuxHostStateServices(std::move(mainThread), pair);
        };
    // With a display the host is the tray application; without one it serves headless.
    if (!headlessRequested(args) && nimbrel::app::displayAvailable())
        return nimbrel::shell::qt::runTrayApplication(argc, argv, pair, services);
    // One host per user: the user's lock, and the tray's lock of this display when there is one.
    using nimbrel::shell::qt::SingleInstance;
    const auto folder = SingleInstance::defaultFolder();
    std::vector<std::filesystem::path> locks{folder /
                                             (SingleInstance::defaultName(nullptr) + ".lock")};
    if (const char* display = std::getenv("DISPLAY"); display && *display)
        locks.push_back(folder / (SingleInstance::defaultName(display) + ".lock"));
    return nimbrel::shell::runHeadlessHost(pair, services, locks);
}
