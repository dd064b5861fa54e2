#pragma once
// Text a peer chose (a device label, an offered file name) as it may be shown or logged: nothing
// in it may act on a terminal, a log viewer or the layout around it. C1 controls (U+0080 to
// U+009F, among them the one-character CSI) and the invisible format characters (those that
// reorder text such as U+202E, zero-width ones, the soft hyphen, tag characters) would make the
// text read otherwise than it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::core {

// True for a C1 control or a format character (general category Cf).
bool isFormatControl(char32_t codePoint);

// The length of the UTF-8 sequence at s[i] when it is well formed and encodes a C1 control or a
// format character; else 0.
std::size_t formatControlLength(std::string_view s, std::size_t i);

// `text` with every C0 control and DEL, every C1 control and format character, and every byte
// that starts no well-formed UTF-8 sequence replaced by `replacement`.
std::string visibleText(std::string_view text, std::string_view replacement = "?");

}  // namespace nimbrel::core
