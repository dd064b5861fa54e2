#pragma once
// Runs the host without a desktop shell: the host model on a main loop of its own (key, server,
// 3 s poll, banner on a host without a screen), serving sessions until SIGINT or SIGTERM. Started
// with the pairing flag, it arms pairing for one device (ten minutes at most).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell_runtime.hpp"

namespace nimbrel::shell {

// The summary a headless host prints on a terminal once its server runs: name, the pairing
// phrase and fingerprint in the pairing banner's frame, the ports and the pairing state.
std::string headlessSummary(const std::string& name, const std::string& phrase,
                            const std::string& fingerprint,
                            std::optional<std::uint16_t> sessionPort,
                            std::optional<std::uint16_t> pairingPort, const std::string& pairing);

// `makeServices` builds the model's services around the host's main loop. `instanceLocks`: the
// lock files of the one-host-per-user guard (userInstanceLockFiles); when another host holds
// them, this start says which one runs and how to reach it, and ends (a running tray is asked to
// open its pairing window when started with the pairing flag).
int runHeadlessHost(bool pairRequested, const HostStateServicesFactory& makeServices,
                    const std::vector<std::filesystem::path>& instanceLocks = {});

}  // namespace nimbrel::shell
