#pragma once

#include <cstdint>

#include "dream/domain/schedule_target.hpp"
#include "scoring/domain/core_registry.hpp"
#include "settings/commands/settings_dto.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "settings/domain/settings_secret_store.hpp"
#include "shared/commands/command_result.hpp"
#include "workspace/domain/atomic_writer.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::settings::commands {

// The IPC handlers of the settings screen. Each builds this area's settings file
// repository for the call; the file writer, the core registry and the keychain
// store come from the caller, which chooses their implementations.

shared::CommandResult<SettingsDto> load_settings(const workspace::WorkspaceLayout& layout,
                                                 const workspace::AtomicWriter& writer,
                                                 const scoring::CoreRegistryRepository& core_registry,
                                                 const SettingsSecretStore& secrets);
// As load_settings without touching the keychain: the three flags are false.
shared::CommandResult<SettingsDto> load_settings_fast(const workspace::WorkspaceLayout& layout,
                                                      const workspace::AtomicWriter& writer,
                                                      const scoring::CoreRegistryRepository& core_registry);
shared::CommandResult<SettingsSecretStatusDto> load_settings_secret_status(const SettingsSecretStore& secrets);
shared::CommandResult<void> save_settings(SettingsDto settings, const workspace::WorkspaceLayout& layout,
                                          const workspace::AtomicWriter& writer,
                                          const scoring::CoreRegistryRepository& core_registry,
                                          dream::DreamScheduleTarget& dream_scheduler_state,
                                          SettingsRuntimeState& settings_runtime_state,
                                          const SettingsSecretStore& secrets);
shared::CommandResult<void> update_core_budget(std::uint32_t tokens,
                                               const scoring::CoreRegistryRepository& core_registry);

}  // namespace qv::settings::commands
