#pragma once

#include <cstdint>

#include "dream/application/scheduler_state.hpp"
#include "filesystem/domain/workspace_layout.hpp"
#include "settings/application/settings_runtime_state.hpp"
#include "settings/commands/settings_dto.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::settings::commands {

// The IPC handlers of the settings screen. Each builds the settings file
// repository, the keychain store and the core registry repository for the call.

shared::CommandResult<SettingsDto> load_settings(const filesystem::WorkspaceLayout& layout,
                                                 const shared::AppDatabase& database);
// As load_settings without touching the keychain: the three flags are false.
shared::CommandResult<SettingsDto> load_settings_fast(const filesystem::WorkspaceLayout& layout,
                                                      const shared::AppDatabase& database);
shared::CommandResult<SettingsSecretStatusDto> load_settings_secret_status();
shared::CommandResult<void> save_settings(SettingsDto settings, const filesystem::WorkspaceLayout& layout,
                                          const shared::AppDatabase& database,
                                          dream::DreamSchedulerState& dream_scheduler_state,
                                          SettingsRuntimeState& settings_runtime_state);
shared::CommandResult<void> update_core_budget(std::uint32_t tokens, const shared::AppDatabase& database);

}  // namespace qv::settings::commands
