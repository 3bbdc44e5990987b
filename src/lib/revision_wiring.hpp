#pragma once

// The revision-request commands over the registered state objects: each worker
// builds its responder from the current settings (the chosen provider with the
// keychain's key and the registered endpoints), the workspace's schema text and
// the wiki pages under the workspace root.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm/application/provider_registry.hpp"
#include "platform/shell/app_handle.hpp"
#include "revision/application/revision_request_processor.hpp"
#include "revision/commands/revision_request_commands.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "settings/domain/settings_secret_store.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::lib::revision_wiring {

// The settings handle must outlive every worker (the registered one lives as long as the process).
revision::RevisionWorkerSetup make_revision_worker_setup(const settings::SettingsRuntimeState& settings,
                                                         llm::LlmApiEndpoints endpoints,
                                                         std::shared_ptr<const settings::SettingsSecretStore> secrets);

shared::CommandResult<std::int64_t> create_revision_request(
    const std::string& concept_id, const std::string& body, platform::AppHandle& app,
    const shared::AppDatabase& database, const workspace::WorkspaceLayout& layout,
    const settings::SettingsRuntimeState& settings, const revision::RevisionRequestProcessorDispatchState& dispatch);

shared::CommandResult<void> reply_revision_request(std::int64_t thread_id, const std::string& body,
                                                   platform::AppHandle& app, const shared::AppDatabase& database,
                                                   const workspace::WorkspaceLayout& layout,
                                                   const settings::SettingsRuntimeState& settings,
                                                   const revision::RevisionRequestProcessorDispatchState& dispatch);

shared::CommandResult<bool> retry_revision_request_thread(
    std::int64_t thread_id, platform::AppHandle& app, const shared::AppDatabase& database,
    const workspace::WorkspaceLayout& layout, const settings::SettingsRuntimeState& settings,
    const revision::RevisionRequestProcessorDispatchState& dispatch);

// The start-up lines for what the recovery of revision requests did, when it did anything.
// The two reads over the concept rows of `database`.
shared::CommandResult<std::vector<revision::commands::RevisionRequestThreadSummaryDto>> list_revision_request_threads(
    const std::string& concept_id, const shared::AppDatabase& database);
shared::CommandResult<revision::commands::RevisionRequestThreadDto> fetch_revision_request_thread(
    std::int64_t thread_id, const shared::AppDatabase& database);

void report_revision_startup_recovery(const revision::commands::RevisionStartupRecovery& recovery);

}  // namespace qv::lib::revision_wiring
