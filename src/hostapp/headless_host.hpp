#pragma once
// Runs the host without a desktop shell: loads or creates the host key, starts the server with
// the machine name and display list, and serves sessions until SIGINT or SIGTERM.
namespace nimbrel::hostapp {

int runHeadlessHost();

}  // namespace nimbrel::hostapp
