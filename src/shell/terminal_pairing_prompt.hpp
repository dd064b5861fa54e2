#pragma once
// The pairing question of a host without windows, asked on the terminal it was started from:
// the device's label, the path it came by and the start of its key fingerprint, answered with a
// line ("y" or "yes" allows, anything else denies). The terminal is opened afresh, so the
// shell's own descriptor keeps its flags.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/streambuf.hpp>
#include <functional>
#include <memory>
#include <string>

#include "shell/host_state.hpp"

namespace nimbrel::shell {

// The label as a terminal may show it: control characters (C0, DEL and C1) and format
// characters become '?', so a device can neither send escape sequences to the user's terminal
// nor reorder what the question reads.
std::string terminalSafeText(const std::string& text);

class TerminalPairingPrompt : public std::enable_shared_from_this<TerminalPairingPrompt> {
  public:
    // The terminal at `device` (for instance ttyname of standard input); null when it cannot be
    // opened for reading and writing.
    static std::shared_ptr<TerminalPairingPrompt> open(boost::asio::any_io_executor ex,
                                                       const std::string& device);
    ~TerminalPairingPrompt();

    // Writes the question; `onAnswer` runs on the executor once a line is read. A new question
    // replaces an unanswered one.
    void ask(const PairingQuestion& question, std::function<void(bool)> onAnswer);
    // The question ended without an answer (time-out): says so; a later line answers nothing.
    void withdraw();
    // Closes the terminal. A read in progress keeps the prompt alive until it ends, which this
    // makes happen.
    void close();

  private:
    TerminalPairingPrompt(boost::asio::any_io_executor ex, int fd);
    void write(const std::string& text);
    void readLine();

    boost::asio::posix::stream_descriptor terminal_;
    boost::asio::streambuf input_;
    bool reading_ = false;
    std::function<void(bool)> onAnswer_;
};

}  // namespace nimbrel::shell
