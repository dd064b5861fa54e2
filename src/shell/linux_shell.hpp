#pragma once
// The composition root of the desktop host: the Linux implementations of the model's services
// (X11 probes, RandR screens, key files, the XDG autostart entry, the headless banner) and the
// io threads the server runs on.
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "hostapp/host_server.hpp"
#include "shell/shell_services.hpp"

namespace nimbrel::shell {

// PRETTY_HOSTNAME from `machineInfo` (/etc/machine-info), else the host name.
std::string machineName(const std::filesystem::path& machineInfo = "/etc/machine-info");

// The XDG download folder (XDG_DOWNLOAD_DIR of user-dirs.dirs), else ~/Downloads.
std::filesystem::path downloadFolder();

// A poll timer on a core::Clock: ticks are posted to the main thread.
std::shared_ptr<PollTimer> makeClockPollTimer(std::shared_ptr<core::Clock> clock,
                                              boost::asio::any_io_executor timerExecutor,
                                              std::shared_ptr<Executor> mainThread);

// An executor on an asio executor (a strand or the io pool).
std::shared_ptr<Executor> makeAsioExecutor(boost::asio::any_io_executor ex);

// The X11 probes and their help texts.
std::shared_ptr<PermissionProbe> makeX11PermissionProbe();
std::shared_ptr<ScreenSource> makeX11ScreenSource();

// Real host servers on `ex` with `options`; shutdown() runs `onShutdown` (joining the threads
// that run `ex`).
std::shared_ptr<ServerFactory> makeHostServerFactory(boost::asio::any_io_executor ex,
                                                     hostapp::HostServer::Options options,
                                                     std::function<void()> onShutdown = {});

struct LinuxShellOptions {
    bool pairRequested = false;
    unsigned ioThreads = 0;  // 0: 2 to 4 by the number of cores
};

// Everything the model needs on this machine; `mainThread` is the event loop's (the Qt views
// post onto theirs, the headless host onto its own loop).
HostStateServices makeLinuxServices(std::shared_ptr<Executor> mainThread,
                                    LinuxShellOptions options);

}  // namespace nimbrel::shell
