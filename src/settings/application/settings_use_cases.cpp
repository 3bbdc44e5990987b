/*
 * Builds the settings snapshot from three stores (settings file, secret store and core registry)
 * and writes changes back across them. A save validates first, then remembers the old budget and
 * the old value of each key it will change, then writes the budget, the keys and, last, the
 * settings file. When a key or the file fails, rollback_secret_store undoes the earlier writes,
 * and it depends on that order. A successful save ends in load_settings, so the caller gets what
 * the stores now hold.
 */
#include "settings/application/settings_use_cases.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "dream/domain/schedule.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/diagnostics.hpp"

namespace qv::settings {

namespace {

using scoring::CoreRegistryRecord;
using shared::DomainError;
using shared::Result;

using PreviousSecrets = std::vector<std::pair<SettingsSecretKey, std::optional<std::string>>>;

SettingsSnapshot snapshot_of(PersistedSettingsConfig config, std::string_view workspace_root_text, std::uint32_t budget,
                             bool claude, bool openai, bool whisper) {
  SettingsSnapshot snapshot;
  // The move goes through the SettingsValues base, so what only PersistedSettingsConfig holds,
  // such as the version, stays behind.
  static_cast<SettingsValues&>(snapshot) = std::move(static_cast<SettingsValues&>(config));
  // The caller's workspace root wins over whatever data_root the settings file holds.
  if (snapshot.data_root != workspace_root_text) snapshot.data_root = std::string(workspace_root_text);
  snapshot.claude_api_key_configured = claude;
  snapshot.openai_api_key_configured = openai;
  snapshot.whisper_api_key_configured = whisper;
  snapshot.core_budget_tokens = budget;
  return snapshot;
}

// Writes the previous values back in order; the first failure stops.
Result<void> restore_secrets(const SettingsSecretStore& secret_store, const PreviousSecrets& previous_values) {
  for (const auto& [key, value] : previous_values) {
    // An absent value means the key did not exist before the save, so putting it back means
    // removing it, not storing an empty text.
    if (value) {
      QV_TRY(secret_store.save(key, *value));
    } else {
      QV_TRY(secret_store.remove(key));
    }
  }
  return {};
}

}  // namespace

Result<std::array<bool, 3>> configured_secret_flags(const SettingsSecretStore& secret_store) {
  std::array<bool, 3> configured{};
  for (size_t i = 0; i < std::size(kAllSettingsSecretKeys); ++i) {
    // Only whether the key is present is kept; the value goes out of scope here.
    auto value = secret_store.load(kAllSettingsSecretKeys[i]);
    if (!value) {
      if (!is_secret_service_unreachable(value.error())) return std::unexpected(std::move(value).error());
      // Without a keychain the settings still open; the keys read as not
      // configured, and the one line says why.
      shared::report("[settings] API keys reported as not configured: {}", value.error().message());
      // A new array is returned instead of configured, so flags set earlier in the loop are
      // dropped: a first key found present and a second one unreachable still give three times
      // false.
      return std::array<bool, 3>{};
    }
    configured[i] = value->has_value();
  }
  return configured;
}

Result<SettingsSnapshot> load_settings(std::string_view workspace_root_text,
                                       const SettingsConfigRepository& config_repository,
                                       const SettingsSecretStore& secret_store,
                                       const scoring::CoreRegistryRepository& core_registry) {
  PersistedSettingsConfig config = QV_TRY(config_repository.load());
  const CoreRegistryRecord record = QV_TRY(core_registry.fetch());
  // Checked before the cast below, which would otherwise wrap: 4294967295 passes, while 4294967296
  // would turn into 0. A stored zero passes too; only update_core_budget refuses it.
  if (record.budget_tokens < 0 || record.budget_tokens > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DomainError::infrastructure(
        fmt::format("core_registry.budget_tokens must fit u32, got {}", record.budget_tokens)));
  }
  const auto configured = QV_TRY(configured_secret_flags(secret_store));
  // The indexes rely on kAllSettingsSecretKeys listing Claude, OpenAI and Whisper in that order;
  // reordering it would swap the flags without a compile error.
  return snapshot_of(std::move(config), workspace_root_text, static_cast<std::uint32_t>(record.budget_tokens),
                     configured[0], configured[1], configured[2]);
}

Result<CoreRegistryRecord> update_core_budget(std::uint32_t budget_tokens,
                                              const scoring::CoreRegistryRepository& core_registry) {
  // Refused before the fetch, so this function writes nothing for a zero budget.
  if (budget_tokens == 0) return std::unexpected(DomainError::validation("core budget must be greater than 0"));
  CoreRegistryRecord record = QV_TRY(core_registry.fetch());
  record.budget_tokens = budget_tokens;
  record.updated_at = shared::system_clock().now();
  QV_TRY(core_registry.save(record));
  return record;
}

