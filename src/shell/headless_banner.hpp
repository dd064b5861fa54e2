#pragma once
// On a host without a screen nobody can open the pairing window: the phrase and fingerprint go to
// standard output (the phrase only when it is a terminal; otherwise where to find it) and as one
// line to $XDG_STATE_HOME/nimbrel/nimbrel-pair.log (folder 0700, file 0600, never through a link).
// The same phrase and fingerprint are printed and logged once per process.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "shell/shell_services.hpp"

namespace nimbrel::shell {

class HeadlessPairingBanner : public PairingBanner {
  public:
    struct Options {
        std::filesystem::path logFile;  // empty: $XDG_STATE_HOME/nimbrel/nimbrel-pair.log
        std::FILE* out = stdout;
        // Whether `out` is a terminal; absent: asked with isatty.
        std::optional<bool> outIsTerminal;
        std::function<std::chrono::system_clock::time_point()> now = [] {
            return std::chrono::system_clock::now();
        };
    };
    HeadlessPairingBanner() : HeadlessPairingBanner(Options{}) {}
    explicit HeadlessPairingBanner(Options options);

    void emit(const std::string& phrase, const std::string& fingerprint) override;
    // The log line alone, once per phrase and fingerprint (emit then prints nothing more).
    void record(const std::string& phrase, const std::string& fingerprint) override;

    std::filesystem::path logFile() const;
    static std::filesystem::path defaultLogFile();

    // The four-line banner text (without the final line break).
    static std::string bannerText(const std::string& phrase, const std::string& fingerprint);
    // "[<yyyy-MM-dd HH:mm:ss +0000>] phrase=<phrase> fp=<fingerprint>\n"
    static std::string logLine(std::chrono::system_clock::time_point when,
                               const std::string& phrase, const std::string& fingerprint);
    // Appends one line; false on any failure (a file that is not a regular file of ours included).
    static bool appendLogLine(const std::filesystem::path& file, const std::string& line);

  private:
    // Appends the log line the first time; nothing when already done.
    std::optional<bool> logOnce(const std::string& phrase, const std::string& fingerprint);
    Options options_;
    std::mutex mutex_;
    std::set<std::string> emitted_;
};

}  // namespace nimbrel::shell
