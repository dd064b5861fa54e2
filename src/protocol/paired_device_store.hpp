#pragma once
// The list of paired devices the user sees, kept in "PairedDevices.json" in the product folder:
// a JSON array of {"fingerprint", "label", "pairedAt"} objects, "pairedAt" as seconds since
// 2001-01-01T00:00:00Z (a double). Admission does not read it: it is for display and naming.
//
// Every operation reads the file again. Writers run read-modify-write under a file lock and
// replace the file atomically; they report nothing. A file that exists but cannot be read or
// decoded is moved aside ("PairedDevices.json.bad-<UTC time>") before a writer replaces it, so
// its records are never silently lost.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::protocol {

struct PairedDevice {
    std::string fingerprint;  // 64 lower-case hex digits; the record's identity
    std::string label;        // as the client sent it at pairing; stored, never interpreted
    std::chrono::system_clock::time_point pairedAt;

    const std::string& id() const { return fingerprint; }
    bool operator==(const PairedDevice&) const = default;
};

class PairedDeviceStore {
  public:
    static constexpr const char* kFileName = "PairedDevices.json";

    // The process-wide store in the product folder, created on first use.
    static PairedDeviceStore& shared();

    // A store of the given file; its folder is created (0700) if missing, failures ignored.
    explicit PairedDeviceStore(std::filesystem::path fileURL);

    const std::filesystem::path& fileURL() const { return fileURL_; }

    // The stored list in file order; empty when the file is missing, unreadable or undecodable.
    // An unusable file is logged once, until a load finds the file usable or gone again.
    std::vector<PairedDevice> load() const;
    // Removes every record of the device's fingerprint and appends the device.
    void upsert(const PairedDevice& device) const;
    // Removes every record with the fingerprint; writes also when nothing matched.
    void remove(const std::string& fingerprint) const;
    // Gives the first record with the fingerprint the new label; writes also when none matched.
    void rename(const std::string& fingerprint, const std::string& newLabel) const;

    // The JSON form, and its strict reading (nothing on any deviation from the format).
    static std::optional<std::string> encode(const std::vector<PairedDevice>& devices);
    static std::optional<std::vector<PairedDevice>> decode(std::string_view json);

  private:
    template <class Edit>
    void modify(Edit&& edit) const;

    std::filesystem::path fileURL_;
    mutable std::atomic<bool> unusableReported_{false};
};

}  // namespace nimbrel::protocol
