#include "shell/terminal_pairing_prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <istream>

#include "core/log.hpp"
#include "core/visible_text.hpp"

namespace nimbrel::shell {

namespace asio = boost::asio;

std::string terminalSafeText(const std::string& text) {
    return core::visibleText(text);
}

std::shared_ptr<TerminalPairingPrompt> TerminalPairingPrompt::open(asio::any_io_executor ex,
                                                                   const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    if (!::isatty(fd)) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<TerminalPairingPrompt>(new TerminalPairingPrompt(std::move(ex), fd));
}

TerminalPairingPrompt::TerminalPairingPrompt(asio::any_io_executor ex, int fd)
    : terminal_(ex, fd) {}

TerminalPairingPrompt::~TerminalPairingPrompt() {
    close();
}

void TerminalPairingPrompt::close() {
    boost::system::error_code ignored;
    terminal_.close(ignored);
    onAnswer_ = nullptr;
}

void TerminalPairingPrompt::write(const std::string& text) {
    boost::system::error_code ec;
    // The terminal was opened non-blocking; a short question goes out in one write.
    asio::write(terminal_, asio::buffer(text), ec);
}

void TerminalPairingPrompt::ask(const PairingQuestion& question,
                                std::function<void(bool)> onAnswer) {
    onAnswer_ = std::move(onAnswer);
    // Lines typed before the question answer nothing.
    ::tcflush(terminal_.native_handle(), TCIFLUSH);
    input_.consume(input_.size());
    PairingQuestion shown = question;
    shown.label = terminalSafeText(question.label);
    write("\nPairing request: " + pairingQuestionText(shown) + "\n  " + pairingKeyText(shown) +
          "\nAllow this device? Type y and Enter to allow, anything else to deny: ");
    readLine();
}

void TerminalPairingPrompt::withdraw() {
    if (!onAnswer_) return;
    onAnswer_ = nullptr;
    write("\nNo answer in time: the device was declined.\n");
}

void TerminalPairingPrompt::readLine() {
    if (reading_ || !terminal_.is_open()) return;
    reading_ = true;
    asio::async_read_until(
        terminal_, input_, '\n',
        // The read works on this object's stream and buffer until it completes (closing the
        // terminal completes it), so it keeps the object alive until then.
        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->reading_ = false;
            if (ec) {
                // A host in the background of its shell cannot read the terminal: the question
                // lapses as a decline.
                if (ec != asio::error::operation_aborted)
                    core::log::warn("[NimbrelHost] cannot read the answer from the terminal (" +
                                    ec.message() +
                                    "); the pairing request is declined when it lapses");
                return;
            }
            std::istream in(&self->input_);
            std::string line;
            std::getline(in, line);
            auto answer = std::move(self->onAnswer_);
            self->onAnswer_ = nullptr;
            if (!answer) return;  // nothing was asked: a stray line
            std::string word;
            for (char c : line)
                if (!std::isspace(static_cast<unsigned char>(c)))
                    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const bool allow = word == "y" || word == "yes";
            self->write(allow ? "Allowed.\n" : "Denied.\n");
            answer(allow);
        });
}

}  // namespace nimbrel::shell
