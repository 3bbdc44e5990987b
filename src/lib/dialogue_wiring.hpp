#pragma once

// The dialogue commands over the program's registered state, and the dream's
// conversation-log step.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialogue/application/incremental_ingest.hpp"
#include "dialogue/commands/dialogue_stores.hpp"
#include "ingest/domain/source_scoped_extraction_dispatch_state.hpp"
#include "lib/extraction_wiring.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/ipc.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::lib::dialogue_wiring {

// The program's stores for a dialogue turn and its logs' extraction.
std::unique_ptr<const dialogue::DialogueStores> make_dialogue_stores(const workspace::WorkspaceLayout& layout,
                                                                     const shared::AppDatabase& database);

// A conversation log's extraction over the extraction area's run, as
// dialogue::ConversationLogExtractionFactory says.
std::unique_ptr<const dialogue::ConversationLogExtractionPort> make_conversation_log_extraction(
    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database, llm::LlmProvider& provider,
    const scoring::ScoringParameters& parameters, const std::optional<std::string>& schema_text, llm::LlmLocale locale);

shared::CommandResult<void> submit_query(const std::string& session_id, const std::string& query,
                                         const std::optional<std::vector<std::string>>& mentioned_concept_ids,
                                         const std::optional<std::vector<std::string>>& mentioned_source_ids,
                                         platform::AppHandle& app, const workspace::WorkspaceLayout& layout,
                                         const shared::AppDatabase& database,
                                         const settings::SettingsRuntimeState& settings,
                                         std::shared_ptr<platform::IpcChannel>& on_event);

// The dream's conversation step on the dream's own database: every session's
// new exchanges into conversation logs, then the extraction of every log still
// pending, oldest first (a failed one is reported and the rest go on). The
// provider is built only when a log is pending.
shared::Result<dialogue::ConversationLogStepOutcome> ingest_all_conversation_logs(
    const workspace::WorkspaceLayout& layout, const shared::AppDatabase& database,
    const settings::PersistedSettingsConfig& settings, const ExtractionProviderLoader& load_provider,
    const ingest::SourceScopedExtractionDispatchState& dispatch, shared::Timestamp now);

}  // namespace qv::lib::dialogue_wiring
