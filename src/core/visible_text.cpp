/*
 * Walks UTF-8 text one sequence at a time, with utf8SequenceAt measuring and decoding each. The
 * replacing and the single-position query share one table of code point ranges.
 */
#include "core/visible_text.hpp"

#include "core/bytes.hpp"

namespace nimbrel::core {

// C0 controls and DEL are outside these ranges, so visibleText tests for them itself.
bool isFormatControl(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x0600 && cp <= 0x0605) ||
           cp == 0x061C || cp == 0x06DD || cp == 0x070F || cp == 0x0890 || cp == 0x0891 ||
           cp == 0x08E2 || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
           (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0x110BD || cp == 0x110CD ||
           (cp >= 0x13430 && cp <= 0x1343F) || (cp >= 0x1BCA0 && cp <= 0x1BCA3) ||
           (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0000 && cp <= 0xE007F);
}

std::size_t formatControlLength(std::string_view s, std::size_t i) {
    char32_t cp = 0;
    const std::size_t len = utf8SequenceAt(s, i, &cp);
    return len > 1 && isFormatControl(cp) ? len : 0;
}

std::string visibleText(std::string_view text, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = utf8SequenceAt(text, i, &cp);
        if (len == 0 || cp < 0x20 || cp == 0x7F || isFormatControl(cp)) {
            out += replacement;
            // A malformed byte advances by one, so the loop cannot stall and tries again at the
            // next byte; a decoded sequence is skipped whole, so the three bytes of U+202E give
            // one replacement.
            i += len == 0 ? 1 : len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace nimbrel::core
