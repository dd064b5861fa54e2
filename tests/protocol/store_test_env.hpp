#pragma once
// A temporary home for store tests: XDG_DATA_HOME and HOME point into a fresh folder, and no
// D-Bus session bus can be found, so the best-effort keychain calls of the store fail at once
// instead of reaching the desktop's real keyring.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace nimbrel::testing {

class StoreTestEnv : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = dir_.emplace("nimbrel-store").path;
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directories(root_ / "run");
        set("HOME", (root_ / "home").string());
        set("XDG_DATA_HOME", (root_ / "share").string());
        set("XDG_RUNTIME_DIR", (root_ / "run").string());
        set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "run" / "no-bus").string());
        unset("DISPLAY");
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        dir_.reset();
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path product() const { return root_ / "share" / "Nimbrel"; }

    static unsigned mode(const std::filesystem::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
        return st.st_mode & 07777;
    }

  private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::optional<testsupport::TempDir> dir_;
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Sets the process umask for one scope.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
    ~ScopedUmask() { ::umask(old_); }

  private:
    mode_t old_;
};

}  // namespace nimbrel::testing
