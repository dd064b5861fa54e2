#pragma once
// Runs the host without a desktop shell: the host model on a main loop of its own (key, server,
// 3 s poll, banner on a host without a screen), serving sessions until SIGINT or SIGTERM. Started
// with the pairing flag, it arms pairing for one device (ten minutes at most).
namespace nimbrel::shell {

int runHeadlessHost(bool pairRequested);

}  // namespace nimbrel::shell
