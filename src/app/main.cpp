// nimbrel-host: the host program.
#include <string>
#include <vector>

#include "app/linux_backends.hpp"
#include "hostapp/entry_point.hpp"
#include "hostapp/self_tests.hpp"
#include "protocol/keychain_store.hpp"
#include "shell/headless_host.hpp"
#include "shell/instance_lock.hpp"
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
    // One host per user, whatever the display: both start paths take the same lock files.
    const auto locks =
        nimbrel::shell::userInstanceLockFiles(nimbrel::protocol::KeychainStore::productFolder(),
                                              nimbrel::shell::qt::SingleInstance::defaultFolder());
    // With a display the host is the tray application; without one it serves headless.
    if (!headlessRequested(args) && nimbrel::app::displayAvailable())
        return nimbrel::shell::qt::runTrayApplication(argc, argv, pair, services, locks);
    return nimbrel::shell::runHeadlessHost(pair, services, locks);
}
