#pragma once
// Generic-password items of the desktop Secret Service (org.freedesktop.secrets, through
// libsecret), identified by a service and an account name, holding raw bytes. Calls are
// synchronous and run on the caller's thread.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_store.hpp"

namespace nimbrel::platform::secrets {

// A failed Secret Service call; `code` is the code of the underlying GLib error.
class SecretServiceError : public SecretStoreError {
  public:
    using SecretStoreError::SecretStoreError;
};

// Replaces any item of the same service and account. `label` is what keyring browsers show.
void store(std::string_view service, std::string_view account, std::string_view label,
           std::span<const std::uint8_t> data);

// The item's bytes, or nothing when there is no such item. The caller wipes the bytes.
std::optional<std::vector<std::uint8_t>> lookup(std::string_view service, std::string_view account);

// True when an item was removed, false when there was none.
bool clear(std::string_view service, std::string_view account);

// The Secret Service behind the secret-store seam (what the key store's keychain routines take).
class SecretServiceStore : public SecretStore {
  public:
    void store(std::string_view service, std::string_view account, std::string_view label,
               std::span<const std::uint8_t> data) override {
        secrets::store(service, account, label, data);
    }
    std::optional<std::vector<std::uint8_t>> lookup(std::string_view service,
                                                    std::string_view account) override {
        return secrets::lookup(service, account);
    }
    bool clear(std::string_view service, std::string_view account) override {
        return secrets::clear(service, account);
    }
};

}  // namespace nimbrel::platform::secrets
