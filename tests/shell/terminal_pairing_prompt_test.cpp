// The headless host's pairing question on a terminal: a pseudo-terminal stands in for the user's.
#include "shell/terminal_pairing_prompt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "hostapp/lan_handshake.hpp"
#include "protocol/fingerprint.hpp"
#include "support/io_pump.hpp"

using nimbrel::testsupport::pollReady;
using nimbrel::testsupport::pollUntil;
using nimbrel::testsupport::stepFor;

using namespace nimbrel;
using namespace nimbrel::shell;
using namespace std::chrono_literals;

namespace {

// Each test holds both ends of a pseudo-terminal: the prompt opens the host side by name, and the
// test reads and types on the user side. The prompt's handlers run on io, which turns only inside
// screen(), answerWithin() and TearDown(), so a test has to call one of them before it can see
// output or an answer.
class TerminalPromptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[256] = {};
        // openpty() also writes the host side's path into name, which open() needs below.
        ASSERT_EQ(::openpty(&userSide, &hostSide, name, nullptr, nullptr), 0);
        ::fcntl(userSide, F_SETFL, O_NONBLOCK);
        prompt = TerminalPairingPrompt::open(io.get_executor(), name);
        ASSERT_TRUE(prompt);
    }
    void TearDown() override {
        // As the host does at its end: closing ends the read that keeps the prompt alive.
        prompt->close();
        // The fixture's reference goes first; polling then lets the ended read complete while the
        // descriptors are still open.
        prompt.reset();
        pollReady(io);
        ::close(userSide);
        ::close(hostSide);
    }
    // What the terminal shows, gathered while the io context runs for a moment.
    std::string screen(std::chrono::milliseconds wait = 100ms) {
        // Reading takes the bytes off the terminal, so a second call returns only what was printed
        // since the first.
        std::string out;
        stepFor(
            [&] {
                pollReady(io);
                char buf[512];
                // userSide is non-blocking: with nothing to show this returns -1 at once, and the
                // loop can go on polling io.
                const ssize_t n = ::read(userSide, buf, sizeof buf);
                if (n > 0)
                    out.append(buf, static_cast<std::size_t>(n));
                else
                    std::this_thread::sleep_for(5ms);
            },
            wait);
        return out;
    }
    void type(const std::string& text) {
        ASSERT_EQ(::write(userSide, text.data(), text.size()), ssize_t(text.size()));
    }
    // Returns as soon as an answer exists, with wait as the upper limit. An empty result means no
    // answer came, which is different from a held false.
    std::optional<bool> answerWithin(std::chrono::milliseconds wait) {
        pollUntil(
            io, [&] { return answer.has_value(); }, wait);
        return answer;
    }

    boost::asio::io_context io;
    int userSide = -1, hostSide = -1;
    std::shared_ptr<TerminalPairingPrompt> prompt;
    std::optional<bool> answer;
};

PairingQuestion terminalPromptQuestion(std::string label,
                                       core::PathType path = core::PathType::direct) {
    return {1, std::move(label), nimbrel::protocol::makeFingerprint(protocol::PublicKey{7}), path};
}

}  // namespace

TEST_F(TerminalPromptTest, AsksWithLabelPathAndKeyAndReadsTheAnswer) {
    struct Case {
        const char* typed;
        bool allow;
    };
    // Case and surrounding spaces don't matter, but "yep" is refused, so a leading y is not
    // enough; an empty line also denies.
    for (const Case& c : {Case{"y\n", true}, Case{" YES \n", true}, Case{"n\n", false},
                          Case{"\n", false}, Case{"yep\n", false}}) {
        SCOPED_TRACE(c.typed);
        // The previous case's answer would make the check for no early answer fail.
        answer.reset();
        prompt->ask(terminalPromptQuestion("Eve's phone", core::PathType::relay),
                    [&](bool a) { answer = a; });
        const std::string shown = screen();
        EXPECT_NE(shown.find("Eve's phone wants to pair over the relay"), std::string::npos)
            << shown;
        EXPECT_NE(
            shown.find("Device key " +
                       nimbrel::protocol::makeFingerprint(protocol::PublicKey{7}).substr(0, 16)),
            std::string::npos)
            << shown;
        EXPECT_FALSE(answerWithin(50ms)) << "no answer before a line";
        type(c.typed);
        // A timeout leaves the optional empty, which equals neither true nor false, so a denied
        // case can't pass through silence.
        EXPECT_EQ(answerWithin(2s), c.allow);
        EXPECT_NE(screen().find(c.allow ? "Allowed." : "Denied."), std::string::npos);
    }
}

TEST_F(TerminalPromptTest, EarlierLinesAndLateLinesAnswerNothing) {
    type("y\n");  // typed before anything was asked
    // Polls io so the prompt can take in the early line before there is a question.
    screen();
    prompt->ask(terminalPromptQuestion("Bob"), [&](bool a) { answer = a; });
    EXPECT_FALSE(answerWithin(200ms)) << "a line from before the question is no answer";
    prompt->withdraw();
    EXPECT_NE(screen().find("No answer in time: the device was declined."), std::string::npos);
    type("y\n");
    // answer is still empty, so withdraw() has not reported a refusal through the callback either.
    EXPECT_FALSE(answerWithin(200ms)) << "after the question lapsed, a line answers nothing";
}

TEST_F(TerminalPromptTest, ADevicesLabelCannotSendEscapeSequences) {
    // Each control character becomes one "?" whatever its byte length: ESC, BEL and the two-byte
    // c2 9b, while c3 a9 (é) passes. The literal is split because \x9b would otherwise take the
    // following 2 as another hex digit.
    EXPECT_EQ(terminalSafeText("Eve\x1b]0;owned\x07 \xc2\x9b"
                               "2J\xc3\xa9"),
              "Eve?]0;owned? ?2J\xc3\xa9");
    // A right-to-left override would make "evil<RLO>gpj.exe" read "evilexe.jpg".
    EXPECT_EQ(terminalSafeText("evil\xe2\x80\xae"
                               "gpj.exe"),
              "evil?gpj.exe");
    prompt->ask(terminalPromptQuestion("A\x1b[2Jphone"), [&](bool a) { answer = a; });
    const std::string shown = screen();
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_NE(shown.find("A?[2Jphone wants to pair on the local network"), std::string::npos)
        << shown;
}
