// nimbrel-host: the host program.
#include <string>
#include <vector>

#include "hostapp/entry_point.hpp"
#include "hostapp/self_tests.hpp"
#include "shell/headless_host.hpp"

// Picks one mode from the command line. Each diagnosis returns its own exit status at once;
// application mode alone goes on to the headless host, whose result becomes the exit status.
int main(int argc, char** argv) {
    using namespace nimbrel::hostapp;
    const std::vector<std::string> args(argv, argv + argc);
    switch (entryMode(args)) {
        case EntryMode::identityCheck: return runIdentityCheck();
        case EntryMode::captureSelfTest: return runCaptureSelfTest();
        case EntryMode::pointerSelfTest: return runPointerSelfTest();
        case EntryMode::application: break;
    }
    return nimbrel::shell::runHeadlessHost(pairingRequested(args));
}
