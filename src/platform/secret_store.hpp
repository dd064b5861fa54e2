#pragma once
// Small secrets that the desktop keeps for us (the keychain's counterpart): items named by a
// service and an account, holding raw bytes. The key store takes one; the Secret Service backend
// is in secrets/, and the program's composition root chooses it.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::platform {

// A failed call of the store; `code` is the backend's own error code.
class SecretStoreError : public std::runtime_error {
  public:
    SecretStoreError(std::int32_t c, const std::string& what) : std::runtime_error(what), code(c) {}
    std::int32_t code;
};

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // Replaces any item of the same service and account. `label` is what keyring browsers show.
    virtual void store(std::string_view service, std::string_view account, std::string_view label,
                       std::span<const std::uint8_t> data) = 0;
    // The item's bytes, or nothing when there is no such item. The caller wipes the bytes.
    virtual std::optional<std::vector<std::uint8_t>> lookup(std::string_view service,
                                                            std::string_view account) = 0;
    // True when an item was removed, false when there was none.
    virtual bool clear(std::string_view service, std::string_view account) = 0;
};

}  // namespace nimbrel::platform
