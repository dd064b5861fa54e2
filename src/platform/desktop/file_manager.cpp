/*
 * Converts between paths and file URLs, and asks the desktop's file manager over the D-Bus session
 * bus to show a file. The reveal call encodes its path with the first converter; the second does
 * the reverse for text coming in, accepting plain absolute paths too.
 */
#include "platform/desktop/file_manager.hpp"

#include <systemd/sd-bus.h>

#include <cctype>

namespace nimbrel::platform {

std::string fileURLFromPath(const std::filesystem::path& p) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned, because a negative char would be invalid for isalnum and as a table index.
    // Encoding goes byte by byte: a space (0x20) becomes %20, and a UTF-8 character becomes one
    // escape per byte.
    for (unsigned char c : p.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

std::optional<std::filesystem::path> pathFromFileURL(const std::string& text) {
    // A plain path is taken literally, so a percent sign in it is not decoded.
    if (!text.empty() && text[0] == '/') return std::filesystem::path(text);
    static constexpr std::string_view scheme = "file://";
    if (text.rfind(scheme, 0) != 0) return std::nullopt;
    std::string rest = text.substr(scheme.size());
    // Erases nine of the ten matched characters, keeping the slash: localhost/tmp becomes /tmp.
    // Any other host fails the next check.
    if (rest.rfind("localhost/", 0) == 0) rest.erase(0, 9);
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // A percent sign without two hex digits after it is kept as it is.
        if (rest[i] == '%' && i + 2 < rest.size() &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            path.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    // An escaped %00 would cut the path short in calls that take C strings.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(path);
}

bool revealInFileManager(const std::filesystem::path& file) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    // A file manager that does not answer must not hold the caller for long.
    sd_bus_set_method_call_timeout(bus, 2'000'000);
    sd_bus_error error = {nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, without the C99 literal
    sd_bus_message* reply = nullptr;
    const std::string uri = fileURLFromPath(file);
    // The signature means an array of strings and then one string; the 1 is the array's length.
    int r = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems", &error, &reply, "ass",
                               1, uri.c_str(), "");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    // True means the call was answered without an error, not that a window is visible.
    return r >= 0;
}

}  // namespace nimbrel::platform
