/*
 * Writes by length, so the text needs no terminator, then empties stdio's buffer.
 */
#include "core/console.hpp"

namespace nimbrel::core::console {

void print(std::string_view text, std::FILE* to) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fputc('\n', to);
    std::fflush(to);
}

}  // namespace nimbrel::core::console
