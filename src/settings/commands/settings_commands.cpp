#include "settings/commands/settings_commands.hpp"

#include "filesystem/infrastructure/std_atomic_file_writer.hpp"
#include "scoring/infrastructure/sqlite_core_registry_repository.hpp"
#include "settings/commands/settings_command_flows.hpp"
#include "settings/infrastructure/keyring_secret_store.hpp"
#include "settings/infrastructure/yaml_settings_config_repository.hpp"

namespace qv::settings::commands {

shared::CommandResult<SettingsDto> load_settings(const filesystem::WorkspaceLayout& layout,
                                                 const shared::AppDatabase& database) {
  const filesystem::StdAtomicFileWriter writer;
  return run_load_settings(layout, YamlSettingsConfigRepository(layout, writer), KeyringSecretStore(),
                           scoring::SqliteCoreRegistryRepository(database), "load_settings");
}

shared::CommandResult<SettingsDto> load_settings_fast(const filesystem::WorkspaceLayout& layout,
                                                      const shared::AppDatabase& database) {
  const filesystem::StdAtomicFileWriter writer;
  return run_load_settings(layout, YamlSettingsConfigRepository(layout, writer), EmptySettingsSecretStore(),
                           scoring::SqliteCoreRegistryRepository(database), "load_settings_fast");
}

shared::CommandResult<SettingsSecretStatusDto> load_settings_secret_status() {
  return run_load_settings_secret_status(KeyringSecretStore());
}

shared::CommandResult<void> save_settings(SettingsDto settings, const filesystem::WorkspaceLayout& layout,
                                          const shared::AppDatabase& database,
                                          dream::DreamSchedulerState& dream_scheduler_state,
                                          SettingsRuntimeState& settings_runtime_state) {
  const filesystem::StdAtomicFileWriter writer;
  return run_save_settings(std::move(settings), layout, YamlSettingsConfigRepository(layout, writer),
                           KeyringSecretStore(), scoring::SqliteCoreRegistryRepository(database),
                           dream_scheduler_state, settings_runtime_state);
}

shared::CommandResult<void> update_core_budget(std::uint32_t tokens, const shared::AppDatabase& database) {
  return run_update_core_budget(tokens, scoring::SqliteCoreRegistryRepository(database));
}

}  // namespace qv::settings::commands
