#pragma once
// The platform-neutral pieces the host's services are built from: the machine's name and download
// folder, a poll timer on a clock, executors on asio, the io threads the servers run on, and the
// real server behind the model's interface. The program's composition root (src/app) puts them
// together with the Linux backends.
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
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

// A poll timer on a core::Clock: ticks are posted to the main thread. It keeps `keepAlive` (what
// runs `timerExecutor`) alive and destroys it last.
std::shared_ptr<PollTimer> makeClockPollTimer(std::shared_ptr<core::Clock> clock,
                                              boost::asio::any_io_executor timerExecutor,
                                              std::shared_ptr<Executor> mainThread,
                                              std::shared_ptr<void> keepAlive = {});

// An executor on an asio executor (a strand or the io pool), keeping `keepAlive` (what runs `ex`)
// alive as long as it lives.
std::shared_ptr<Executor> makeAsioExecutor(boost::asio::any_io_executor ex,
                                           std::shared_ptr<void> keepAlive = {});

// Real host servers on `ex` with `options`; shutdown() runs `onShutdown` (joining the threads
// that run `ex`).
std::shared_ptr<ServerFactory> makeHostServerFactory(boost::asio::any_io_executor ex,
                                                     hostapp::HostServer::Options options,
                                                     std::function<void()> onShutdown = {});

// The io threads every server of this process runs on; shutdown() stops and joins them (from any
// thread but one of them, where it leaves that one to end on its own).
class IoRuntime {
  public:
    explicit IoRuntime(unsigned threads);
    ~IoRuntime();
    boost::asio::any_io_executor executor();
    void shutdown();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// 2 to 4 io threads, by the number of cores.
unsigned defaultIoThreads();

// Builds the model's services around the main thread of the program's event loop (the Qt views
// post onto theirs, the headless host onto its own loop): the composition root's.
using HostStateServicesFactory = std::function<HostStateServices(std::shared_ptr<Executor>)>;

}  // namespace nimbrel::shell