Result<void> apply_secret_update(const SettingsSecretStore& secret_store, SettingsSecretKey key,
                                 const SettingsSecretUpdate& update) {
  switch (update.kind) {
    case SettingsSecretUpdate::Kind::Keep:
      return {};
    case SettingsSecretUpdate::Kind::Clear:
      return secret_store.remove(key);
    case SettingsSecretUpdate::Kind::Set:
      return secret_store.save(key, update.value);
  }
  return {};
}

// The result is an infrastructure error whatever kind the first one had; both texts are kept, the
// cause in front.
DomainError combine_error(DomainError first, DomainError second) {
  return DomainError::infrastructure(first.display() + "; rollback also failed: " + second.display());
}

DomainError rollback_secret_store(const SettingsSecretStore& secret_store,
                                  const scoring::CoreRegistryRepository& core_registry,
                                  const CoreRegistryRecord& previous_core_record,
                                  const PreviousSecrets& previous_values, DomainError cause) {
  // The outcome is held, not returned at once, so a keychain failure here does not keep the budget
  // from being restored.
  auto secrets_restored = restore_secrets(secret_store, previous_values);
  // The budget was written before any key, so it is always put back.
  auto core_restored = core_registry.save(previous_core_record);
  // After a complete undo the cause is returned as it came, with its own kind and message.
  if (secrets_restored && core_restored) return cause;
  // With both restores failed the errors nest, and the text reads cause, then keychain error, then
  // budget error.
  if (!secrets_restored && !core_restored) {
    return combine_error(std::move(cause),
                         combine_error(std::move(secrets_restored).error(), std::move(core_restored).error()));
  }
  return combine_error(std::move(cause),
                       secrets_restored ? std::move(core_restored).error() : std::move(secrets_restored).error());
}

Result<SettingsSnapshot> save_settings(SaveSettingsRequest request, std::string_view workspace_root_text,
                                       const SettingsConfigRepository& config_repository,
                                       const SettingsSecretStore& secret_store,
                                       const scoring::CoreRegistryRepository& core_registry) {
  const PersistedSettingsConfig config = QV_TRY(SaveSettingsRequest::validate(request, workspace_root_text));
  // Parsed only for its error; the schedule itself is dropped. Like the validation above, this has
  // to come before the first write, since a return from here undoes nothing.
  QV_TRY(dream::DreamSchedule::try_from_config(config.dream_schedule));
  const CoreRegistryRecord previous_core = QV_TRY(core_registry.fetch());
  // Only the keys the request changes are read and written, so that a save
  // that keeps every key works without a reachable keychain.
  std::vector<std::pair<SettingsSecretKey, SettingsSecretUpdate>> updates;
  for (auto update : {std::pair{SettingsSecretKey::ClaudeApiKey, request.claude_api_key_update()},
                      std::pair{SettingsSecretKey::OpenAiApiKey, request.openai_api_key_update()},
                      std::pair{SettingsSecretKey::WhisperApiKey, request.whisper_api_key_update()}}) {
    if (update.second.kind != SettingsSecretUpdate::Kind::Keep) updates.push_back(std::move(update));
  }
  PreviousSecrets previous;
  // Loads every old value before anything is written, so an unreadable key ends the save with all
  // stores untouched. Entry i of previous belongs to entry i of updates, which the rollback below
  // relies on.
  for (const auto& [key, update] : updates) previous.emplace_back(key, QV_TRY(secret_store.load(key)));

  // On failure the old record is saved again although the update reported an error. No key has
  // been touched yet, so the budget is all there is to restore.
  if (auto updated = update_core_budget(request.core_budget_tokens, core_registry); !updated) {
    auto restored = core_registry.save(previous_core);
    if (!restored) return std::unexpected(combine_error(std::move(updated).error(), std::move(restored).error()));
    return std::unexpected(std::move(updated).error());
  }

  // If Claude and Whisper change and Whisper fails, i is 1 and the first two entries of previous
  // are restored. The failing key is included because its error does not say whether the store was
  // already altered.
  for (size_t i = 0; i < updates.size(); ++i) {
    if (auto applied = apply_secret_update(secret_store, updates[i].first, updates[i].second); !applied) {
      // Every key up to and including the failing one is put back.
      const PreviousSecrets touched(previous.begin(), previous.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return std::unexpected(
          rollback_secret_store(secret_store, core_registry, previous_core, touched, std::move(applied).error()));
    }
  }

  // The file comes last, so a rollback never has to rewrite it; by now every changed key is
  // written, hence the whole of previous is passed.
  if (auto saved = config_repository.save(config); !saved) {
    return std::unexpected(
        rollback_secret_store(secret_store, core_registry, previous_core, previous, std::move(saved).error()));
  }
  return load_settings(workspace_root_text, config_repository, secret_store, core_registry);
}

}  // namespace qv::settings
