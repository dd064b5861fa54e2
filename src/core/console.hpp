#pragma once
// The program's own command-line output: the banner of a headless host, answers to a second
// start, self-test results. What a user reads on the terminal the program was started from, not
// log lines: nothing of it goes to syslog, and it is written whether or not the stream is a
// terminal (scripts read it too).
#include <cstdio>
#include <string_view>

namespace nimbrel::core::console {

// Writes text and one line break to `to` (standard output unless told otherwise) and flushes, so
// the text is whole before the program goes on or ends.
void print(std::string_view text, std::FILE* to = stdout);

// print() on standard error: why the program refuses to start.
inline void printError(std::string_view text) {
    print(text, stderr);
}

}  // namespace nimbrel::core::console
