#pragma once
// User defaults: one JSON object in $XDG_CONFIG_HOME/nimbrel/defaults.json, keys as the system
// names them ("nimbrel.captureTargetFPS", ...). Every read looks at the file afresh, so a value
// written by another part of the program (or the user) is seen at once; writes are atomic.
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace nimbrel::platform {

class UserDefaults {
  public:
    explicit UserDefaults(std::filesystem::path file);
    // The standard domain of this user.
    static UserDefaults& standard();

    std::optional<std::string> string(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    bool contains(const std::string& key) const;

    // False when the file cannot be written.
    bool set(const std::string& key, const nlohmann::json& value);
    bool setString(const std::string& key, const std::string& value);
    bool setNumber(const std::string& key, double value);
    bool setBoolean(const std::string& key, bool value);
    bool remove(const std::string& key);

    const std::filesystem::path& file() const { return file_; }

  private:
    nlohmann::json load() const;
    bool store(const nlohmann::json& all);
    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace nimbrel::platform
