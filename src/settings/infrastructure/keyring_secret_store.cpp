#include "settings/infrastructure/keyring_secret_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "shared/domain/unicode.hpp"

namespace qv::settings {

namespace {

using shared::DomainError;
using shared::Result;

// Items are matched on the schema name as well, so entries of other programs
// that happen to use the same attribute names are never touched.
constexpr const char* kSchemaName = shared::kSettingsKeychainSchema.data();

const SecretSchema* settings_schema() {
  static const SecretSchema schema = {kSchemaName,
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
  return &schema;
}

struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct SecretValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// The item handle: the attributes that name one key's item. Building it does
// not touch the keychain.
Result<Attributes> entry(std::string_view service, SettingsSecretKey key) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  if (!table) {
    return std::unexpected(DomainError::infrastructure(fmt::format(
        "failed to create secure store entry for {}: {}", variant_name(key), "could not allocate the attributes")));
  }
  g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(table, g_strdup("account"),
                      g_strndup(keychain_account(key).data(), keychain_account(key).size()));
  return Attributes(table);
}

// The keychain layer's text. Errors of the bus or of the connection to it (as
// opposed to the Secret Service's own errors) mean that no keychain can be
// reached at all, which callers treat apart from a refusal.
std::string error_text(const GError* error) {
  if (!error || !error->message) return "unknown keychain error";
  const std::string text = shared::to_valid_utf8_lossy(error->message);
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
    return fmt::format("{}: {}", kSecretServiceUnreachable, text);
  }
  return text;
}

}  // namespace

Result<std::optional<std::string>> KeyringSecretStore::load(SettingsSecretKey key) const {
  Attributes attributes = QV_TRY(entry(service_, key));
  GError* raw_error = nullptr;
  std::unique_ptr<SecretValue, SecretValueDeleter> value(
      secret_password_lookupv_binary_sync(settings_schema(), attributes.get(), nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (error) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to load secure setting {}: {}", variant_name(key), error_text(error.get()))));
  }
  if (!value) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  std::string text(data ? data : "", data ? length : 0);
  if (!shared::is_valid_utf8(text)) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to load secure setting {}: {}", variant_name(key), "stored data is not valid UTF-8")));
  }
  if (shared::trim_white_space(text).empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(text)};
}

Result<void> KeyringSecretStore::save(SettingsSecretKey key, std::string_view value) const {
  Attributes attributes = QV_TRY(entry(service_, key));
  const std::string label = fmt::format("{} {}", service_, keychain_account(key));
  // Stored as bytes with their length, so that the value is kept exactly as given.
  std::unique_ptr<SecretValue, SecretValueDeleter> secret(
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* raw_error = nullptr;
  const gboolean stored = secret_password_storev_binary_sync(
      settings_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (error || !stored) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to save secure setting {}: {}", variant_name(key), error_text(error.get()))));
  }
  return {};
}

Result<void> KeyringSecretStore::remove(SettingsSecretKey key) const {
  Attributes attributes = QV_TRY(entry(service_, key));
  GError* raw_error = nullptr;
  // A false result without an error means there was no such item.
  secret_password_clearv_sync(settings_schema(), attributes.get(), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (error) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("failed to delete secure setting {}: {}", variant_name(key), error_text(error.get()))));
  }
  return {};
}

}  // namespace qv::settings
