#pragma once
// The key store: the host's static Curve25519 private key and the paired clients' public keys,
// each as a file of its 32 raw bytes in the product folder ($XDG_DATA_HOME/Nimbrel, by default
// ~/.local/share/Nimbrel): "keys/<safe label>.key" and "peers/<safe label>.pub". Folders this
// store creates are 0700 and files 0600 from creation; every write goes to a temporary file in
// the same folder, is synced, renamed into place and the folder synced. No state in memory.
//
// Every operation takes the product folder as its last argument, by default productFolder();
// tests pass a temporary one.
//
// The keychain routines (load, save, deleteItem) keep a static private key as a generic-password
// item of the given secret store (the desktop's Secret Service) instead; the host uses the files.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_store.hpp"
#include "protocol/noise_session.hpp"

namespace nimbrel::protocol {

class KeychainError : public std::exception {
  public:
    enum class Case : std::uint8_t { unhandledOSStatus, unexpectedData, itemNotFound };
    explicit KeychainError(Case c, std::int32_t s = 0) : kind(c), status(s) {}
    const char* what() const noexcept override;
    Case kind;
    std::int32_t status;  // the failing call's error code, for unhandledOSStatus
};

namespace KeychainStore {

inline constexpr std::string_view kHostStaticLabel = "com.nimbrel.host.static";
inline constexpr std::string_view kStaticKeyService = "com.nimbrel.noise.static";
inline constexpr std::string_view kPeerKeyService = "com.nimbrel.noise.peer";
inline constexpr std::string_view kProductFolderName = "Nimbrel";

// $XDG_DATA_HOME (when set and absolute), else $HOME/.local/share, joined with "Nimbrel".
std::filesystem::path productFolder();

// The label with every "/" and "." replaced by "_".
std::string safeName(std::string_view label);

enum class FileKind { key, peer };
std::filesystem::path fileKeyURL(std::string_view label, FileKind kind,
                                 const std::filesystem::path& folder = productFolder());

// The stored key; a new one when the file is missing or not 32 bytes long. A key file that
// exists but cannot be read is an error (std::system_error), never a reason to replace the
// host's identity. One that holds no key is renamed to "<file>.damaged-<UTC time>" beside the
// new one, and a log line says that a new identity was made and why. Concurrent first runs agree
// on one key.
PrivateKey loadOrGenerate(std::string_view label,
                          const std::filesystem::path& folder = productFolder());

// Throws std::system_error when the folder cannot be created or the file not written.
void savePeer(const PublicKey& publicKey, std::string_view label,
              const std::filesystem::path& folder = productFolder());

// Removes the peer file if there is one (a failure throws and stops), then the item of the peer
// service for the label in `secrets` (when given), whose outcome is ignored.
void deletePeer(std::string_view label, const std::filesystem::path& folder = productFolder(),
                platform::SecretStore* secrets = nullptr);

struct LabeledPeer {
    std::string label;
    PublicKey publicKey{};
};
// Every "*.pub" file of exactly 32 bytes in listing order; unreadable files are skipped and a
// missing folder gives the empty list.
std::vector<LabeledPeer> loadAllPeersWithLabels(
    const std::filesystem::path& folder = productFolder());
std::vector<PublicKey> loadAllPeers(const std::filesystem::path& folder = productFolder());

// Keychain routines: items of service kStaticKeyService, account = label, in `secrets`.
PrivateKey load(std::string_view label, platform::SecretStore& secrets);
void save(const PrivateKey& privateKey, std::string_view label, platform::SecretStore& secrets);
void deleteItem(std::string_view label, platform::SecretStore& secrets);

}  // namespace KeychainStore

}  // namespace nimbrel::protocol
