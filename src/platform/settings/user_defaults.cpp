/*
 * Keeps settings as one JSON object that is parsed from disk for each access and rewritten whole
 * for each change. The public methods take the mutex and then call load and store, which do not
 * lock. No parsed state is cached between calls.
 */
#include "platform/settings/user_defaults.hpp"

#include <nlohmann/json.hpp>

#include "platform/settings/paths.hpp"

namespace nimbrel::platform {

using nlohmann::json;

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

// The path is fixed at the first call; later changes to the environment do not move it.
UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(configHome() / "nimbrel" / "defaults.json");
    return defaults;
}

// Call with the mutex held. A missing or unreadable file gives an empty object, and a failed parse
// gives a discarded value, which is_object rejects.
json UserDefaults::load() const {
    auto text = readWholeFile(file_);
    if (!text) return json::object();
    json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // A damaged file reads as empty rather than failing every caller.
    return j.is_object() ? j : json::object();
}

// The folder error is ignored on purpose: if the folder is still missing, the write below fails
// and reports it.
bool UserDefaults::store(const json& all) {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    return atomicWriteFile(file_, all.dump(2) + "\n", 0600);
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    std::lock_guard lock(mutex_);
    json all = load();
    auto it = all.find(key);
    if (it == all.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<double> UserDefaults::number(const std::string& key) const {
    std::lock_guard lock(mutex_);
    json all = load();
    auto it = all.find(key);
    if (it == all.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    std::lock_guard lock(mutex_);
    json all = load();
    auto it = all.find(key);
    if (it == all.end()) return std::nullopt;
    // Numbers are accepted as well: 0 reads as false and 1 as true. A string such as "true" gives
    // nothing.
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    return std::nullopt;
}

bool UserDefaults::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return load().contains(key);
}

bool UserDefaults::set(const std::string& key, const json& value) {
    // The lock spans load, change and store, so two threads using this object cannot lose each
    // other's update. The mutex is not recursive, so the typed setters must not lock before
    // calling set.
    std::lock_guard lock(mutex_);
    json all = load();
    all[key] = value;
    return store(all);
}

bool UserDefaults::setString(const std::string& key, const std::string& value) {
    return set(key, json(value));
}
bool UserDefaults::setNumber(const std::string& key, double value) {
    return set(key, json(value));
}
bool UserDefaults::setBoolean(const std::string& key, bool value) {
    return set(key, json(value));
}

bool UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    json all = load();
    // Removing an absent key counts as success and leaves the file unwritten.
    if (!all.erase(key)) return true;
    return store(all);
}

}  // namespace nimbrel::platform
