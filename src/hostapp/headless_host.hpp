#pragma once
// Runs the host without a desktop shell: loads or creates the host key, starts the server with
// the machine name and display list, and serves sessions until SIGINT or SIGTERM. Pairing is
// armed for one device (ten minutes at most) only when `armPairing` says the user asked for it.
namespace nimbrel::hostapp {

int runHeadlessHost(bool armPairing);

}  // namespace nimbrel::hostapp
