#pragma once
// The program's command line: "--identity-check", "--capture-self-test", "--pointer-self-test",
// and "--pair" for the host itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostapp/host_identity.hpp"

namespace nimbrel::hostapp {

enum class EntryMode { identityCheck, captureSelfTest, pointerSelfTest, application };

// A flag counts only when an argument equals it exactly; the first in this order wins.
EntryMode entryMode(const std::vector<std::string>& args);

// Runs the host without the tray application even where a display is reachable (scripts/run on
// the virtual display it started, tests of the program).
inline constexpr const char* kHeadlessFlag = "--headless";
bool headlessRequested(const std::vector<std::string>& args);

// Starting the host with this flag is the user's go-ahead for one pairing (ten minutes at most).
inline constexpr const char* kPairFlag = "--pair";
// Whether an argument equals kPairFlag exactly.
bool pairingRequested(const std::vector<std::string>& args);

struct IdentityReportInputs {
    HostIdentity identity;
    bool screenPreflight = false;
    bool accessibility = false;
    std::optional<std::string> xpcServiceName;
    std::optional<std::filesystem::path> signedCopy;
};

std::string identityReport(const IdentityReportInputs& in);
// The running copy's inputs, with the two grants as the display server answers them now.
IdentityReportInputs currentIdentityReportInputs(bool screenPreflight, bool accessibility);

// Prints `text` and a newline to standard output and writes `text` to `file` atomically;
// a failed write is ignored.
void emitResult(const std::string& text, const std::filesystem::path& file);

// Shortest decimal that reads back as the same double, ".0" after a whole number.
std::string formatNumber(double v);
std::string formatPoint(double x, double y);

inline constexpr const char* kIdentityResultFile = "/tmp/nimbrel-identity.txt";
inline constexpr const char* kCaptureResultFile = "/tmp/nimbrel-capture.txt";
inline constexpr const char* kPointerResultFile = "/tmp/nimbrel-pointer.txt";

}  // namespace nimbrel::hostapp
