#pragma once

#include <cstdint>
#include <string_view>

#include "dream/domain/schedule_target.hpp"
#include "scoring/domain/core_registry.hpp"
#include "settings/commands/settings_dto.hpp"
#include "settings/domain/settings_config_repository.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "settings/domain/settings_secret_store.hpp"
#include "shared/commands/command_result.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::settings::commands {

// The settings commands over their collaborators. The IPC handlers build the
// real file, keychain and database collaborators and call these; tests hand in
// their own.

// Loads the snapshot and writes "[settings] {line_name} completed elapsed_ms={}".
shared::CommandResult<SettingsDto> run_load_settings(const workspace::WorkspaceLayout& layout,
                                                     const SettingsConfigRepository& config_repository,
                                                     const SettingsSecretStore& secret_store,
                                                     const scoring::CoreRegistryRepository& core_registry,
                                                     std::string_view line_name);

// Reads the three keys one by one, timing each read on its own line.
shared::CommandResult<SettingsSecretStatusDto> run_load_settings_secret_status(const SettingsSecretStore& secret_store);

// Saves, then hands the new settings to the runtime copy and the new schedule to
// the dream scheduler. Nothing of the save is undone when those last two fail.
shared::CommandResult<void> run_save_settings(SettingsDto settings, const workspace::WorkspaceLayout& layout,
                                              const SettingsConfigRepository& config_repository,
                                              const SettingsSecretStore& secret_store,
                                              const scoring::CoreRegistryRepository& core_registry,
                                              dream::DreamScheduleTarget& scheduler_state,
                                              SettingsRuntimeState& runtime_state);

shared::CommandResult<void> run_update_core_budget(std::uint32_t tokens,
                                                   const scoring::CoreRegistryRepository& core_registry);

}  // namespace qv::settings::commands
