/*
 * Reads and rewrites the JSON list of paired devices. readSnapshot sorts what it finds into
 * missing, decoded or unusable; load turns that into a list, while upsert, remove and rename each
 * hand a small edit to modify, which locks, reads, edits, encodes and replaces the file. The
 * object holds just the path and the flag that keeps a warning from repeating, so the file is the
 * state that writers share.
 */
#include "protocol/paired_device_store.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/log.hpp"
#include "protocol/keychain_store.hpp"
#include "protocol/keychain_store_files.hpp"

namespace nimbrel::protocol {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// 2001-01-01T00:00:00Z in Unix time: the epoch of the stored dates.
constexpr double kReferenceDateUnix = 978307200.0;
// The bound leaves room for the epoch shift: 8e9 + 978307200 is about 8.98e9 seconds, below the
// 9.22e9 that a signed 64-bit count of nanoseconds can hold.
constexpr double kMaxStoredSeconds = 8e9;
// Far above any real list; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 64u << 20;

// Dates before 2001 come out negative. A present-day Unix time held in a double resolves about a
// quarter of a microsecond, so a date read back can differ slightly from the one stored.
double toStored(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count() - kReferenceDateUnix;
}

// The caller has to bound seconds first, as decode does: a value too large for the clock's integer
// count makes the cast undefined. For example, 60.0 becomes Unix time 978307260.
std::chrono::system_clock::time_point fromStored(double seconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds + kReferenceDateUnix)));
}

enum class FileState { missing, decoded, unusable };

struct Snapshot {
    FileState state = FileState::missing;
    std::vector<PairedDevice> devices;
    std::string problem;  // why an unusable file is unusable
};

Snapshot readSnapshot(const fs::path& file) {
    Snapshot snap;
    std::optional<core::Bytes> bytes;
    try {
        bytes = detail::readSmallFile(AT_FDCWD, file, kMaxFileBytes);
    } catch (const std::system_error& e) {
        snap.state = FileState::unusable;
        snap.problem = e.what();
        return snap;
    }
    if (!bytes) return snap;
    if (bytes->size() > kMaxFileBytes) {
        snap.state = FileState::unusable;
        snap.problem = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
        return snap;
    }
    // A file of zero bytes is not valid JSON and so ends up unusable, while "[]" decodes to an
    // empty list.
    auto devices = PairedDeviceStore::decode(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!devices) {
        snap.state = FileState::unusable;
        snap.problem = "not a list of paired devices";
        return snap;
    }
    snap.state = FileState::decoded;
    snap.devices = std::move(*devices);
    return snap;
}

}  // namespace

PairedDeviceStore& PairedDeviceStore::shared() {
    static PairedDeviceStore store(KeychainStore::productFolder() / kFileName);
    return store;
}

PairedDeviceStore::PairedDeviceStore(fs::path fileURL) : fileURL_(std::move(fileURL)) {
    try {
        detail::createFolders(fileURL_.parent_path());
    } catch (const std::system_error&) {
        // a later write reports nothing either; reads then give the empty list
    }
}

std::optional<std::string> PairedDeviceStore::encode(const std::vector<PairedDevice>& devices) {
    try {
        Json array = Json::array();
        for (const auto& d : devices) {
            Json object = Json::object();
            object["fingerprint"] = d.fingerprint;
            object["label"] = d.label;
            object["pairedAt"] = toStored(d.pairedAt);
            array.push_back(std::move(object));
        }
        // Compact, and strict: a string that is not UTF-8 fails the encoding.
        return array.dump();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// One bad record discards the whole list, so that modify sets the file aside instead of rewriting
// it without that record. Extra keys in a record are passed over and are gone after the next
// rewrite.
std::optional<std::vector<PairedDevice>> PairedDeviceStore::decode(std::string_view json) {
    Json root;
    try {
        root = Json::parse(json.begin(), json.end());
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (!root.is_array()) return std::nullopt;
    std::vector<PairedDevice> devices;
    devices.reserve(root.size());
    for (const auto& item : root) {
        if (!item.is_object()) return std::nullopt;
        const auto fp = item.find("fingerprint");
        const auto label = item.find("label");
        const auto at = item.find("pairedAt");
        if (fp == item.end() || !fp->is_string() || label == item.end() || !label->is_string() ||
            at == item.end() || !at->is_number())
            return std::nullopt;
        const double seconds = at->get<double>();
        // Beyond about 250 years from 2001 a date no longer fits the clock's nanosecond range.
        if (!std::isfinite(seconds) || std::abs(seconds) > kMaxStoredSeconds) return std::nullopt;
        devices.push_back({fp->get<std::string>(), label->get<std::string>(), fromStored(seconds)});
    }
    return devices;
}

std::vector<PairedDevice> PairedDeviceStore::load() const {
    Snapshot snap = readSnapshot(fileURL_);
    // A missing file rearms the warning too. exchange hands back the old flag, so of several
    // threads that meet a bad file together, one logs.
    if (snap.state != FileState::unusable) {
        unusableReported_.store(false);
    } else if (!unusableReported_.exchange(true)) {
        // Said once (the host reads the list at start), not at every reload of the menu.
        core::log::warn("[PairedDeviceStore] " + fileURL_.string() + " cannot be used (" +
                        snap.problem +
                        "): no paired devices are listed; the file is kept and set aside, never "
                        "overwritten, at the next change of the list");
    }
    return std::move(snap.devices);
}

template <class Edit>
void PairedDeviceStore::modify(Edit&& edit) const {
    try {
        const fs::path folder = fileURL_.parent_path();
        // Held from before the read until after the replacement. Otherwise two writers could start
        // from the same list, and the later one would drop the other's change.
        detail::FileLock lock(detail::lockFileFor(fileURL_));
        Snapshot snap = readSnapshot(fileURL_);
        if (snap.state == FileState::unusable) {
            const auto aside = detail::moveAside(fileURL_, "bad");
            // If the bad file cannot be moved, the change is given up, since going on would
            // overwrite it.
            if (!aside) return;
            core::log::line("[PairedDeviceStore] set the unusable " + fileURL_.string() +
                            " aside as " + aside->string());
        }
        // After a missing file or one set aside, the edit starts from an empty list, so an upsert
        // then leaves a single record.
        edit(snap.devices);
        const auto json = encode(snap.devices);
        if (!json) return;
        // An ordinary file, not a key: created as any other, under the umask.
        detail::writeFileAtomically(
            folder, fileURL_.filename().string(),
            core::ByteSpan(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()),
            0666);
    } catch (const std::system_error&) {
        // writers of this list report nothing; the next load shows the old list
    }
}

// Erasing before appending keeps one record per fingerprint and moves a device paired again to the
// end of the list, with its new label and date.
void PairedDeviceStore::upsert(const PairedDevice& device) const {
    modify([&](std::vector<PairedDevice>& list) {
        std::erase_if(list,
                      [&](const PairedDevice& d) { return d.fingerprint == device.fingerprint; });
        list.push_back(device);
    });
}

void PairedDeviceStore::remove(const std::string& fingerprint) const {
    modify([&](std::vector<PairedDevice>& list) {
        std::erase_if(list, [&](const PairedDevice& d) { return d.fingerprint == fingerprint; });
    });
}

// A newLabel that is not UTF-8 fails in encode, so the file keeps the old label.
void PairedDeviceStore::rename(const std::string& fingerprint, const std::string& newLabel) const {
    modify([&](std::vector<PairedDevice>& list) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const PairedDevice& d) { return d.fingerprint == fingerprint; });
        if (it != list.end()) it->label = newLabel;
    });
}

}  // namespace nimbrel::protocol
