/*
 * Reads the program's flags and produces its diagnostic text. The flag functions scan the whole
 * argument list and keep no state, so a flag counts at any position. For the identity report,
 * currentIdentityReportInputs gathers the values, identityReport lays them out as text, and
 * emitResult can then deliver such text to standard output and a file. The number helpers give
 * coordinates one fixed notation.
 */
#include "hostapp/entry_point.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/console.hpp"
#include "platform/settings/paths.hpp"

namespace nimbrel::hostapp {

EntryMode entryMode(const std::vector<std::string>& args) {
    auto has = [&](std::string_view flag) {
        return std::find(args.begin(), args.end(), flag) != args.end();
    };
    if (has("--identity-check")) return EntryMode::identityCheck;
    if (has("--capture-self-test")) return EntryMode::captureSelfTest;
    if (has("--pointer-self-test")) return EntryMode::pointerSelfTest;
    return EntryMode::application;
}

bool pairingRequested(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), std::string_view(kPairFlag)) != args.end();
}

bool headlessRequested(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), std::string_view(kHeadlessFlag)) != args.end();
}

static const char* boolText(bool b) {
    return b ? "true" : "false";
}

std::string identityReport(const IdentityReportInputs& in) {
    const HostIdentity& id = in.identity;
    std::string r;
    r += "identity:      " + id.summary() + "\n";
    // The label is wrapped in std::string because boolText returns a plain character pointer, and
    // two of those cannot be joined with +.
    r += std::string("stable id:     ") + boolText(id.kind == HostIdentity::Kind::stableApp) + "\n";
    r += "requirement:   " + id.designatedRequirement.value_or("(none)") + "\n";
    r += std::string("screen usage:  ") + boolText(id.hasScreenCaptureUsage) + "\n";
    r += std::string("access usage:  ") + boolText(id.hasAccessibilityUsage) + "\n";
    r += std::string("screen preflight: ") + boolText(in.screenPreflight) + "\n";
    r += std::string("input (XTEST):    ") + boolText(in.accessibility) + "\n";
    r += std::string("from terminal:  ") + boolText(id.launchedFromTerminal) + "\n";
    r += "xpc:           " + in.xpcServiceName.value_or("nil") + "\n";
    r += "signed copy:   " + (in.signedCopy ? in.signedCopy->string() : std::string("none")) + "\n";
    r += "issue:         " + id.issue().value_or("none") + "\n";
    r += "\n";
    r += "Note: screen preflight is a 1x1 read of the root window, input is the XTEST\n";
    r += "extension; both are asked of the X server on DISPLAY, and both are false when\n";
    // The last line carries no newline, since emitResult's print adds one; the file therefore ends
    // without it.
    r += "that server cannot be reached (no DISPLAY, or XAUTHORITY does not admit you).";
    return r;
}

IdentityReportInputs currentIdentityReportInputs(bool screenPreflight, bool accessibility) {
    IdentityReportInputs in;
    // The identity, service name and signed copy are looked up here, while the two grants are
    // taken from the caller unchanged.
    in.identity = HostIdentity::current();
    in.screenPreflight = screenPreflight;
    in.accessibility = accessibility;
    in.xpcServiceName = hostIdentityEnvironment().getenv("XPC_SERVICE_NAME");
    in.signedCopy = HostIdentity::signedCopy(mainBundle().executableURL, kHostBundleIdentifier);
    return in;
}

void emitResult(const std::string& text, const std::filesystem::path& file) {
    // Printing comes first, so the text is shown even when the file cannot be written.
    core::console::print(text);
    // Temp file and rename: a planted link at the fixed name is replaced, never followed.
    platform::atomicWriteFile(file, text, 0644);
}

std::string formatNumber(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    // to_chars writes a whole number without a point, so 3 arrives as "3" and becomes "3.0". The
    // set also holds the letters of an exponent, "inf" and "nan", so 1e+30 stays as it is instead
    // of turning into "1e+30.0".
    if (s.find_first_of(".eninf") == std::string::npos) s += ".0";
    return s;
}

std::string formatPoint(double x, double y) {
    return "(" + formatNumber(x) + ", " + formatNumber(y) + ")";
}

}  // namespace nimbrel::hostapp
