#pragma once

// The extraction of conversation-log sources over the program's stores.

#include <optional>
#include <string>

#include "dialogue/application/incremental_ingest.hpp"
#include "dialogue/commands/dialogue_stores.hpp"
#include "extraction/application/enumerate_pending_sources.hpp"
#include "extraction/application/extract_concepts.hpp"
#include "ingest/domain/source_scoped_extraction_dispatch_state.hpp"
#include "knowledge/domain/scoring_event_recorder.hpp"
#include "llm/domain/port/llm_port.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::dialogue {

// The document of a log source rebuilt from its exchanges and checked against
// the stored hash. A log written with its session title is rebuilt with that
// title, so renaming the session later does not break the hash.
shared::Result<extraction::PendingSourceDocument> load_pending_conversation_log_source(
    const ingest::DataSourceRecord& record, const SessionRepository& sessions, const ConversationLogRepository& logs);

// Everything a run needs, built by its caller (the query command, the dream).
struct ConversationLogExtractionServices {
  // Built on `database`.
  const DialogueStores& stores;
  const shared::AppDatabase& database;
  const SessionRepository& sessions;
  const ConversationLogRepository& logs;
  llm::LlmProvider& provider;
  const knowledge::ScoringEventRecorder& scoring;
  extraction::ExtractionSchemaPolicy policy;
  llm::LlmLocale locale = llm::LlmLocale::En;
  // The program's set of sources being extracted; a log already claimed by
  // another run is left to it.
  ingest::SourceScopedExtractionDispatchState dispatch;
};

class SqliteConversationLogConceptExtractionRunner final : public ConversationLogConceptExtractionRunner {
 public:
  explicit SqliteConversationLogConceptExtractionRunner(ConversationLogExtractionServices services)
      : services_(std::move(services)) {}
  shared::Result<void> extract(std::string_view source_id, shared::Timestamp now) const override;

 private:
  ConversationLogExtractionServices services_;
};

}  // namespace qv::dialogue
