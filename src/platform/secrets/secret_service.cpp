/*
 * Stores, fetches and deletes secrets with libsecret's blocking calls. Each operation turns
 * service and account into an attribute table, pairs it with the one static schema and passes a
 * null service, which selects libsecret's default one. Errors reported through a GError end in
 * raise, which throws SecretServiceError. A missing item is a normal result and not an error.
 */
#include "platform/secrets/secret_service.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "platform/crypto/crypto.hpp"

namespace nimbrel::platform::secrets {

namespace {

// The attribute names must match the keys inserted by attributes(). With SECRET_SCHEMA_NONE the
// schema name takes part in matching too, so renaming it or an attribute would make items already
// stored impossible to find.
const SecretSchema* schema() {
    static const SecretSchema s = {"com.nimbrel.GenericPassword",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The table frees its keys and values with g_free, so even the literal keys are inserted as heap
// copies.
Attributes attributes(const std::string& service, const std::string& account) {
    Attributes t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(t.get(), g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(t.get(), g_strdup("account"), g_strdup(account.c_str()));
    return t;
}

// Takes ownership of `error`: its code and message are copied out before it is freed. A null error
// gives code -1 and a message without detail.
[[noreturn]] void raise(GError* error, const char* operation) {
    const std::int32_t code = error ? error->code : -1;
    std::string what = std::string("Secret Service ") + operation + " failed";
    if (error && error->message) what += std::string(": ") + error->message;
    if (error) g_error_free(error);
    throw SecretServiceError(code, what);
}

}  // namespace

void store(std::string_view service, std::string_view account, std::string_view label,
           std::span<const std::uint8_t> data) {
    // A string_view need not end in a NUL, which the C calls rely on.
    const std::string svc(service), acct(account), lbl(label);
    const auto attrs = attributes(svc, acct);
    // libsecret keeps its copy in non-swappable memory
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                         static_cast<gssize>(data.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean ok =
        secret_service_store_sync(nullptr, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                  lbl.c_str(), value, nullptr, &error);
    // Our reference is dropped before the result is checked, because raise throws and would leak
    // it.
    secret_value_unref(value);
    if (!ok) raise(error, "store");
}

std::optional<std::vector<std::uint8_t>> lookup(std::string_view service,
                                                std::string_view account) {
    const auto attrs = attributes(std::string(service), std::string(account));
    GError* error = nullptr;
    SecretValue* value =
        secret_service_lookup_sync(nullptr, schema(), attrs.get(), nullptr, &error);
    // A null value comes back both for a failure and for a missing item, so the error has to be
    // tested first.
    if (error) raise(error, "lookup");
    if (!value) return std::nullopt;
    // The length comes from the value itself, so zero bytes inside a secret survive. `bytes`
    // belongs to `value` and must be copied before the unref.
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::vector<std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(bytes),
                                  reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return out;
}

bool clear(std::string_view service, std::string_view account) {
    const auto attrs = attributes(std::string(service), std::string(account));
    GError* error = nullptr;
    const gboolean removed =
        secret_service_clear_sync(nullptr, schema(), attrs.get(), nullptr, &error);
    // FALSE alone can also mean that nothing matched; only a set error is a failure.
    if (error) raise(error, "clear");
    return removed;
}

}  // namespace nimbrel::platform::secrets
