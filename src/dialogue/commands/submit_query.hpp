#pragma once

// "submit_query": one query of a dialogue session, answered on a blocking
// worker, its outcome streamed to the window, and the session's incremental
// ingest run when enough exchanges have gathered.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialogue/commands/dialogue_stores.hpp"
#include "extraction/application/extract_concepts.hpp"
#include "ingest/domain/source_scoped_extraction_dispatch_state.hpp"
#include "knowledge/domain/scoring_event_recorder.hpp"
#include "llm/application/provider_registry.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "scoring/domain/concept_score.hpp"
#include "settings/domain/settings_runtime_state.hpp"
#include "settings/domain/settings_secret_store.hpp"
#include "shared/commands/command_result.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::dialogue {

struct SubmitQueryArguments {
  std::string session_id;
  std::string query;
  std::optional<std::vector<std::string>> mentioned_concept_ids;
  std::optional<std::vector<std::string>> mentioned_source_ids;
};

// What the program hands the worker: its registered state and the pieces of the
// other areas that the program wires (their stores, the scoring of extracted
// concepts and the extraction policy of the workspace schema).
struct SubmitQueryEnvironment {
  const workspace::WorkspaceLayout& layout;
  const shared::AppDatabase& database;
  const settings::SettingsRuntimeState& settings;
  const settings::SettingsSecretStore& secrets;
  llm::LlmApiEndpoints endpoints;
  ingest::SourceScopedExtractionDispatchState dispatch;
  std::function<std::unique_ptr<knowledge::ScoringEventRecorder>(const scoring::ScoringParameters&)> make_scoring;
  std::function<extraction::ExtractionSchemaPolicy(const std::optional<std::string>&)> extraction_policy;
  DialogueStoresFactory make_stores;
};

// The mentioned concept ids trimmed, malformed ones and repeats dropped.
std::vector<std::string> clean_mentioned_concept_ids(const std::vector<std::string>& ids);
// The mentioned source ids trimmed; kept only with 1 to 128 bytes of ASCII
// letters, digits, '_' and '-', repeats dropped.
std::vector<std::string> clean_mentioned_source_ids(const std::vector<std::string>& ids);

// The error code of a failed event send, read from its display text.
std::string stream_send_error_code(const llm::LlmProviderError& error);

// The session's incremental ingest after a turn that reached the threshold:
// everything it needs, owned, so that it runs after the command has answered.
struct IncrementalIngestOrder {
  workspace::WorkspaceLayout layout;
  std::filesystem::path database_file;
  ingest::SourceScopedExtractionDispatchState dispatch;
  std::function<std::unique_ptr<knowledge::ScoringEventRecorder>(const scoring::ScoringParameters&)> make_scoring;
  std::function<extraction::ExtractionSchemaPolicy(const std::optional<std::string>&)> extraction_policy;
  DialogueStoresFactory make_stores;
  scoring::ScoringParameters parameters;
  std::optional<std::string> schema_text;
  llm::LlmLocale locale = llm::LlmLocale::En;
  // The turn's provider, whose plain half the extraction asks.
  std::shared_ptr<llm::LlmProvider> provider;
  std::string session_id;
  shared::Timestamp now;
};

// Logs the session's new exchanges and extracts the log, on this thread, with a
// database connection of its own; a failure is one line on standard error.
void run_incremental_ingest(const IncrementalIngestOrder& order);
// The same on a detached, named thread.
void spawn_incremental_ingest(IncrementalIngestOrder order);

shared::CommandResult<void> submit_query_on_blocking_thread(const SubmitQueryArguments& arguments,
                                                            const SubmitQueryEnvironment& environment,
                                                            llm::LlmStreamEventSink& channel);

}  // namespace qv::dialogue
