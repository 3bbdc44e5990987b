/*
 * Connects the settings commands to their flows and returns the flows' results unchanged. Loading
 * and saving get a YAML settings repository made from the workspace layout and the writer; the
 * secret status and the core budget need no settings file and are passed straight on. No state is
 * kept here between calls.
 */
#include "settings/commands/settings_commands.hpp"

#include "settings/commands/settings_command_flows.hpp"
#include "settings/infrastructure/yaml_settings_config_repository.hpp"

namespace qv::settings::commands {

shared::CommandResult<SettingsDto> load_settings(const workspace::WorkspaceLayout& layout,
                                                 const workspace::AtomicWriter& writer,
                                                 const scoring::CoreRegistryRepository& core_registry,
                                                 const SettingsSecretStore& secrets) {
  // The repository is a temporary that lives until the end of this full expression, so it outlasts
  // the flow, which holds it only by reference while it runs.
  return run_load_settings(layout, YamlSettingsConfigRepository(layout, writer), secrets, core_registry,
                           "load_settings");
}

shared::CommandResult<SettingsDto> load_settings_fast(const workspace::WorkspaceLayout& layout,
                                                      const workspace::AtomicWriter& writer,
                                                      const scoring::CoreRegistryRepository& core_registry) {
  // The empty store stands in for the keychain, so this load takes the same path as the full one,
  // and the separate line name tells the two apart in the log.
  return run_load_settings(layout, YamlSettingsConfigRepository(layout, writer), EmptySettingsSecretStore(),
                           core_registry, "load_settings_fast");
}

shared::CommandResult<SettingsSecretStatusDto> load_settings_secret_status(const SettingsSecretStore& secrets) {
  return run_load_settings_secret_status(secrets);
}

shared::CommandResult<void> save_settings(SettingsDto settings, const workspace::WorkspaceLayout& layout,
                                          const workspace::AtomicWriter& writer,
                                          const scoring::CoreRegistryRepository& core_registry,
                                          dream::DreamScheduleTarget& dream_scheduler_state,
                                          SettingsRuntimeState& settings_runtime_state,
                                          const SettingsSecretStore& secrets) {
  // The record is moved in because the flow consumes it, while the scheduler and the runtime state
  // go by reference, since the flow replaces their contents after a successful write.
  return run_save_settings(std::move(settings), layout, YamlSettingsConfigRepository(layout, writer), secrets,
                           core_registry, dream_scheduler_state, settings_runtime_state);
}

shared::CommandResult<void> update_core_budget(std::uint32_t tokens,
                                               const scoring::CoreRegistryRepository& core_registry) {
  return run_update_core_budget(tokens, core_registry);
}

}  // namespace qv::settings::commands
